// Chooses and programs the decompressor's serial console from earlyprintk= or console=.
#pragma once
#include <stdint.h>

void setup_early_serial();
void serial_port_init(uint32_t port, int32_t baud);

// The native port accessors (a TDX guest's hypercalls in their place), then setup_early_serial.
void serial_console_setup();
