// Helpers for the test programs that run inside the test VM (static, no sanitizers): checks
// with a closing count, the kernel log read from /dev/kmsg, loading and unloading modules,
// device nodes from /proc/devices, and small file helpers.
#pragma once

#include <string>
#include <vector>

namespace vmcheck {

// Records one check; a failure prints where and what. Returns ok.
bool check(bool ok, const char *file, int line, const char *what, const std::string &detail = {});
#define VM_CHECK(cond, ...) ::vmcheck::check((cond), __FILE__, __LINE__, #cond, ##__VA_ARGS__)
// Prints "<name>: N passed, N failed" and gives the exit status (0 when nothing failed).
int finish(const char *name);

std::string errno_text(int err);

// The kernel log from the moment of construction (or of the last mark()).
class kmsg {
public:
    struct record {
        int level;
        std::string text;
    };
    kmsg();
    ~kmsg();
    kmsg(const kmsg &) = delete;
    kmsg &operator=(const kmsg &) = delete;
    void mark();                       // forget what came so far
    std::vector<record> since_mark();  // records after the mark (the mark stays)
    bool has(int level, const std::string &text);  // a record with exactly this level and text
    bool has_prefix(int level, const std::string &prefix);

private:
    int fd_;
    std::vector<record> seen_;  // read since the mark
};

// Modules live in /lib/kvx/<name>.ko. Both give 0 or the errno of the failure.
int load_module(const std::string &name, const std::string &params = {});
int unload_module(const std::string &name);
bool module_loaded(const std::string &name);

// The major number of a character device in /proc/devices, or -1.
int char_major(const std::string &name);
// Creates (or recreates) /dev/<name> for that major, minor 0; false when it is not registered.
bool make_char_node(const std::string &name);

bool exists(const std::string &path);
std::string read_text(const std::string &path);  // whole file, "" when it cannot be read
int write_text(const std::string &path, const std::string &text);  // 0 or errno
void sleep_ms(int ms);

}  // namespace vmcheck
