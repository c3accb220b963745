// Stand-in for the module's event-log daemon on queue key 7.
//
//   sim_evlogd [-r journal]
//
// Receives every message on key 7 and journals it:
//   msg <total length> <priority> <type> <count>
//   rec <60 bytes in hex>          one line per 60-byte record area the message carries
// then what it did with it: "stored <n>" (records added to the log), "clear" (count -1 empties
// the log) or "bad <reason>". After every change it rewrites the summary file
// /mnt/logs/sel/sel.inf under the lock /orvane/run/seli.lck, as the real daemon's clients expect:
// "<records in the log> <first id> <last id> <records ever stored> <clears>".
// Runs in the foreground until it is killed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"
#include "sim/journal/sim_journal.h"

namespace {

constexpr size_t kCapacity = 65536;

struct event_log {
    std::vector<sel_stored_record> records;
    unsigned next_id = 1;
    unsigned stored_total = 0;
    unsigned clears = 0;
};

void make_dirs(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Rewrites the summary whole (temporary file and rename) while holding its lock.
void write_summary(const event_log &log) {
    const std::string file = kvx_board_path(SEL_INFO_FILE);
    make_dirs(file);
    make_dirs(kvx_board_path(SEL_LOCK_INFO));
    const int lock = sel_lock(SEL_LOCK_INFO);
    if (lock < 0) {
        sim_journal("bad summary lock");
        return;
    }
    const std::string tmp = file + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "we");
    if (f != nullptr) {
        const unsigned first = log.records.empty() ? 0 : log.records.front().id.get();
        const unsigned last = log.records.empty() ? 0 : log.records.back().id.get();
        std::fprintf(f, "%d %d %d %d %d", static_cast<int>(log.records.size()),
                     static_cast<int>(first), static_cast<int>(last),
                     static_cast<int>(log.stored_total), static_cast<int>(log.clears));
        std::fflush(f);
        fsync(fileno(f));
        std::fclose(f);
        std::rename(tmp.c_str(), file.c_str());
    }
    sel_unlock(lock);
}

void handle(event_log &log, const unsigned char *msg, size_t total) {
    kvx_hdr h;
    std::memcpy(&h, msg, sizeof h);
    bei32 count_word;
    int32_t count = 0;
    if (total >= offsetof(sel_msg, records)) {
        std::memcpy(&count_word, msg + offsetof(sel_msg, count), sizeof count_word);
        count = count_word;
    }
    sim_journal("msg %zu %d %u %d", total, static_cast<int>(h.priority.get()),
                static_cast<unsigned>(h.type.get()), static_cast<int>(count));
    for (size_t at = offsetof(sel_msg, records); at + sizeof(sel_record) <= total;
         at += sizeof(sel_record)) {
        sim_journal("rec %s", sim_hex(msg + at, sizeof(sel_record)).c_str());
    }

    if (h.type.get() != KVX_MSG_TYPE_SEL) {
        sim_journal("bad type");
        return;
    }
    if (total < sizeof(sel_msg) || h.size.get() != total - 4) {
        sim_journal("bad length");
        return;
    }
    if (count == SEL_CLEAR_COUNT) {
        log.records.clear();
        ++log.clears;
        sim_journal("clear");
        write_summary(log);
        return;
    }
    if (count < 1 || total != offsetof(sel_msg, records) + sizeof(sel_record) * count) {
        sim_journal("bad count");
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        sel_stored_record s;
        s.id = log.next_id++;
        std::memcpy(&s.record, msg + offsetof(sel_msg, records) + sizeof(sel_record) * i,
                    sizeof s.record);
        log.records.push_back(s);
        ++log.stored_total;
    }
    sim_journal("stored %d", static_cast<int>(count));
    write_summary(log);
}

}  // namespace

int main(int argc, char **argv) {
    const char *journal = nullptr;
    for (int opt; (opt = getopt(argc, argv, "r:")) != -1;) {
        if (opt == 'r') {
            journal = optarg;
        } else {
            std::fprintf(stderr, "usage: %s [-r journal]\n", argv[0]);
            return 2;
        }
    }
    if (!sim_journal_open(journal)) {
        std::perror("sim_evlogd: journal");
        return 2;
    }
    kvx_openlog("sim_evlogd", KVX_LOG_OPTIONS, LOG_USER);
    const int qid = kvx_getqid(KVX_QKEY_EVLOGD, 0);
    if (qid < 0) return 2;

    event_log log;
    std::vector<unsigned char> buf(kCapacity + 4);
    for (;;) {
        kvx_hdr *h = reinterpret_cast<kvx_hdr *>(buf.data());
        h->size = static_cast<uint32_t>(kCapacity);
        const int n = kvx_readmsgq(qid, buf.data(), 0, MSG_NOERROR);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        handle(log, buf.data(), static_cast<size_t>(n) + 4);
    }
}
