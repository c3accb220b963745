// The fixed texts of the engine's result codes.
#include <array>

#include "skmd/drm/ae_drm.h"

// Returns static text that the caller must not free, or nullptr for a code outside the table, so a
// caller needs its own fallback; ae_drm_post_on_error logs "unknown error" then.
const char *ae_get_error_string(int32_t code) {
    // A text's position is its code: 0 gives "Success", 6 gives "Connection timed out". Surplus
    // texts fail to compile, but too few leave null pointers at the end.
    static constexpr std::array<const char *, AE_RESULT_COUNT> texts = {
        "Success",
        "Internal error",
        "Invalid argument",
        "Insufficient memory",
        "Object already exists",
        "General network error",
        "Connection timed out",
        "Operation would block",
        "Unknown host",
        "Connection with server lost",
        "Connection refused",
        "Connection reset by peer",
        "Connection aborted",
        "Not connected",
        "Bad HTTP response",
        "HTTP authentication failed",
        "HTTP authentication method not supported",
        "General SSL error",
        "Weaker SSL cipher negotiated",
        "Server certificate issuer unknown",
        "Server certificate invalid",
        "Server certificate validation failed",
        "SSL handshake failed",
        "SOCKS: wrong protocol version",
        "SOCKS: authentication failed",
        "SOCKS: general SOCKS server failure",
        "SOCKS: connection not allowed by ruleset",
        "SOCKS: network unreachable",
        "SOCKS: host unreachable",
        "SOCKS: connection refused",
        "SOCKS: TTL expired",
        "SOCKS: command not supported",
        "SOCKS: address type not supported",
        "Network unreachable",
        "Host unreachable",
        "Bad URL",
        "Outbound queue full",
    };
    // Negative codes must be turned away before the cast, which would turn them into huge indexes.
    if (code < 0 || code >= AE_RESULT_COUNT) return nullptr;
    return texts[static_cast<size_t>(code)];
}
