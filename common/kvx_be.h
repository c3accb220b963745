// Big-endian word types for every record the module lays out (queue messages, /proc/kvx
// statistics, serial-link payloads, configuration packets). They convert implicitly to and from
// host values, so a field access can never forget the swap.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kvx_detail {
template <typename T>
constexpr T byteswap_if_little(T v) {
    if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) {
        return v;
    } else {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(v);
        U r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            r = static_cast<U>((r << 8) | (u & 0xffu));
            u = static_cast<U>(u >> 8);
        }
        return static_cast<T>(r);
    }
}
}  // namespace kvx_detail

// A T stored most significant byte first, with byte alignment, so that records can be laid out
// at any offset their table gives.
template <typename T>
struct kvx_be {
    static_assert(std::is_integral_v<T>);
    unsigned char bytes[sizeof(T)];

    constexpr kvx_be() : bytes{} {}
    constexpr kvx_be(T v) { set(v); }  // NOLINT: implicit by design
    constexpr operator T() const { return get(); }  // NOLINT: implicit by design
    constexpr kvx_be &operator=(T v) {
        set(v);
        return *this;
    }
    constexpr T get() const {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | bytes[i]);
        return static_cast<T>(u);
    }
    constexpr void set(T v) {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(v);
        for (size_t i = sizeof(T); i-- > 0;) {
            bytes[i] = static_cast<unsigned char>(u & 0xffu);
            u = static_cast<U>(u >> 8);
        }
    }
};

using be16 = kvx_be<uint16_t>;
using be32 = kvx_be<uint32_t>;
using be64 = kvx_be<uint64_t>;
using bei16 = kvx_be<int16_t>;
using bei32 = kvx_be<int32_t>;
using bei64 = kvx_be<int64_t>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);
static_assert(std::is_trivially_copyable_v<be32>);
