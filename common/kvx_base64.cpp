/*
 * Converts between bytes and base64 text through a small bit accumulator: input is shifted in at
 * the low end, and whole groups, 6 bits for text or 8 for bytes, are taken from the top. Both
 * directions use the same alphabet string, the decoder through base64_char_index. Failures over
 * buffer size or text length are logged.
 */
#include "common/kvx_base64.h"

#include <cstring>

#include "common/kvx_log.h"

namespace {
constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

int base64_char_index(char c) {
    // strchr also finds the string's terminating NUL, which would otherwise give position 64.
    if (c == '\0') return -1;
    const char *p = std::strchr(b64_alphabet, c);
    return p == nullptr ? -1 : static_cast<int>(p - b64_alphabet);
}

int base64_encode(char *dst, size_t dstmax, const unsigned char *src, size_t n) {
    const size_t needed = base64_encoded_size(n);
    if (dst == nullptr || dstmax < needed || (src == nullptr && n > 0)) {
        kvx_log(LOG_ERR, "%s failed. Buf too small. sent %zu, needed %zu", "base64_encode",
                dstmax, needed);
        return -1;
    }

    size_t out = 0;
    unsigned bits = 0;
    int nbits = 0;
    for (size_t i = 0; i < n; ++i) {
        bits = ((bits << 8) | src[i]) & 0xffff;
        nbits += 8;
        while (nbits >= 6) {
            nbits -= 6;
            dst[out++] = b64_alphabet[(bits >> nbits) & 0x3f];
        }
    }
    // Fills the last group with zero bits. The single byte 77 gives 77 >> 2 = 19, "T", then (77 <<
    // 4) & 63 = 16, "Q", and the padding makes "TQ==".
    if (nbits > 0) dst[out++] = b64_alphabet[(bits << (6 - nbits)) & 0x3f];
    while (out % 4 != 0) dst[out++] = '=';
    dst[out] = '\0';
    return 0;
}

int base64_decode(unsigned char *dst, size_t dstmax, size_t *n, const char *src) {
    if (n == nullptr) return -1;
    *n = 0;
    if (src == nullptr || std::strlen(src) % 4 != 0) {
        kvx_log(LOG_ERR, "%s failed. Invalid code sent to decode.", "base64_decode");
        return -2;
    }

    unsigned bits = 0;
    int nbits = 0;
    for (const char *p = src; *p != '\0' && *p != '='; ++p) {
        const int v = base64_char_index(*p);
        if (v < 0) return -3;
        // At most 6 bits wait here before a character adds 6 more, so 12 are enough. "TQ==" gives
        // 19 * 64 + 16 = 1232, and 1232 >> 4 is 77 again.
        bits = ((bits << 6) | static_cast<unsigned>(v)) & 0xfff;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (dst == nullptr || *n >= dstmax) {
                kvx_log(LOG_ERR, "%s failed. Buffer too small. dst_sz = %zu, max_dst_sz = %zu",
                        "base64_decode", *n + 1, dstmax);
                return -1;
            }
            dst[(*n)++] = static_cast<unsigned char>(bits >> nbits);
        }
    }
    return 0;
}
