// Stand-ins for the TDX guest calls and memory acceptance: no TDX, no unaccepted memory. The
// TDX and acceptance support replaces this file.
#include "coco/sev.h"

void tdx_detect_and_route_port_io() {}
bool unaccepted_table_locate() { return false; }
void accept_pending_memory(uint64_t, uint64_t) {}
void note_unaccepted_range(uint64_t, uint64_t) {}
