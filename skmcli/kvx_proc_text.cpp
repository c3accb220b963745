// Texts on their way to other programs: the shell-sequence check and the firmware version
// splitter.
#include <array>
#include <cstring>
#include <string_view>

#include "common/kvx_log.h"
#include "skmcli/kvx_proc.h"

namespace {

// Checked at each position in this order; no two share a first character.
constexpr std::array<std::string_view, 8> shell_sequences = {
    "&&", "||", ";", "$", "`", ">", "<", "\"\"",
};

// The longest number part of a version text that is looked at.
constexpr size_t version_part_max = 31;
// "_091118_0055": an underscore, six characters, an underscore, four characters.
constexpr size_t date_tail = 12;
constexpr size_t date_len = 11;

// Leading decimal digits of s; stops at the first other character, stays at the largest u32
// rather than wrapping.
uint32_t leading_number(std::string_view s) {
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

char find_shell_sequence(const char *text) {
    if (text == nullptr) return 0;
    const std::string_view t(text);
    for (size_t i = 0; i < t.size(); ++i) {
        for (std::string_view seq : shell_sequences) {
            if (t.compare(i, seq.size(), seq) == 0) return seq[0];
        }
    }
    return 0;
}

void parse_version(const char *text, fw_version *v) {
    if (v == nullptr) return;
    *v = fw_version{};
    std::memset(v->date_build, 0, sizeof v->date_build);
    if (text == nullptr) return;

    const std::string_view t(text);
    std::string_view part = t.substr(0, t.find('_'));
    if (part.size() > version_part_max) part = part.substr(0, version_part_max);

    const size_t x = part.find('X');
    if (x != std::string_view::npos) {
        v->x_number = leading_number(part.substr(x + 1));
        part = part.substr(0, x);
    } else {
        v->x_number = FW_VERSION_NO_X;
    }

    const size_t dot = part.find('.');
    if (dot == std::string_view::npos) {
        kvx_log(LOG_ERR, "Invalid version format");
        return;
    }
    v->major = leading_number(part.substr(0, dot));
    const std::string_view rest = part.substr(dot + 1);
    const size_t dot2 = rest.find('.');
    if (dot2 == std::string_view::npos) {
        v->minor = leading_number(rest);
    } else {
        v->minor = leading_number(rest.substr(0, dot2));
        v->patch = leading_number(rest.substr(dot2 + 1));
    }

    const size_t len = t.size();
    if (len >= date_tail && t[len - date_tail] == '_' && t[len - 5] == '_') {
        std::memcpy(v->date_build, t.data() + len - date_len, date_len);
    } else {
        std::memcpy(v->date_build, FW_VERSION_NO_DATE, sizeof FW_VERSION_NO_DATE);
    }
    v->date_build[date_len] = '\0';
}
