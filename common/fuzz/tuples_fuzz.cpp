// The tuple-file reader, the writers and base64 decoding under a fuzzer. The input is taken as a
// tuple file and as base64 text; the checks are the module's promises:
// - text that decodes re-encodes to text that decodes to the same bytes;
// - after a set of key "k" with create, the reader finds exactly the value written, whatever
//   the file held before (writers recognise entries as the reader does).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_base64.h"
#include "common/tupleslib.h"

namespace {

// A private directory for the tuple file, and a board root for the writers' lock when none is set.
const std::string &work_dir() {
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/tuples_fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        const char *root = std::getenv("KVX_ROOT");
        if (root == nullptr || *root == '\0') setenv("KVX_ROOT", pattern.c_str(), 1);
        mkdir((std::string(std::getenv("KVX_ROOT")) + "/tmp").c_str(), 0755);
        return pattern;
    }();
    return dir;
}

void check_base64(const std::string &text) {
    unsigned char raw[1024];
    size_t n = 0;
    if (base64_decode(raw, sizeof raw, &n, text.c_str()) != 0) return;
    char again[base64_encoded_size(sizeof raw)];
    if (base64_encode(again, sizeof again, raw, n) != 0) std::abort();
    unsigned char back[1024];
    size_t m = 0;
    if (base64_decode(back, sizeof back, &m, again) != 0 || m != n ||
        std::memcmp(raw, back, n) != 0)
        std::abort();
}

void check_set_then_get(const uint8_t *data, size_t size) {
    const std::string file = work_dir() + "/t.conf";
    FILE *f = std::fopen(file.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    char buf[TUPLE_B64_TEXT_SIZE];
    get_tuple_prop("k", buf, sizeof buf, file.c_str());
    if (set_tuple_prop("k", "fuzzvalue", file.c_str(), 1) != 0) std::abort();
    if (get_tuple_prop("k", buf, sizeof buf, file.c_str()) != 0) std::abort();
    if (std::strcmp(buf, "fuzzvalue") != 0) std::abort();
    if (unset_tuple_prop("k", file.c_str()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_base64(std::string(reinterpret_cast<const char *>(data), size));
    check_set_then_get(data, size);
    return 0;
}
