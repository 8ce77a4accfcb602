// Routines and values of other parts of the image that the stub uses (unpacking, build constants,
// entropy, confidential guests, the paging trampoline). Host tests of the stub supply their own.
#pragma once

#include "coco/sev.h"
#include "decompressor/build_constants.h"
#include "decompressor/ident_map.h"
#include "decompressor/kaslr_entropy.h"
#include "decompressor/paging_levels.h"
#include "decompressor/unpack.h"
