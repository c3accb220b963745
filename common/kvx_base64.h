// Base64 with the standard alphabet and "=" padding, no line breaks, text ended by a NUL.
#pragma once

#include <cstddef>

// Room an encoding of n bytes needs, its terminating NUL included.
constexpr size_t base64_encoded_size(size_t n) { return 4 * ((n + 2) / 3) + 1; }

// Encodes n bytes of src into dst. 0, or -1 (nothing written, one log line) when dstmax is below
// base64_encoded_size(n).
int base64_encode(char *dst, size_t dstmax, const unsigned char *src, size_t n);

// Decodes the NUL-terminated text src into dst; *n gets the byte count. The first "=" ends the
// text; leftover bits are dropped. 0; -1 dst too small; -2 length not a multiple of 4; -3 a
// character outside the alphabet (*n then counts the bytes decoded before it).
int base64_decode(unsigned char *dst, size_t dstmax, size_t *n, const char *src);

// Position 0..63 of c in the alphabet, -1 when absent (also for "=").
int base64_char_index(char c);
