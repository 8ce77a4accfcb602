#include "coco/sev.h"
#include "decompressor/port_io.h"
#include "decompressor/serial_setup.h"

void serial_console_setup()
{
    port_io_table.in_byte = native_in_byte;
    port_io_table.out_byte = native_out_byte;
    port_io_table.out_word = native_out_word;
    tdx_detect_and_route_port_io();
    setup_early_serial();
}
