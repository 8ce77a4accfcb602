// Files named by a word of the load options (initrd=), read from a volume given in device-path text
// form or from the image's own volume, concatenated into one page allocation.
#include "efistub/stub.h"
#include "lib/string.h"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* efi_text_to_device_path;

namespace {

constexpr uint32_t NAME_UNITS = 256;
constexpr uint32_t FILE_INFO_SIZE = 0x250;
constexpr uint32_t MAX_PATH_BYTES = 512;
constexpr uint64_t READ_CHUNK = 0x100000;

struct file_loader {
    EFI_LOADED_IMAGE_PROTOCOL* image;
    const uint8_t* options; // unread rest, UTF-16 (possibly unaligned)
    uint32_t units;
    uint64_t soft_limit, hard_limit;
    uint64_t total, buffer;
    CHAR16 name[NAME_UNITS];
};

[[nodiscard]] uint16_t unit_at(const uint8_t* p, uint32_t i)
{
    return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}
[[nodiscard]] uint64_t page_round(uint64_t n) { return (n + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

void release_loaded(file_loader& l) { efi_release_pages(l.total, l.buffer); }

// Finds the next name, copies the file name after it; false when there is no further occurrence.
bool next_file_name(file_loader& l, const CHAR16* option, uint64_t option_size)
{
    uint32_t option_units = static_cast<uint32_t>(option_size / 2);
    uint32_t k = 0;
    for (;; k++) {
        if (uint64_t(k) + option_units >= l.units)
            return false;
        if (!memcmp(l.options + 2 * k, option, option_size))
            break;
    }
    uint32_t pos = k + option_units;
    while (pos < l.units && (unit_at(l.options, pos) == '/' || unit_at(l.options, pos) == '\\'))
        pos++;
    uint32_t n = 0;
    while (pos < l.units && n < NAME_UNITS - 1) {
        uint16_t u = unit_at(l.options, pos);
        if (u == ' ' || u == 0 || u == '\n') {
            pos++;
            break;
        }
        l.name[n++] = u;
        pos++;
    }
    l.name[n] = 0;
    l.options += 2 * pos;
    l.units -= pos;
    return true;
}

EFI_STATUS open_boot_volume(file_loader& l, EFI_FILE_PROTOCOL** volume)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    EFI_STATUS status = efi_bs()->HandleProtocol(l.image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&fs));
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = fs->OpenVolume(fs, volume);
    if (status != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Failed to open volume\n");
    return status;
}

// The volume named by the device-path text form of the name, if there is one; the file-path node
// that remains replaces the name. EFI_NOT_FOUND sends the caller to the boot volume.
EFI_STATUS open_named_volume(file_loader& l, EFI_FILE_PROTOCOL** volume)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    if (!efi_text_to_device_path &&
        bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                           reinterpret_cast<void**>(&efi_text_to_device_path)) != EFI_SUCCESS) {
        efi_text_to_device_path = nullptr;
        return EFI_NOT_FOUND;
    }
    EFI_DEVICE_PATH_PROTOCOL* dp = efi_text_to_device_path->ConvertTextToDevicePath(l.name);
    EFI_HANDLE handle = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    if (bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &dp, &handle) != EFI_SUCCESS ||
        bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs)) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    uint32_t length = dp->Length[0] | (dp->Length[1] << 8);
    uint32_t bytes = length >= 4 ? length - 4 : 0;
    if (bytes > MAX_PATH_BYTES)
        bytes = MAX_PATH_BYTES;
    const uint8_t* path = reinterpret_cast<const uint8_t*>(dp) + 4;
    bool terminated = false;
    for (uint32_t i = 0; 2 * i + 1 < bytes && !terminated; i++)
        terminated = unit_at(path, i) == 0;
    if (dp->Type != MEDIA_DEVICE_PATH || dp->SubType != MEDIA_FILEPATH_DP || !terminated) {
        efi_stub_log("\0014WARNING: Unexpected device path node type: (%x, %x)\n", dp->Type, dp->SubType);
        return EFI_LOAD_ERROR;
    }
    memcpy(l.name, path, bytes);

    EFI_STATUS status = fs->OpenVolume(fs, volume);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to open volume\n");
        if (status == EFI_UNSUPPORTED)
            return EFI_NOT_FOUND;
    }
    return status;
}

// Makes room for new_total bytes, keeping what was loaded so far.
EFI_STATUS grow_buffer(file_loader& l, uint64_t new_total)
{
    if (page_round(new_total) <= page_round(l.total) && new_total >= l.total)
        return EFI_SUCCESS;
    uint64_t address = 0;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (new_total < l.total) {
        // The sizes wrapped around: no allocation can hold them.
    } else if (l.soft_limit < l.hard_limit) {
        status = efi_alloc_pages_below(new_total, &address, l.soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = efi_alloc_pages_below(new_total, &address, l.hard_limit);
    } else {
        status = efi_alloc_pages_below(new_total, &address, l.hard_limit);
    }
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to allocate memory for files\n");
        return status;
    }
    if (l.buffer) {
        memcpy(efi_ptr<void>(address), efi_ptr<void>(l.buffer), l.total);
        efi_release_pages(l.total, l.buffer);
    }
    l.buffer = address;
    return EFI_SUCCESS;
}

// Reads size bytes of the file after the data loaded so far.
EFI_STATUS read_file(EFI_FILE_PROTOCOL* file, uint64_t destination, uint64_t size)
{
    uint64_t chunk = opt_nochunk ? size : READ_CHUNK;
    while (size) {
        UINTN asked = size < chunk ? size : chunk;
        UINTN length = asked;
        EFI_STATUS status = file->Read(file, &length, efi_ptr<void>(destination));
        // A read that makes no progress would loop for ever; one that claims more than asked is
        // held to the request.
        if (status == EFI_SUCCESS && length == 0)
            status = EFI_DEVICE_ERROR;
        if (status != EFI_SUCCESS) {
            efi_stub_log("\0013ERROR: Failed to read file\n");
            return status;
        }
        if (length > asked)
            length = asked;
        destination += length;
        size -= length;
    }
    return EFI_SUCCESS;
}

// Opens, sizes and reads one named file onto the end of the buffer.
EFI_STATUS load_one_file(file_loader& l, EFI_FILE_PROTOCOL* volume)
{
    for (uint32_t i = 0; i < NAME_UNITS && l.name[i]; i++)
        if (l.name[i] == '/')
            l.name[i] = '\\';
    EFI_FILE_PROTOCOL* file = nullptr;
    EFI_STATUS status = volume->Open(volume, &file, l.name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to open file: %ls\n", l.name);
        return status;
    }
    alignas(8) uint8_t info[FILE_INFO_SIZE];
    UINTN info_size = sizeof info;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to get file info\n");
    } else {
        uint64_t file_size = reinterpret_cast<EFI_FILE_INFO*>(info)->FileSize;
        uint64_t new_total = l.total + file_size;
        status = grow_buffer(l, new_total);
        if (status == EFI_SUCCESS) {
            status = read_file(file, l.buffer + l.total, file_size);
            // A failed read releases the whole buffer, this file's part included.
            l.total = new_total;
        }
    }
    (void)file->Close(file);
    return status;
}

} // namespace

EFI_STATUS efi_load_cmdline_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* name, uint64_t name_size,
                                  uint64_t soft_limit, uint64_t hard_limit, uint64_t* out_address, uint64_t* out_size)
{
    if (!out_address || !out_size)
        return EFI_INVALID_PARAMETER;
    const void* options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    efi_unwrap_load_option(&options, &size);
    file_loader l;
    l.image = image;
    l.options = static_cast<const uint8_t*>(options);
    l.units = options ? size / 2 : 0;
    l.soft_limit = soft_limit;
    l.hard_limit = hard_limit;
    l.total = 0;
    l.buffer = 0;

    while (next_file_name(l, name, name_size)) {
        EFI_FILE_PROTOCOL* volume = nullptr;
        EFI_STATUS status = open_named_volume(l, &volume);
        if (status == EFI_NOT_FOUND)
            status = open_boot_volume(l, &volume);
        if (status != EFI_SUCCESS) {
            release_loaded(l);
            return status;
        }
        status = load_one_file(l, volume);
        (void)volume->Close(volume);
        if (status != EFI_SUCCESS) {
            release_loaded(l);
            return status;
        }
    }
    *out_address = l.buffer;
    *out_size = l.total;
    return l.total ? EFI_SUCCESS : EFI_NOT_READY;
}
