// sim_queue_peer: one stand-in for the daemons skmd talks to over SysV queues; its role is its
// key. As diagfetchd (24) or hostexecd (25) it answers every request on its queue by the next line
// of its script (and with success once the script is used up); as vitald (28) it performs its
// script's lines in order: health checks, alerts and raw messages sent to skmd (key 26). In
// every role it journals each message it receives, one line each.
//
//   sim_queue_peer --key 24|25|28 --script FILE --journal FILE [--appliance DIR]
//
// Answer lines (24, 25), words in any order:
//   reply [for=N] [code=N|status=N] [text=T] [data=T] [count=N] [size=N] [late=MS] [never] [twice]
//         [pid=N] [sender=K] [task=N] [type=N] [oversized] [cut] [short=N] [nowrite]
// A line with for=N is taken only by a request of that type (24) or command (25); a request takes
// the first line not yet used that it may take.
//
// With --appliance DIR, diagfetchd serves the appliance's /etc/crash and /etc/log from DIR/etc/crash
// and DIR/etc/log: a file-size request answers the file's size (16 when it is missing), a
// file-data request writes the range into the named buffer file (board path) and answers its byte
// count (short=N writes only N bytes and still answers the count asked; nowrite writes nothing), a
// listing request writes the listing of the directories named in the names file into the
// destination file and answers its size, and a validation answers 36 (16 when the core is
// missing) unless its line says otherwise.
// Action lines (28):
//   health [seq=N] [kind=N] [sender=K]      a 559-byte health check with this peer's pid
//   alert status=N component=N code=N [text=T] [sender=K]   a 564-byte alert (data length 0)
//   raw len=N [type=N] [command=N] [sender=K]               any message of len bytes
//   sleep MS
// Texts hold no blanks; '_' in them stands for a blank.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_be.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

using words = std::map<std::string, std::string>;

words parse(const std::string &line, std::string &verb) {
    std::istringstream in(line);
    words w;
    in >> verb;
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        std::string value = eq == std::string::npos ? "1" : item.substr(eq + 1);
        for (char &c : value) {
            if (c == '_') c = ' ';
        }
        w[eq == std::string::npos ? item : item.substr(0, eq)] = value;
    }
    return w;
}

long num(const words &w, const char *key, long fallback) {
    const auto it = w.find(key);
    return it == w.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}

std::string text(const words &w, const char *key) {
    const auto it = w.find(key);
    return it == w.end() ? std::string() : it->second;
}

void put32(std::vector<unsigned char> &rec, size_t at, uint32_t v) {
    if (at + 4 <= rec.size()) reinterpret_cast<kvx_be<uint32_t> *>(rec.data() + at)->set(v);
}
void put64(std::vector<unsigned char> &rec, size_t at, uint64_t v) {
    if (at + 8 <= rec.size()) reinterpret_cast<kvx_be<uint64_t> *>(rec.data() + at)->set(v);
}
void put_text(std::vector<unsigned char> &rec, size_t at, size_t room, const std::string &t) {
    if (at >= rec.size()) return;
    const size_t n = std::min({t.size(), room - 1, rec.size() - at});
    std::memcpy(rec.data() + at, t.data(), n);
}
uint32_t get32(const std::vector<unsigned char> &rec, size_t at) {
    return at + 4 <= rec.size() ? static_cast<uint32_t>(*reinterpret_cast<const kvx_be<uint32_t> *>(rec.data() + at)) : 0;
}

// Sends a record (priority word first) of rec.size() bytes to key.
bool send(int key, std::vector<unsigned char> rec) {
    const int qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
    if (qid < 0 || rec.size() < 4) return false;
    std::vector<unsigned char> buf(sizeof(long) + rec.size() - 4);
    const long mtype = static_cast<long>(get32(rec, 0));
    std::memcpy(buf.data(), &mtype, sizeof mtype);
    std::memcpy(buf.data() + sizeof(long), rec.data() + 4, rec.size() - 4);
    return msgsnd(qid, buf.data(), rec.size() - 4, IPC_NOWAIT) == 0;
}

std::vector<unsigned char> header(size_t len, uint32_t type, int32_t pid, uint32_t sender) {
    std::vector<unsigned char> rec(len, 0);
    put32(rec, 0, 1);
    put32(rec, 4, type);
    put32(rec, 8, static_cast<uint32_t>(pid));
    put32(rec, 12, sender);
    put32(rec, 16, static_cast<uint32_t>(len >= 4 ? len - 4 : 0));
    return rec;
}

std::string g_appliance;  // --appliance DIR, or empty

// A text field of a request, at most room bytes.
std::string get_text(const std::vector<unsigned char> &rec, size_t at, size_t room) {
    if (at >= rec.size()) return {};
    const size_t n = std::min(room, rec.size() - at);
    const char *p = reinterpret_cast<const char *>(rec.data() + at);
    return std::string(p, strnlen(p, n));
}
uint64_t get64(const std::vector<unsigned char> &rec, size_t at) {
    return at + 8 <= rec.size() ? static_cast<uint64_t>(*reinterpret_cast<const kvx_be<uint64_t> *>(rec.data() + at)) : 0;
}

// The appliance file behind an appliance path, or "" when the path is not one it serves.
std::string appliance_file(const std::string &path) {
    if (g_appliance.empty() || path.find("..") != std::string::npos) return {};
    if (path.rfind("/etc/crash/", 0) != 0 && path.rfind("/etc/log/", 0) != 0) return {};
    return g_appliance + path;
}

long long file_size(const std::string &file) {
    struct stat st {};
    return !file.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// Writes bytes [offset, offset + length) of file into the board file destn, at most limit bytes
// of them: the bytes of the range (0 when the file is missing).
long write_range(const std::string &file, long long offset, long length, const std::string &destn, long limit) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> data;
    if (in) {
        in.seekg(offset);
        data.resize(static_cast<size_t>(std::max(0L, length)));
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    }
    if (limit >= 0) {
        std::ofstream out(kvx_board_path(destn), std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::min<std::streamsize>(static_cast<std::streamsize>(data.size()), limit));
    }
    return static_cast<long>(data.size());
}

// The listing of the directories named in the board file names, one block per directory, into
// the board file destn: its size.
long write_listing(const std::string &names, const std::string &destn) {
    std::ifstream in(kvx_board_path(names));
    std::ostringstream out;
    for (std::string dir; std::getline(in, dir);) {
        out << dir << ":\n";
        std::vector<std::string> entries;
        if (DIR *d = g_appliance.empty() || dir.find("..") != std::string::npos ? nullptr
                                                                                 : opendir((g_appliance + dir).c_str())) {
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(entries.begin(), entries.end());
        for (const auto &e : entries) out << file_size(g_appliance + dir + "/" + e) << " " << e << "\n";
    }
    const std::string text = out.str();
    std::ofstream f(kvx_board_path(destn), std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<long>(text.size());
}

// What the appliance says to a diagfetchd request: code, count or size into w's defaults.
void serve_appliance(const std::vector<unsigned char> &rq, words &w) {
    const uint32_t type = get32(rq, 28);
    const std::string path = get_text(rq, 164, 128);
    const std::string file = appliance_file(path);
    const long long size = file_size(file);
    auto set = [&w](const char *key, long long v) {
        if (w.count(key) == 0) w[key] = std::to_string(v);
    };
    switch (type) {
    case 1: {  // a range into a buffer file
        const long length = static_cast<long>(get32(rq, 304));
        const long limit = w.count("nowrite") != 0 ? -1 : num(w, "short", length);
        const long n = write_range(file, static_cast<long long>(get64(rq, 296)), length, get_text(rq, 308, 128), limit);
        set("count", w.count("short") != 0 ? length : n);
        if (size < 0) set("code", 16);
        break;
    }
    case 2: set("count", write_listing(get_text(rq, 164, 128), get_text(rq, 296, 128))); break;
    case 3:
        set("size", size);
        if (size < 0) set("code", 16);
        break;
    case 4: set("code", size < 0 ? 16 : 36); break;
    default: break;
    }
}

// The answer of diagfetchd (24) or hostexecd (25) to request rq by line w.
std::vector<unsigned char> answer(int key, const std::vector<unsigned char> &rq, const words &w) {
    const int32_t pid = static_cast<int32_t>(num(w, "pid", static_cast<long>(static_cast<int32_t>(get32(rq, 8)))));
    std::vector<unsigned char> rec;
    if (key == KVX_QKEY_DIAGFETCHD) {
        const uint32_t type = static_cast<uint32_t>(num(w, "type", get32(rq, 28)));
        const size_t len = type == 1 || type == 2 ? 168 : type == 3 ? 184 : 164;
        rec = header(len, KVX_MSG_TYPE_CD, pid, static_cast<uint32_t>(num(w, "sender", KVX_QKEY_DIAGFETCHD)));
        put32(rec, 20, 1);
        put32(rec, 24, static_cast<uint32_t>(num(w, "task", get32(rq, 24))));
        put32(rec, 28, type);
        put32(rec, 32, static_cast<uint32_t>(num(w, "code", 0)));
        put_text(rec, 36, 128, text(w, "text"));
        if (len == 168) put32(rec, 164, static_cast<uint32_t>(num(w, "count", static_cast<long>(get32(rq, 304)))));
        if (len == 184) put64(rec, 168, static_cast<uint64_t>(num(w, "size", 0)));
    } else {
        // hostexecd copies the requester's header back.
        const std::string data = text(w, "data");
        rec.assign(rq.begin(), rq.begin() + std::min<size_t>(rq.size(), 20));
        rec.resize(172 + data.size() + 4, 0);
        put32(rec, 8, static_cast<uint32_t>(pid));
        if (w.count("sender") != 0) put32(rec, 12, static_cast<uint32_t>(num(w, "sender", 0)));
        put32(rec, 16, static_cast<uint32_t>(rec.size() - 4));
        put32(rec, 20, static_cast<uint32_t>(num(w, "task", get32(rq, 20))));
        put32(rec, 24, static_cast<uint32_t>(num(w, "type", 2)));
        put32(rec, 28, get32(rq, 28));
        put32(rec, 32, static_cast<uint32_t>(num(w, "status", 0)));
        put32(rec, 36, static_cast<uint32_t>(data.size()));
        put_text(rec, 40, 128, text(w, "text"));
        put_text(rec, 172, data.size() + 1, data);
    }
    if (w.count("oversized") != 0) rec.resize(5000, 0);
    if (w.count("cut") != 0) rec.resize(30);
    put32(rec, 16, static_cast<uint32_t>(rec.size() - 4));
    return rec;
}

// The message of action line w, or none.
std::vector<unsigned char> action(const std::string &verb, const words &w) {
    const uint32_t sender = static_cast<uint32_t>(num(w, "sender", KVX_QKEY_VITALD));
    std::vector<unsigned char> rec;
    if (verb == "health") {
        rec = header(559, KVX_MSG_TYPE_SKM, getpid(), sender);
        put32(rec, 20, static_cast<uint32_t>(num(w, "seq", 1)));
        put32(rec, 24, static_cast<uint32_t>(num(w, "kind", 1)));
        put32(rec, 28, 1);
    } else if (verb == "alert") {
        rec = header(564, KVX_MSG_TYPE_SKM, getpid(), static_cast<uint32_t>(num(w, "sender", 0)));
        put32(rec, 24, 1);
        put32(rec, 28, 2);
        put32(rec, 32, static_cast<uint32_t>(num(w, "status", 2)));
        put32(rec, 36, 0);
        put_text(rec, 40, 512, text(w, "text"));
        rec[556] = static_cast<unsigned char>(num(w, "component", 2));
        put32(rec, 560, static_cast<uint32_t>(num(w, "code", 0)));
    } else if (verb == "raw") {
        const size_t len = static_cast<size_t>(std::max(4L, num(w, "len", 559)));
        rec = header(len, static_cast<uint32_t>(num(w, "type", KVX_MSG_TYPE_SKM)), getpid(), sender);
        put32(rec, 24, 1);
        put32(rec, 28, static_cast<uint32_t>(num(w, "command", 1)));
    }
    return rec;
}

}  // namespace

int main(int argc, char **argv) {
    int key = 0;
    std::string script_path, journal_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--key") key = std::atoi(argv[i + 1]);
        if (opt == "--script") script_path = argv[i + 1];
        if (opt == "--journal") journal_path = argv[i + 1];
        if (opt == "--appliance") g_appliance = argv[i + 1];
    }
    if ((key != KVX_QKEY_DIAGFETCHD && key != KVX_QKEY_HOSTEXECD && key != KVX_QKEY_VITALD) || journal_path.empty()) {
        std::fprintf(stderr, "usage: sim_queue_peer --key 24|25|28 --script FILE --journal FILE [--appliance DIR]\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);
    std::vector<std::string> lines;
    {
        std::ifstream in(script_path);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] != '#') lines.push_back(l);
        }
    }
    FILE *journal = std::fopen(journal_path.c_str(), "a");
    if (journal == nullptr) return 1;
    const int qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
    if (qid < 0) return 1;

    size_t next = 0;
    std::vector<bool> used(lines.size(), false);
    struct pending {
        long due_ms;
        std::vector<unsigned char> rec;
        int key;
    };
    std::vector<pending> later;
    auto now_ms = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    long sleep_until = 0;
    while (g_stop == 0) {
        // vitald's actions, in order.
        if (key == KVX_QKEY_VITALD && next < lines.size() && now_ms() >= sleep_until) {
            std::string verb;
            const words w = parse(lines[next++], verb);
            if (verb == "sleep") {
                sleep_until = now_ms() + num(w, "ms", std::atol(w.empty() ? "0" : w.begin()->first.c_str()));
            } else {
                const auto rec = action(verb, w);
                const bool ok = !rec.empty() && send(KVX_QKEY_SKMD, rec);
                std::fprintf(journal, "sent %s %zu %s\n", verb.c_str(), rec.size(), ok ? "ok" : "failed");
                std::fflush(journal);
            }
        }
        for (auto it = later.begin(); it != later.end();) {
            if (now_ms() >= it->due_ms) {
                send(it->key, it->rec);
                it = later.erase(it);
            } else {
                ++it;
            }
        }
        struct {
            long mtype;
            unsigned char text[8192];
        } m;
        const ssize_t n = msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::vector<unsigned char> rec(static_cast<size_t>(n) + 4);
        put32(rec, 0, static_cast<uint32_t>(m.mtype));
        std::memcpy(rec.data() + 4, m.text, static_cast<size_t>(n));
        std::string detail;
        if (key == KVX_QKEY_DIAGFETCHD && rec.size() >= 292) {
            detail = " path=" + get_text(rec, 164, 128);
            if (get32(rec, 28) == 1 && rec.size() >= 440) {
                detail += " offset=" + std::to_string(static_cast<long long>(get64(rec, 296))) +
                          " length=" + std::to_string(get32(rec, 304)) + " destn=" + get_text(rec, 308, 128) +
                          " limit=" + std::to_string(get32(rec, 436));
            } else if (get32(rec, 28) == 2 && rec.size() >= 428) {
                detail += " dirs=" + std::to_string(get32(rec, 292)) + " destn=" + get_text(rec, 296, 128) +
                          " limit=" + std::to_string(get32(rec, 424));
            }
        } else if (key == KVX_QKEY_HOSTEXECD && rec.size() > 172) {
            detail = " len=" + std::to_string(get32(rec, 36)) + " data=" + get_text(rec, 172, rec.size() - 172);
        }
        std::fprintf(journal, "recv %zu type=%u pid=%d sender=%u w20=%d w24=%d w28=%d w32=%d%s\n", rec.size(),
                     get32(rec, 4), static_cast<int32_t>(get32(rec, 8)), get32(rec, 12), static_cast<int32_t>(get32(rec, 20)),
                     static_cast<int32_t>(get32(rec, 24)), static_cast<int32_t>(get32(rec, 28)),
                     static_cast<int32_t>(get32(rec, 32)), detail.c_str());
        std::fflush(journal);
        if (key == KVX_QKEY_VITALD) continue;
        std::string verb = "reply";
        words w;
        // The first unused line this request may take.
        const long kind = static_cast<long>(get32(rec, 28));
        for (size_t i = 0; i < lines.size(); ++i) {
            if (used[i]) continue;
            std::string v;
            const words candidate = parse(lines[i], v);
            if (candidate.count("for") != 0 && num(candidate, "for", -1) != kind) continue;
            used[i] = true;
            w = candidate;
            verb = v;
            break;
        }
        if (w.count("never") != 0) continue;
        if (key == KVX_QKEY_DIAGFETCHD && !g_appliance.empty()) serve_appliance(rec, w);
        const int reply_key = static_cast<int>(get32(rec, 12));
        const auto out = answer(key, rec, w);
        const long late = num(w, "late", 0);
        const int copies = w.count("twice") != 0 ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (late > 0) {
                later.push_back({now_ms() + late, out, reply_key});
            } else {
                send(reply_key, out);
            }
        }
    }
    std::fclose(journal);
    return 0;
}
