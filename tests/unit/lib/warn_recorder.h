// Records boot_warn calls of the code under test (memcpy's overlap report).
#pragma once

#include <string>
#include <vector>

namespace warn_recorder {
void clear();
const std::vector<std::string>& messages();
} // namespace warn_recorder
