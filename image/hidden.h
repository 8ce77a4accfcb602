/*
 * Forced into every 64-bit image source: every symbol, declared or defined, is local to the image.
 * The compiler then reaches functions and data it only declares through RIP-relative addresses too,
 * instead of a GOT load that a static link turns into an absolute address.
 */
#pragma GCC visibility push(hidden)
