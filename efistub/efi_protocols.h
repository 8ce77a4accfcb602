// The UEFI and PI protocols the stub calls, every member in order. Included through efistub/efi.h.
#pragma once

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, void*);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

struct EFI_TIME {
    uint16_t Year;
    // The six single bytes follow a two-byte year, so Nanosecond lands on offset 8 without hidden
    // padding.
    uint8_t Month, Day, Hour, Minute, Second, Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Filled by EFI_FILE_PROTOCOL::GetInfo. The three 16-byte times put Attribute at 24 + 48 = 72.
struct EFI_FILE_INFO {
    uint64_t Size;
    uint64_t FileSize;
    uint64_t PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
    // The name has no fixed length, so a buffer for GetInfo needs room beyond the 80 fixed bytes.
    CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_PROTOCOL {
    uint64_t Revision;
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, uint64_t, uint64_t);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL*);
    EFI_UNUSED_SLOT Delete;
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL*, UINTN*, void*);
    EFI_UNUSED_SLOT Write;
    EFI_UNUSED_SLOT GetPosition;
    EFI_UNUSED_SLOT SetPosition;
    EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, void*);
    EFI_UNUSED_SLOT SetInfo;
    EFI_UNUSED_SLOT Flush;
    EFI_UNUSED_SLOT OpenEx;
    EFI_UNUSED_SLOT ReadEx;
    EFI_UNUSED_SLOT WriteEx;
    EFI_UNUSED_SLOT FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    uint64_t Revision;
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_UNUSED_SLOT ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16*);
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);

struct EFI_RNG_PROTOCOL {
    EFI_UNUSED_SLOT GetInfo;
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL*, const EFI_GUID*, UINTN, uint8_t*);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8);

// The event record of HashLogExtendEvent (TCG2 and CC measurement share the layout).
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
    // Packing matters here: after this field and the two-byte version, PCRIndex sits at offset 6,
    // where natural alignment would move it to 8 and grow the header from 14 to 16 bytes.
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
};
// The event data starts at 4 + 14 = 18, directly after the packed header.
struct [[gnu::packed]] EFI_TCG2_EVENT {
    uint32_t Size;
    EFI_TCG2_EVENT_HEADER Header;
    uint8_t Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

// The two format numbers are values for the uint32_t argument of GetEventLog, not bits to combine.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL {
    EFI_UNUSED_SLOT GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)
    (EFI_TCG2_PROTOCOL*, uint32_t, EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)
    (EFI_TCG2_PROTOCOL*, uint64_t, EFI_PHYSICAL_ADDRESS, uint64_t, EFI_TCG2_EVENT*);
    EFI_UNUSED_SLOT SubmitCommand;
    EFI_UNUSED_SLOT GetActivePcrBanks;
    EFI_UNUSED_SLOT SetActivePcrBanks;
    EFI_UNUSED_SLOT GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);

struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_UNUSED_SLOT GetCapability;
    EFI_STATUS(EFIAPI* GetEventLog)
    (EFI_CC_MEASUREMENT_PROTOCOL*, uint32_t, EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)
    (EFI_CC_MEASUREMENT_PROTOCOL*, uint64_t, EFI_PHYSICAL_ADDRESS, uint64_t, EFI_TCG2_EVENT*);
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL*, uint32_t, uint32_t*);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, uint64_t, uint64_t*);
    EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, uint64_t, uint64_t);
    EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, uint64_t, uint64_t);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);

// The firmware's memory-acceptance protocol: only its first member is relied on.
struct EFI_MEMORY_ACCEPTANCE_PROTOCOL {
    EFI_STATUS(EFIAPI* AcceptAll)(EFI_MEMORY_ACCEPTANCE_PROTOCOL*);
};

constexpr uint32_t EfiGcdMemoryTypeSystemMemory = 2;

// One region of the firmware's memory space map; BaseAddress + Length is the first address after
// it.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    uint64_t Length;
    uint64_t Capabilities;
    uint64_t Attributes;
    // Four bytes of alignment padding follow, which puts ImageHandle at 40 and the total at 56.
    uint32_t GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_UNUSED_SLOT AddMemorySpace;
    EFI_UNUSED_SLOT AllocateMemorySpace;
    EFI_UNUSED_SLOT FreeMemorySpace;
    EFI_UNUSED_SLOT RemoveMemorySpace;
    EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR*);
    EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS, uint64_t, uint64_t);
    EFI_UNUSED_SLOT GetMemorySpaceMap;
    EFI_UNUSED_SLOT AddIoSpace;
    EFI_UNUSED_SLOT AllocateIoSpace;
    EFI_UNUSED_SLOT FreeIoSpace;
    EFI_UNUSED_SLOT RemoveIoSpace;
    EFI_UNUSED_SLOT GetIoSpaceDescriptor;
    EFI_UNUSED_SLOT GetIoSpaceMap;
    EFI_UNUSED_SLOT Dispatch;
    EFI_UNUSED_SLOT Schedule;
    EFI_UNUSED_SLOT Trust;
    EFI_UNUSED_SLOT ProcessFirmwareVolume;
    EFI_UNUSED_SLOT SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);
static_assert(sizeof(EFI_DXE_SERVICES) == 168);
