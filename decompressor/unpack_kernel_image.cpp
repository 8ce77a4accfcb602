// The unpack routine of both roads, over the payload and constants built into the image.
#include "decompressor/build_constants.h"
#include "decompressor/unpack.h"

int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, decompress_error_callback error)
{
    const kernel_payload payload{payload_begin, compressed_payload_length, decompressed_image_length, kernel_bss_offset,
                                 kernel_text_size};
    return unpack_payload(payload, output, virt_addr, error);
}
