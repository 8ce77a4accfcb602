// Our own definitions of the UEFI interfaces the stub uses: status codes, memory types, the system,
// boot-services and runtime-services tables with every slot in order, and the protocols. Firmware
// functions use the Microsoft x64 calling convention, so every function type carries EFIAPI.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Mirrors the binary layout that firmware and stub share, so a member's position, not its name,
// decides which firmware function is called. The system table leads to the boot and runtime
// services, and boot services in turn look up protocols by GUID. The offset and size assertions
// stop the build if an edit moves a checked slot. A function type without this attribute would
// still compile but pass its arguments in the registers of the System V convention, where the
// firmware does not look for them.
#define EFIAPI __attribute__((ms_abi))

using EFI_STATUS = uint64_t;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using UINTN = uint64_t;
using CHAR16 = uint16_t;
using BOOLEAN = uint8_t;
using EFI_TPL = uint64_t;

// The top bit separates errors from success and from warnings, which leave it clear. EFI_NOT_FOUND
// is therefore 0x800000000000000e, and comparing a status with plain 14 would not match it.
constexpr EFI_STATUS EFI_ERROR_BIT = 1ull << 63;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// The first three fields are little-endian integers and the last eight are plain bytes, so a
// GUID's bytes in memory differ in order from its written form.
struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// The firmware stores these numbers in memory descriptors and receives them in allocation calls,
// so they must not be renumbered.
enum EFI_MEMORY_TYPE : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    // A bound one past the listed types, not a type of memory.
    EfiMaxMemoryType = 16,
};

// Decides how AllocatePages reads the address passed in: ignored, as an upper limit, or as the
// exact place wanted. The same variable receives the result, so it must be set beforehand for the
// last two.
enum EFI_ALLOCATE_TYPE : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// The 64-bit type matters in masks and products. ~(EFI_PAGE_SIZE - 1) keeps the upper half of an
// address, which a 32-bit unsigned constant would clear; rounding 5000 up with it gives 8192.
constexpr uint64_t EFI_PAGE_SIZE = 4096;
// Single bits of a descriptor's Attribute, which may be set together: test them with &, not ==.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

struct EFI_MEMORY_DESCRIPTOR {
    uint32_t Type;
    // Spells out the gap that aligns the 64-bit fields after it.
    uint32_t _pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4096-byte pages, not bytes: 3 means a length of 0x3000.
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
// This is the size of the fields known here, not the step between descriptors. Firmware may use a
// larger one, so a map must be walked by the size that GetMemoryMap reports.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Stored little-endian, so the lowest byte of the number is the first character in memory.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;     // "DXE_SERV"

// Byte fields alone keep the alignment at 1, because nodes follow one another without padding and
// may start at odd addresses. Length is little-endian and includes these 4 bytes: {0x2c, 0x01} is
// 300, leaving 296 bytes of data.
struct EFI_DEVICE_PATH_PROTOCOL {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr uint8_t MEDIA_DEVICE_PATH = 4;
constexpr uint8_t MEDIA_VENDOR_DP = 3;
// A subtype has meaning only together with its Type. This one equals MEDIA_DEVICE_PATH in value
// but is compared with the other field.
constexpr uint8_t MEDIA_FILEPATH_DP = 4;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// Slots the stub never calls keep their place with this type.
using EFI_UNUSED_SLOT = void*;

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_UNUSED_SLOT RaiseTPL;
    EFI_UNUSED_SLOT RestoreTPL;
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS, UINTN);
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, uint32_t*);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE, UINTN, void**);
    EFI_STATUS(EFIAPI* FreePool)(void*);
    EFI_STATUS(EFIAPI* CreateEvent)(uint32_t, EFI_TPL, void*, void*, EFI_EVENT*);
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT, uint32_t, uint64_t);
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN, EFI_EVENT*, UINTN*);
    EFI_UNUSED_SLOT SignalEvent;
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT);
    EFI_UNUSED_SLOT CheckEvent;
    EFI_UNUSED_SLOT InstallProtocolInterface;
    EFI_UNUSED_SLOT ReinstallProtocolInterface;
    EFI_UNUSED_SLOT UninstallProtocolInterface;
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE, const EFI_GUID*, void**);
    EFI_UNUSED_SLOT Reserved;
    EFI_UNUSED_SLOT RegisterProtocolNotify;
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*);
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*);
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID*, void*);
    EFI_UNUSED_SLOT LoadImage;
    EFI_UNUSED_SLOT StartImage;
    EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*);
    EFI_UNUSED_SLOT UnloadImage;
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE, UINTN);
    EFI_UNUSED_SLOT GetNextMonotonicCount;
    EFI_STATUS(EFIAPI* Stall)(UINTN);
    EFI_UNUSED_SLOT SetWatchdogTimer;
    EFI_UNUSED_SLOT ConnectController;
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
    EFI_UNUSED_SLOT OpenProtocol;
    EFI_UNUSED_SLOT CloseProtocol;
    EFI_UNUSED_SLOT OpenProtocolInformation;
    EFI_UNUSED_SLOT ProtocolsPerHandle;
    EFI_UNUSED_SLOT LocateHandleBuffer;
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID*, void*, void**);
    EFI_UNUSED_SLOT InstallMultipleProtocolInterfaces;
    EFI_UNUSED_SLOT UninstallMultipleProtocolInterfaces;
    EFI_UNUSED_SLOT CalculateCrc32;
    EFI_UNUSED_SLOT CopyMem;
    EFI_UNUSED_SLOT SetMem;
    EFI_UNUSED_SLOT CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 96);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 272);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// Attribute bits to be combined with |; runtime access also requires the boot-service bit.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_UNUSED_SLOT GetTime;
    EFI_UNUSED_SLOT SetTime;
    EFI_UNUSED_SLOT GetWakeupTime;
    EFI_UNUSED_SLOT SetWakeupTime;
    EFI_UNUSED_SLOT SetVirtualAddressMap;
    EFI_UNUSED_SLOT ConvertPointer;
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16*, const EFI_GUID*, uint32_t*, UINTN*, void*);
    EFI_UNUSED_SLOT GetNextVariableName;
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16*, const EFI_GUID*, uint32_t, UINTN, void*);
    EFI_UNUSED_SLOT GetNextHighMonotonicCount;
    EFI_UNUSED_SLOT ResetSystem;
    EFI_UNUSED_SLOT UpdateCapsule;
    EFI_UNUSED_SLOT QueryCapsuleCapabilities;
    EFI_UNUSED_SLOT QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_UNUSED_SLOT Reset;
    EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
    EFI_UNUSED_SLOT TestString;
    EFI_UNUSED_SLOT QueryMode;
    EFI_UNUSED_SLOT SetMode;
    EFI_UNUSED_SLOT SetAttribute;
    EFI_UNUSED_SLOT ClearScreen;
    EFI_UNUSED_SLOT SetCursorPosition;
    EFI_UNUSED_SLOT EnableCursor;
    void* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_UNUSED_SLOT Reset;
    EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*);
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    uint32_t LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    uint64_t ImageSize;
    // Both enums have a fixed 32-bit type and share one 8-byte slot, at 80 and 84, which puts
    // Unload at 88.
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_UNUSED_SLOT Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

#include "efistub/efi_protocols.h"
#include "efistub/efi_guids.h"
