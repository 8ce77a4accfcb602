// What the SEV and memory-acceptance code reaches in the decompressor, as the fuzz targets of that
// code see it: fatal stops halt the fake processor; page-flag changes and map requests are recorded
// (coco_map_doubles.cpp, for targets without the identity-map builder).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace coco_doubles {

struct record {
    unsigned fatal_stops = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mapped; // ident_map_range calls
    std::vector<uint64_t> flag_changes;                // pages whose encryption or presence changed
};

record& seen();
// Every SEV and acceptance global back at its start value, the fakes reset, the record cleared.
void reset_all();

} // namespace coco_doubles
