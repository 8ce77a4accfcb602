// Forced into every 64-bit image object. The image is one statically linked, self-moving blob:
// no symbol is ever resolved from outside it, so every declaration is hidden as well. That lets
// the compiler take the address of an extern function or variable RIP-relative, instead of
// through a GOT slot that a static link would turn into an absolute 32-bit immediate.
#pragma GCC visibility push(hidden)
