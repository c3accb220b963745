// Version texts and command-line arguments come from outside (package metadata, the user): the
// splitter and the shell-sequence check must take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "skmcli/kvx_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);  // cut at the first NUL

    fw_version v;
    parse_version(text.c_str(), &v);
    const size_t date_len = strnlen(v.date_build, sizeof v.date_build);
    if (date_len == sizeof v.date_build) std::abort();  // never left unterminated
    if (date_len != 0 && date_len != 11) std::abort();

    const char c = find_shell_sequence(text.c_str());
    if (c != 0 && std::strchr("&|;$`><\"", c) == nullptr) std::abort();
    return 0;
}
