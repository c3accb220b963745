// tuples: read, test, set and remove one key of a tuple file from the shell.
//
//   tuples -s|-S|-g|-t|-u -k <key-name> -f <file-name> [-v <val-name>]
//
// Actions run in the fixed order -s, -S, -g, -t, -u; the first failure ends the tool with -1.
// A file name over 99 characters, or a key or value over 79, is refused (never cut).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/tupleslib.h"

namespace {

constexpr const char *kUsage =
    "usage: tuples -s|-S|-g|-t|-u -k <key-name> -f <file-name> [-v <val-name>]\n";
constexpr size_t kFileMax = 99;
constexpr size_t kKeyMax = 79;
constexpr size_t kValueMax = 79;
constexpr int kFailed = -1;
constexpr int kValueBuf = 512;

void usage() { std::fputs(kUsage, stderr); }

// One option argument that may be given once.
struct option_arg {
    std::string text;
    bool given = false;
};

// Takes optarg for opt; false when it is too long (the tool must stop).
bool take(option_arg &arg, const char *what, size_t max, const char *twice) {
    if (arg.given) {
        std::fputs(twice, stderr);
        usage();
        return true;
    }
    if (std::strlen(optarg) > max) {
        std::fprintf(stderr, "tuples: the %s is longer than %zu characters\n", what, max);
        usage();
        return false;
    }
    arg.text = optarg;
    arg.given = true;
    return true;
}

// Codes of the platform (temporary copy, lock, file, rename) get the system's error text.
bool platform_failure(int rc) {
    return rc == TUPLE_ERR_TMPFILE || rc == TUPLE_ERR_LOCK || rc == TUPLE_ERR_UNLOCK ||
           rc == TUPLE_ERR_FILE;
}

int run_set(const char *label, const option_arg &key, const option_arg &value,
            const option_arg &file, int create) {
    if (!key.given || !value.given || !file.given) {
        usage();
        return 0;
    }
    std::printf("%s=1, key %s val %s file %s\n", label, key.text.c_str(), value.text.c_str(),
                file.text.c_str());
    const int rc = set_tuple_prop(key.text.c_str(), value.text.c_str(), file.text.c_str(), create);
    if (rc != TUPLE_OK) {
        if (platform_failure(rc)) std::perror("Error cause :");
        return kFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kvx_openlog("tuples", KVX_LOG_OPTIONS, LOG_USER);

    bool set = false, set_force = false, get = false, test = false, unset = false;
    option_arg file, key, value;
    int opt;
    while ((opt = getopt(argc, argv, "hsSgutf:k:v:")) != -1) {
        bool ok = true;
        switch (opt) {
        case 'h': usage(); break;
        case 's': set = true; break;
        case 'S': set_force = true; break;
        case 'g': get = true; break;
        case 't': test = true; break;
        case 'u': unset = true; break;
        case 'f':
            ok = take(file, "file name", kFileMax, "You can specify only on file name\n");
            break;
        case 'k':
            ok = take(key, "key", kKeyMax, "You can specify only one key at a time\n");
            break;
        case 'v':
            ok = take(value, "value", kValueMax, "You can only specify one value at a time\n");
            break;
        default: break;  // the option parser has reported it
        }
        if (!ok) return kFailed;
    }

    if (set && run_set("Set", key, value, file, 0) != 0) return kFailed;
    if (set_force && run_set("Setforce", key, value, file, 1) != 0) return kFailed;

    char buf[kValueBuf];
    if (get) {
        if (!key.given || !file.given) {
            usage();
        } else {
            if (get_tuple_prop(key.text.c_str(), buf, sizeof buf, file.text.c_str()) != TUPLE_OK)
                return kFailed;
            std::printf("Value of key %s is %s\n", key.text.c_str(), buf);
        }
    }
    if (test) {
        if (!key.given || !file.given) {
            usage();
        } else {
            std::printf("test=1, key %s file %s\n", key.text.c_str(), file.text.c_str());
            if (get_tuple_prop(key.text.c_str(), buf, sizeof buf, file.text.c_str()) != TUPLE_OK) {
                std::printf("Key not present\n");
                return kFailed;
            }
            std::printf("Key present\n");
        }
    }
    if (unset) {
        if (!key.given || !file.given) {
            usage();
        } else {
            std::printf("unset=1, key %s file %s\n", key.text.c_str(), file.text.c_str());
            if (unset_tuple_prop(key.text.c_str(), file.text.c_str()) != TUPLE_OK) {
                std::printf("Could not delete key %s\n", key.text.c_str());
                return kFailed;
            }
            std::printf("Key %s deleted\n", key.text.c_str());
        }
    }
    return 0;
}
