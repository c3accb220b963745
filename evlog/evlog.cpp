// evlog: puts one entry of the caller's into the module's event log.
//
//   evlog <component.severity> <string>
//
// Writes nothing to standard output; messages go to the system log and the exit status tells
// the result (0 sent, 1 usage, 2 no severity, 3 unknown component, 4 unknown severity, 5 text
// too long, 6 not sent).
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_sel.h"

namespace {

// Component and severity names, by number.
constexpr std::array<const char *, 2> sel_component = {"unknown", "auth"};
constexpr std::array<const char *, 5> kSeverities = {"normal", "notice", "warning", "critical",
                                                     "emergency"};
constexpr int kAuth = 1;

// Index of name in the list, matched without regard to case; the list's length when absent.
template <size_t N>
int lookup(const std::array<const char *, N> &names, const std::string &name) {
    for (size_t i = 0; i < N; ++i) {
        if (strcasecmp(names[i], name.c_str()) == 0) return static_cast<int>(i);
    }
    return static_cast<int>(N);
}

void usage(const char *prog) {
    kvx_log(LOG_ERR, "Usage: %s <component.severity> <string>", prog);
}

}  // namespace

int main(int argc, char **argv) {
    kvx_clock_file_from_env();
    if (argc != 3) {
        usage(argv[0]);
        return 1;
    }
    const std::string_view entry = argv[1];
    const size_t dot = entry.find('.');
    if (dot == std::string_view::npos) {
        kvx_log(LOG_ERR, "Incorrect entry %s", std::string(entry).c_str());
        usage(argv[0]);
        return 2;
    }
    const std::string component_name(entry.substr(0, dot));
    std::string_view rest = entry.substr(dot + 1);
    rest = rest.substr(0, rest.find_first_of(" \t"));
    const std::string severity_name(rest);

    const int component = lookup(sel_component, component_name);
    const int severity = lookup(kSeverities, severity_name);
    if (component >= static_cast<int>(sel_component.size())) {
        kvx_log(LOG_INFO, "Component should be between 0 & %d, current value %d",
                static_cast<int>(sel_component.size()), component);
        return 3;
    }
    if (severity >= static_cast<int>(kSeverities.size())) {
        kvx_log(LOG_INFO, "Severity should be between 0 & %d, current value %d",
                static_cast<int>(kSeverities.size()), severity);
        return 4;
    }
    const char *text = argv[2];
    if (std::strlen(text) > SEL_USER_LOG_TEXT_MAX) {
        kvx_log(LOG_INFO, "SEL LOG entry longer than expected, limit string length to %d",
                static_cast<int>(SEL_USER_LOG_TEXT_MAX));
        return 5;
    }
    if (sel_log_user_entry(component == kAuth ? 1 : 0, static_cast<uint32_t>(severity), text) != 0) {
        kvx_log(LOG_INFO, "Could not update the SEL records with Component %d, Severrity %d, String %s",
                component, severity, text);
        return 6;
    }
    return 0;
}
