/*
 * Turns the appliance's text output into status codes and builds the quoted telo command line. The
 * functions keep no state and do not call each other; node_command and run_node_command in the
 * daemon pass them terminated text.
 */
#include "hostexecd/ne_checks.h"

#include <cstdio>
#include <cstring>

int ne_check_system_id(const char *output, const char *node_id, char *got, int got_size) {
    static constexpr char kLabel[] = "System ID: ";
    const char *p = std::strstr(output, kLabel);
    if (p == nullptr) return -34;
    p += sizeof kLabel - 1;
    const size_t len = std::strcspn(p, " \r\n");
    char id[33] = {};
    // At most 32 characters are copied into 33 zeroed bytes, so id stays terminated; a
    // 40-character id is compared and reported by its first 32.
    std::memcpy(id, p, len < 32 ? len : 32);
    if (got != nullptr && got_size > 0) std::snprintf(got, static_cast<size_t>(got_size), "%s", id);
    return std::strncmp(id, node_id, 32) == 0 ? 0 : -37;
}

int ne_check_core_status(const char *output) {
    return std::strstr(output, "No core needs to be saved") != nullptr ? 0 : -38;
}

int ne_check_telnet_distinct(const char *output) {
    static constexpr char kName[] = "telnet.distinct.enable";
    static constexpr const char *kBlanks = " \t";
    for (const char *line = output; *line != '\0';) {
        const size_t line_len = std::strcspn(line, "\n");
        const char *end = line + line_len;
        const char *p = line + std::strspn(line, kBlanks);
        const size_t name_len = sizeof kName - 1;
        // The name must be the line's first token and end at a blank, CR or line end. An echoed
        // "options telnet.distinct.enable" line starts with another word and is skipped.
        if (p + name_len <= end && std::strncmp(p, kName, name_len) == 0 &&
            (p + name_len == end || std::strchr(" \t\r", p[name_len]) != nullptr)) {
            p += name_len;
            while (p < end && std::strchr(" \t\r", *p) != nullptr) ++p;
            const char *value = p;
            while (p < end && std::strchr(" \t\r", *p) == nullptr) ++p;
            // The length test makes "on" match as a whole token; "only" or a missing value gives
            // -40.
            return (p - value == 2 && std::strncmp(value, "on", 2) == 0) ? 0 : -40;
        }
        line = *end == '\n' ? end + 1 : end;
    }
    return -39;
}

int ne_telo_command(const char *subject, char *cmd, int size) {
    for (const char *p = subject; *p != '\0'; ++p) {
        // The cast makes bytes from 0x80 up compare as large values where char is signed. Quote
        // and backslash are refused because the subject is placed inside double quotes.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return -7;
    }
    const int len = std::snprintf(cmd, static_cast<size_t>(size), "options telodesk.doit \"%s\"",
                                  subject);
    // The 4 stands for the newlines around the typed line. The longest command is 507 characters,
    // 24 of them fixed text, which leaves 483 for the subject if cmd has room.
    if (len < 0 || len >= size || len + 4 >= 512) return -7;
    return 0;
}
