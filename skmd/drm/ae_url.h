// Server URLs: parsing and the normalised text that the engine keeps and posts to.
//
// Normalised form: "http://" or "https://", then optionally the user name (with ":" and the
// password when there is one) and "@", the host (IPv6 addresses in brackets), ":" and the port
// only when it is not the scheme's default (80, 443), and the path ("/" when there is none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ae_url {
    bool secure = false;  // https
    bool has_user = false;
    std::string user;
    bool has_password = false;
    std::string password;
    std::string host;  // without brackets
    uint16_t port = 0;  // 0: none given (the scheme's default)
    std::string path;   // empty: none given
};

// Parses http and https URLs. False when the text does not give a usable URL (another scheme, no
// host, a bad port, blanks or control characters).
bool ae_url_parse(std::string_view text, ae_url &url);
// The port a connection uses: the given one or the scheme's default.
uint16_t ae_url_port(const ae_url &url);
// The normalised text; without the user and password part when with_user_info is false (for log
// texts). Empty when the URL has no host.
std::string ae_url_format(const ae_url &url, bool with_user_info);
