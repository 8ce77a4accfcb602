// Loading a module afresh for every fuzz input. The module's shared object stays mapped for the
// whole run (its coverage counters must outlive each unload), so before each load its writable
// data is put back as it was when the object was first mapped: every load then starts from the
// module's initial data, as a load of the module file does.
#pragma once

#include <string>

namespace module_image {

// fk::module_load from the fuzz build's module directory, on a fresh copy of the module's data.
int load(const std::string& name, const std::string& args);

} // namespace module_image
