// Fuzz target: the archive-member check and the Metadata readers (flash-type list, lines).
// The first byte picks the reader; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imgupd/imgupd_install.h"
#include "imgupd/imgupd_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string out;
    if (data[0] & 1) {
        imgupd_tar_check(data + 1, size - 1, out);
    } else {
        imgupd_flash_type_check("amlv256x", true, text);
        imgupd_find_line(text, "upgrade_type=", out);
    }
    return 0;
}
