// kvxprocfs in the test VM: the record files, whole-record transfers through the daemons' own
// helpers, what reloading and unloading do, and a failed start. init has loaded kvxprocfs.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "beats/safe_io.h"
#include "kernel/kvxprocfs_table.h"
#include "kernel/tests/vmcheck.h"

using namespace vmcheck;

namespace {

using row = kvxprocfs_record;
constexpr row records[] = {KVXPROCFS_RECORDS(KVXPROCFS_RECORD_ROW)};

std::string path(const char *leaf) { return std::string("/proc/kvx/") + leaf; }

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, no value repeats within 256
// bytes, so data shifted by a few bytes does not compare equal.
std::vector<unsigned char> pattern(size_t size, unsigned char seed) {
    std::vector<unsigned char> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

// The whole record, read from a fresh descriptor as the printer does.
std::vector<unsigned char> record(const row &r) {
    std::vector<unsigned char> out(r.size);
    const int fd = open(path(r.leaf).c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : safe_read(fd, out.data(), out.size());
    if (fd >= 0) close(fd);
    // A failed open or a short read comes back as an empty vector, which equals no pattern of the
    // record's size and which zeros() rejects.
    if (n != static_cast<ssize_t>(r.size)) out.clear();
    return out;
}

bool zeros(const std::vector<unsigned char> &bytes) {
    for (unsigned char b : bytes)
        if (b) return false;
    return !bytes.empty();
}

// The returned reference needs a row behind it, so an unknown leaf yields the first row; pass only
// leaves that are in the table.
const row &find(const char *leaf) {
    for (const auto &r : records)
        if (!std::strcmp(r.leaf, leaf)) return r;
    return records[0];
}

void files_and_sizes() {
    struct stat st;
    VM_CHECK(stat("/proc/kvx", &st) == 0 && S_ISDIR(st.st_mode));
    for (const auto &r : records) {
        const bool there = stat(path(r.leaf).c_str(), &st) == 0;
        // After a failed stat, st still holds the previous file's values, so the checks below
        // would judge the wrong file.
        if (!VM_CHECK(there, r.leaf)) continue;
        VM_CHECK((st.st_mode & 07777) == 0644, std::string(r.leaf) + ": root writes, all read");
        VM_CHECK(static_cast<size_t>(st.st_size) == r.size, r.leaf);
        VM_CHECK(zeros(record(r)), std::string(r.leaf) + ": zeros at load");
    }
    VM_CHECK(read_text("/sys/module/kvxprocfs/version") == "1.0\n");
}

void whole_record_reads() {
    const int fd = open("/proc/kvx/k2t", O_RDONLY);
    if (!VM_CHECK(fd >= 0)) return;
    unsigned char buf[4096];
    VM_CHECK(read(fd, buf, 16) == 16);
    VM_CHECK(read(fd, buf, 16) == 0, "then the end of the record");
    close(fd);
    // The first descriptor now stands at the end of the record; a new one starts at offset 0, so
    // what gets refused below is the size of the read.
    const int fresh = open("/proc/kvx/k2t", O_RDONLY);
    errno = 0;
    VM_CHECK(read(fresh, buf, sizeof buf) == -1 && errno == EINVAL, "4096 bytes: EINVAL");
    VM_CHECK(read(fresh, buf, 15) == -1 && errno == EINVAL, "15 bytes: EINVAL");
    close(fresh);
}

void whole_record_writes() {
    const row &t2k = find("t2k");
    const auto first = pattern(t2k.size, 1);
    const int fd = open("/proc/kvx/t2k", O_RDWR);
    if (!VM_CHECK(fd >= 0)) return;
    VM_CHECK(stats_record_rewrite(fd, first.data(), first.size()) == 48);
    VM_CHECK(record(t2k) == first);

    // Short and long writes fail and change nothing.
    const auto other = pattern(64, 9);
    // The 64-byte buffer keeps the 49-byte write inside valid memory, so only the count can be at
    // fault. Its seed differs from the record's, so bytes that landed would show.
    errno = 0;
    VM_CHECK(write(fd, other.data(), 47) == -1 && errno == EINVAL, "47 bytes: EINVAL");
    VM_CHECK(write(fd, other.data(), 49) == -1 && errno == EINVAL, "49 bytes: EINVAL");
    VM_CHECK(record(t2k) == first, "unchanged after refused writes");

    // A buffer whose second half cannot be read: EFAULT, and not even the first half lands.
    const long page = sysconf(_SC_PAGESIZE);
    auto *map = static_cast<unsigned char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (VM_CHECK(map != MAP_FAILED)) {
        mprotect(map + page, page, PROT_NONE);
        // The 48 bytes start 24 before the protected page: 24 readable, 24 not. The first
        // pattern's leading 24 bytes run from 1 to 162, so a copied 0xee would be noticed.
        unsigned char *straddling = map + page - 24;
        std::memset(straddling, 0xee, 24);
        errno = 0;
        VM_CHECK(write(fd, straddling, 48) == -1 && errno == EFAULT, errno_text(errno));
        munmap(map, 2 * page);
    }
    VM_CHECK(record(t2k) == first, "unchanged after a faulting write");

    // A writer that never seeks (the heartbeat daemons): the last write is the record.
    const auto second = pattern(t2k.size, 77);
    VM_CHECK(safe_write(fd, first.data(), first.size()) == 48);
    VM_CHECK(safe_write(fd, second.data(), second.size()) == 48);
    std::vector<unsigned char> back(t2k.size);
    // Checked before the read, which moves the offset itself. With the offset still 0, the read
    // below gets the whole record through the same descriptor, without a seek.
    VM_CHECK(lseek(fd, 0, SEEK_CUR) == 0, "writes leave the offset");
    VM_CHECK(safe_read(fd, back.data(), back.size()) == 48 && back == second);
    close(fd);

    // Every record keeps its own bytes.
    for (const auto &r : records) {
        const auto bytes = pattern(r.size, static_cast<unsigned char>(r.size));
        const int w = open(path(r.leaf).c_str(), O_WRONLY);
        VM_CHECK(w >= 0 && safe_write(w, bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(r.size), r.leaf);
        if (w >= 0) close(w);
    }
    // A second loop, run once all the writes are done: checking each record right after its own
    // write would miss a later write that spilled into it.
    for (const auto &r : records)
        VM_CHECK(record(r) == pattern(r.size, static_cast<unsigned char>(r.size)), r.leaf);
}

void reload_and_unload() {
    // A reader holding its file across the unload gets an error afterwards, not a crash.
    const int held = open("/proc/kvx/k2t", O_RDONLY);
    VM_CHECK(held >= 0);
    kmsg log;
    int err = unload_module("kvxprocfs");
    VM_CHECK(err == 0, "unload with a file open: " + errno_text(err));
    VM_CHECK(log.has(6, "KVX procfs files 1.0 removed"));
    VM_CHECK(!exists("/proc/kvx"), "nothing left under /proc");
    unsigned char buf[16];
    errno = 0;
    VM_CHECK(read(held, buf, sizeof buf) == -1, "read after unload fails: " + errno_text(errno));
    VM_CHECK(write(held, buf, sizeof buf) == -1);
    close(held);

    // Moves the log's starting point past the unload, so the next check looks at what the load
    // prints.
    log.mark();
    err = load_module("kvxprocfs");
    VM_CHECK(err == 0, errno_text(err));
    VM_CHECK(log.has(6, "KVX procfs files 1.0 initialized"));
    // whole_record_writes() left non-zero bytes in each record, so zeros here mean that a load
    // starts afresh and keeps nothing from the earlier one.
    for (const auto &r : records) VM_CHECK(zeros(record(r)), std::string(r.leaf) + " after reload");
}

void failed_start() {
    int err = unload_module("kvxprocfs");
    VM_CHECK(err == 0, errno_text(err));
    err = load_module("kvxprocfs", "fail_entry=5");
    VM_CHECK(err == ENOMEM, "entry 5 not created: " + errno_text(err));
    // Whatever was created before entry 5 has to be taken down again, the directory included. The
    // plain load further down then shows that no leftover name blocks a later start.
    VM_CHECK(!exists("/proc/kvx"), "a failed start leaves nothing");
    VM_CHECK(!module_loaded("kvxprocfs"));
    err = load_module("kvxprocfs");
    VM_CHECK(err == 0 && exists("/proc/kvx/rs_vitald"), "loads again: " + errno_text(err));
}

}  // namespace

// The order matters: the zeros-at-load check needs records nobody has written, and the reload
// check needs them filled. reload_and_unload() leaves the module loaded again, which
// failed_start() relies on for its opening unload.
int main() {
    files_and_sizes();
    whole_record_reads();
    whole_record_writes();
    reload_and_unload();
    failed_start();
    return finish("kvxprocfs");
}
