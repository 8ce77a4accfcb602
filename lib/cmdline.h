// Kernel command-line lookups (bounded to one 64 KiB window) and the parsing helpers that the
// placement code and the UEFI stub use on their own copies of the line.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Class bits of char_class_table.
constexpr uint8_t CHAR_CLASS_UPPER = 0x01;
constexpr uint8_t CHAR_CLASS_LOWER = 0x02;
constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
constexpr uint8_t CHAR_CLASS_CONTROL = 0x08;
constexpr uint8_t CHAR_CLASS_PUNCT = 0x10;
constexpr uint8_t CHAR_CLASS_SPACE = 0x20;
constexpr uint8_t CHAR_CLASS_HEX_LETTER = 0x40;
constexpr uint8_t CHAR_CLASS_HARD_SPACE = 0x80;

extern const uint8_t char_class_table[256];

[[nodiscard]] inline bool char_is_space(char c) { return char_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_SPACE; }

// Bytes read from the command line's 16-byte aligned start at most.
constexpr uint64_t CMDLINE_SCAN_WINDOW = 0x10000;

// cmd_line_ptr | ext_cmd_line_ptr << 32 of active_boot_params; 0 = no command line.
[[nodiscard]] uint64_t cmdline_address();
// Length of the last name=value's value (may exceed size - 1), -1 when absent or cmdline is 0. The
// buffer gets at most size - 1 bytes and a terminator whenever size is not 0.
[[nodiscard]] int scan_option_value(uint64_t cmdline, const char* name, char* buffer, int size);
// 1-based offset of the first word equal to name, 0 when none, -1 when cmdline is 0.
[[nodiscard]] int scan_option_flag(uint64_t cmdline, const char* name);
[[nodiscard]] int cmdline_option_value(const char* name, char* buffer, int size);
[[nodiscard]] int cmdline_option_flag(const char* name);

// First byte without the white-space class (the terminator stops it).
[[nodiscard]] char* skip_blank_chars(char* text);
// Cuts the first word off text in place (quotes group, '=' splits); returns the next word.
[[nodiscard]] char* split_next_param(char* text, char** param, char** val);
// A number (base 0) with an optional K/M/G/T/P/E suffix, power of 1024.
[[nodiscard]] uint64_t parse_size_suffix(const char* text, char** end);
// 0: nothing parsed; 1: a number; 2: a number and a ','; 3: a number followed by '-'.
[[nodiscard]] int parse_int_item(char** position, int* value);
// Values into array[1..], the count into array[0]; returns the position after the parsed items.
char* parse_int_list(const char* text, int capacity, int* array);
// True when one comma-separated element of list equals item whole.
[[nodiscard]] bool option_list_contains(const char* list, const char* item);
