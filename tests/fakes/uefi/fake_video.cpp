// Fake graphics output and UGA draw instances.
#include <cstring>
#include <memory>

#include "tests/fakes/uefi/fake_devices.h"

namespace fake_uefi {

namespace {

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(const gop_mode& m)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = m.format;
    info.PixelInformation = m.masks;
    info.PixelsPerScanLine = m.stride ? m.stride : m.width;
    return info;
}

EFIAPI EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t n, UINTN* size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** out)
{
    auto* g = reinterpret_cast<gop*>(self);
    g->calls.push_back("query," + std::to_string(n));
    EFI_STATUS status;
    if (enter("QueryMode", std::to_string(n), &status))
        return status;
    if (n >= g->modes.size())
        return EFI_INVALID_PARAMETER;
    if (g->modes[n].query_fails)
        return EFI_DEVICE_ERROR;
    // Boot-services pool, so the caller's FreePool is checked like any other.
    void* p = nullptr;
    if (fw().bs.AllocatePool(EfiBootServicesData, sizeof **out, &p) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    *out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(p);
    **out = info_of(g->modes[n]);
    *size = sizeof **out;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t n)
{
    auto* g = reinterpret_cast<gop*>(self);
    g->calls.push_back("set," + std::to_string(n));
    EFI_STATUS status;
    if (enter("SetMode", std::to_string(n), &status))
        return status;
    if (!g->set_script.empty()) {
        status = g->set_script.front();
        g->set_script.pop_front();
        if (status != EFI_SUCCESS)
            return status;
    }
    if (n >= g->modes.size())
        return EFI_UNSUPPORTED;
    g->mode.Mode = n;
    g->info = info_of(g->modes[n]);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS uga_get_mode(EFI_UGA_DRAW_PROTOCOL* self, uint32_t* width, uint32_t* height, uint32_t* depth,
                               uint32_t* refresh)
{
    auto* u = reinterpret_cast<uga*>(self);
    EFI_STATUS status;
    if (enter("UgaGetMode", "", &status))
        return status;
    if (u->status != EFI_SUCCESS)
        return u->status;
    *width = u->width;
    *height = u->height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

} // namespace

gop* add_gop(const std::vector<gop_mode>& modes, uint32_t current, bool console, uint64_t framebuffer)
{
    auto g = std::make_shared<gop>();
    fw().owned.push_back(g);
    g->modes = modes;
    g->protocol = {};
    g->protocol.QueryMode = query_mode;
    g->protocol.SetMode = set_mode;
    g->protocol.Mode = &g->mode;
    g->mode = {};
    g->mode.MaxMode = static_cast<uint32_t>(modes.size());
    g->mode.Mode = current;
    g->info = current < modes.size() ? info_of(modes[current]) : EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{};
    g->mode.Info = &g->info;
    g->mode.SizeOfInfo = sizeof g->info;
    g->mode.FrameBufferBase = framebuffer;
    g->mode.FrameBufferSize = 0x1000000;
    g->handle = add_handle();
    install(g->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g->protocol);
    if (console)
        install(g->handle, EFI_CONSOLE_OUT_DEVICE_GUID, &g->mode);
    return g.get();
}

uga* add_uga(uint32_t width, uint32_t height, bool on_pci)
{
    auto u = std::make_shared<uga>();
    fw().owned.push_back(u);
    u->protocol = {};
    u->protocol.GetMode = uga_get_mode;
    u->width = width;
    u->height = height;
    u->handle = add_handle();
    install(u->handle, EFI_UGA_DRAW_PROTOCOL_GUID, &u->protocol);
    if (on_pci)
        install(u->handle, EFI_PCI_IO_PROTOCOL_GUID, &u->width);
    return u.get();
}

} // namespace fake_uefi
