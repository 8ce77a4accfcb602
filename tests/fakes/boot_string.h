// The image's string routines as tests call them: boot_memcpy & co. Include it after any host C
// library header; the renaming macros end here, so the host's own names stay usable.
#pragma once

#include "tests/fakes/host_names.h"
#include "lib/string.h"

#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef strcmp
#undef strncmp
#undef strlen
#undef strnlen
#undef strstr
#undef strchr
#undef bcmp
#undef atoi
