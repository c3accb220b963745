#include "skmd/drm/ae_url.h"

#include <strings.h>

#include "skmd/drm/ae_xml.h"

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    // The size check comes first because a string_view need not end in NUL, and strncasecmp could
    // otherwise read past its end.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool has_blank_or_control(std::string_view s) {
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return true;
    }
    return false;
}

bool parse_port(std::string_view digits, uint16_t &port) {
    // Five digits keep the value at 99999 or less, so the sum can't overflow; "00080" gives 80,
    // while "000080" is refused for its length.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ae_url_parse(std::string_view text, ae_url &url) {
    ae_url out;
    if (has_blank_or_control(text) || !ae_xml_text_valid(text)) return false;
    if (starts_with_nocase(text, "https://")) {
        out.secure = true;
        text.remove_prefix(8);
    } else if (starts_with_nocase(text, "http://")) {
        text.remove_prefix(7);
    } else {
        return false;
    }

    size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);

    // The last "@" ends the user info, so "a@b@h" gives user "a@b" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user_info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // The first colon splits the login: "u:p:q" gives password "p:q", and "u:" a password that
        // is present but empty.
        size_t colon = user_info.find(':');
        out.has_user = true;
        out.user.assign(user_info.substr(0, colon));
        if (colon != std::string_view::npos) {
            out.has_password = true;
            out.password.assign(user_info.substr(colon + 1));
        }
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:8080", close is 4, the host is the three characters "::1", and ":8080"
        // remains.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" has its first colon at 0, which
        // leaves the host empty.
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (host.empty()) return false;
    if (has_port && !parse_port(port_text, out.port)) return false;
    out.host.assign(host);

    // A fragment never travels; a query without a path gets the root path.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (!rest.empty() && rest.front() != '/') out.path = "/";
    out.path.append(rest);

    // The caller's url is written only now, so a failed parse leaves it as it was.
    url = std::move(out);
    return true;
}

uint16_t ae_url_port(const ae_url &url) {
    if (url.port != 0) return url.port;
    return url.secure ? 443 : 80;
}

std::string ae_url_format(const ae_url &url, bool with_user_info) {
    if (url.host.empty()) return {};
    std::string text = url.secure ? "https://" : "http://";
    if (with_user_info && url.has_user) {
        text += url.user;
        if (url.has_password) {
            text += ':';
            text += url.password;
        }
        text += '@';
    }
    // Parsing lets a colon into the host only from a bracketed address, so a colon means the
    // brackets must be put back.
    bool ipv6 = url.host.find(':') != std::string::npos;
    if (ipv6) text += '[';
    text += url.host;
    if (ipv6) text += ']';
    uint16_t default_port = url.secure ? 443 : 80;
    if (url.port != 0 && url.port != default_port) {
        text += ':';
        text += std::to_string(url.port);
    }
    text += url.path.empty() ? "/" : url.path;
    return text;
}
