/*
 * Runs file-transfer jobs from a spool directory, one at a time, inside a polled loop.
 * sim_pkftp_spool_poll claims a job by renaming it, and start_job parses its line and either
 * starts a push or pull on the engine or fills s.fw. Later polls carry the job on until its result
 * file is written. A firmware job has its own state machine in fw_poll, which uses the same engine
 * for the pushes and then sends commands whose answers come in through sim_pkftp_spool_packet. A
 * non-empty s.job marks the spool busy.
 */
#include "sim/appliance/sim_pkftp_spool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

constexpr int kFirmwareService = 21;
constexpr size_t kFwResponseSize = 108;
constexpr long long kFwAnswerWaitMs = 300000;  // an install may take minutes
constexpr const char *kFwTree = "/tmp/PKFTP/imgupd_qv/";

// Steady clock, so a change of the host's wall time cannot shorten or stretch a command's
// deadline.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes under a temporary name and then renames, so a reader waiting for the result file never
// finds it half written. The inner block closes the stream, which flushes it, before the rename.
void answer(const std::string &job, const std::string &text) {
    const std::string tmp = job + ".result.tmp";
    {
        std::ofstream out(tmp);
        out << text << "\n";
    }
    std::rename(tmp.c_str(), (job + ".result").c_str());
}

std::string oldest_job(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            // The length test drops a file named just ".job". Claimed jobs end in .run and so are
            // not picked again.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".job") == 0) names.push_back(n);
        }
        closedir(d);
    }
    if (names.empty()) return {};
    // Age is judged by name alone, compared byte by byte: 10.job runs before 9.job, while 09.job
    // runs before 10.job.
    return dir + "/" + *std::min_element(names.begin(), names.end());
}

// Starts the job whose text is line; false (with a reason) when it cannot be read.
bool start_job(sim_pkftp_spool &s, sim_link &l, const std::string &line, std::string &why) {
    std::istringstream in(line);
    std::string verb, a, b;
    if (!(in >> verb >> a >> b)) {
        why = "a job needs: push LOCAL DST | pull SRC LOCAL";
        return false;
    }
    // Name and integer pairs. Reading stops at the first pair that does not parse, and the pairs
    // before it still count.
    std::vector<std::pair<std::string, int>> opts;
    std::string key;
    int value = 0;
    while (in >> key >> value) opts.emplace_back(key, value);
    if (verb == "push") {
        sim_pkftp_push_opts o;
        std::ifstream f(a, std::ios::binary);
        if (!f) {
            why = "cannot read " + a;
            return false;
        }
        o.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        o.dst = b;
        // Pushes, pulls and firmware pushes draw from this one counter, which wraps from 65535 to
        // 0.
        o.sessId = s.next_sessId++;
        for (const auto &[k, v] : opts) {
            if (k == "version") o.version = v;
            else if (k == "lose") o.lose = v;
            else if (k == "swap") o.swap = v;
            else if (k == "silent") o.silent_after = v;
        }
        sim_pkftp_start_push(s.engine, l, o);
        return true;
    }
    if (verb == "fwupdate") {
        sim_fw_job fw;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(a, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // is_regular_file follows links, so the second test is what keeps links to files out.
            if (it->is_regular_file() && !it->is_symlink()) {
                fw.files.emplace_back(it->path().string(),
                                      kFwTree + std::filesystem::relative(it->path(), a).string());
            }
        }
        // A walk that broke off fails the job, so a partial package is not pushed. s.fw is still
        // untouched here.
        if (ec || fw.files.empty()) {
            why = "no package files under " + a;
            return false;
        }
        // Directory order is unspecified; sorting makes the push order repeatable.
        std::sort(fw.files.begin(), fw.files.end());
        std::istringstream list(b);
        for (std::string c; std::getline(list, c, ',');) {
            fw.commands.push_back(static_cast<uint32_t>(std::stoul(c)));
        }
        fw.active = true;
        // Nothing is sent yet: the caller sees the active flag and takes the first step through
        // fw_poll.
        s.fw = fw;
        return true;
    }
    if (verb == "pull") {
        sim_pkftp_pull_opts o;
        o.src = a;
        o.sessId = s.next_sessId++;
        for (const auto &[k, v] : opts) {
            if (k == "hold") o.hold_ack = v;
            else if (k == "silent") o.silent_after = v;
        }
        s.local_out = b;
        sim_pkftp_start_pull(s.engine, l, o);
        return true;
    }
    why = "unknown job " + verb;
    return false;
}

}  // namespace

namespace {

// Ends an update, good or failed. The .fw file is written before the result, so whoever waits for
// the result finds the answers gathered so far. s.job is cleared only after the last file name has
// been built from it.
void fw_finish(sim_pkftp_spool &s, const std::string &text) {
    {
        std::ofstream out(s.job + ".fw");
        out << s.fw.answers;
    }
    std::remove((s.job + ".run").c_str());
    answer(s.job, text);
    s.job.clear();
    s.fw = sim_fw_job{};
    s.engine = sim_pkftp{};
}

// One step of a firmware update: the pushes one after the other, then the commands.
void fw_poll(sim_pkftp_spool &s, sim_link &l) {
    sim_fw_job &fw = s.fw;
    if (s.engine.kind != sim_pkftp_kind::none) {
        sim_pkftp_poll(s.engine, l);
        if (!sim_pkftp_done(s.engine)) return;
        // Copied out because the reset on the next line wipes the result. The reset also lets
        // later calls skip this block once the last push is over.
        const sim_pkftp_outcome o = s.engine.result.outcome;
        s.engine = sim_pkftp{};
        if (o != sim_pkftp_outcome::ok) {
            // next_file moved on when the push started, so the failed file is the one before it.
            return fw_finish(s, std::string("failed push of ") + fw.files[fw.next_file - 1].second +
                                    ": " + sim_pkftp_outcome_name(o));
        }
    }
    if (fw.next_file < fw.files.size()) {
        const auto &[local, dst] = fw.files[fw.next_file++];
        sim_pkftp_push_opts o;
        std::ifstream f(local, std::ios::binary);
        o.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        o.dst = dst;
        o.sessId = s.next_sessId++;
        sim_pkftp_start_push(s.engine, l, o);
        return;
    }
    // Reached only when the pushes are over. While an answer is due nothing else is sent, and the
    // deadline starts anew with each command.
    if (fw.waiting) {
        if (now_ms() > fw.deadline_ms) fw_finish(s, "failed no answer to a command");
        return;
    }
    if (fw.next_command < fw.commands.size()) {
        // The command travels as four bytes in network order: 5 goes out as 00 00 00 05.
        const uint32_t word = htonl(fw.commands[fw.next_command++]);
        sim_send_full(l, kFirmwareService, reinterpret_cast<const unsigned char *>(&word), 4);
        fw.waiting = true;
        fw.deadline_ms = now_ms() + kFwAnswerWaitMs;
        return;
    }
    // For 12 files and 5 commands this gives "ok 12 5". A command's status is only recorded and
    // does not change this result.
    fw_finish(s, "ok " + std::to_string(fw.files.size()) + " " + std::to_string(fw.commands.size()));
}

// The module's answer to a firmware command.
bool fw_packet(sim_pkftp_spool &s, const sim_packet &p) {
    // The exact size makes the fixed offsets below valid: command at 0, status at 4, text from 6,
    // at most 100 bytes, so reading ends by byte 106 of 108.
    if (p.dest != kFirmwareService || !s.fw.waiting || p.payload.size() != kFwResponseSize) return false;
    uint32_t word;
    uint16_t status;
    std::memcpy(&word, p.payload.data(), 4);
    std::memcpy(&status, p.payload.data() + 4, 2);
    const char *text = reinterpret_cast<const char *>(p.payload.data() + 6);
    s.fw.answers += std::to_string(ntohl(word)) + " " + std::to_string(ntohs(status)) + " " +
                    std::string(text, strnlen(text, 100)) + "\n";
    // Lets the next poll send the next command or finish.
    s.fw.waiting = false;
    return true;
}

}  // namespace

void sim_pkftp_spool_poll(sim_pkftp_spool &s, sim_link &l) {
    if (s.dir.empty()) return;
    if (!s.job.empty() && s.fw.active) return fw_poll(s, l);
    if (!s.job.empty()) {
        sim_pkftp_poll(s.engine, l);
        if (!sim_pkftp_done(s.engine)) return;
        // r points into s.engine, so it must not be used after the engine is reset below.
        const sim_pkftp_result &r = s.engine.result;
        // For a push this is the size of the source file, even if the transfer failed.
        size_t bytes = s.engine.kind == sim_pkftp_kind::push ? s.engine.push.data.size()
                                                             : r.data.size();
        if (s.engine.kind == sim_pkftp_kind::pull && r.outcome == sim_pkftp_outcome::ok) {
            std::ofstream out(s.local_out, std::ios::binary);
            out.write(reinterpret_cast<const char *>(r.data.data()),
                      static_cast<std::streamsize>(r.data.size()));
        }
        char text[128];
        std::snprintf(text, sizeof text, "%s %zu %.3f", sim_pkftp_outcome_name(r.outcome), bytes,
                      r.seconds);
        std::remove((s.job + ".run").c_str());
        answer(s.job, text);
        s.job.clear();
        // Control falls through, so the next job can start in this same call.
        s.engine = sim_pkftp{};
    }
    const std::string next = oldest_job(s.dir);
    if (next.empty()) return;
    const std::string job = next.substr(0, next.size() - 4);
    // The rename is the claim; if it fails, the job file is left for a later poll.
    if (std::rename(next.c_str(), (job + ".run").c_str()) != 0) return;
    std::ifstream in(job + ".run");
    std::string line, why;
    std::getline(in, line);
    if (start_job(s, l, line, why)) {
        // Must be set before fw_poll, which may finish at once and builds its file names from
        // s.job.
        s.job = job;
        if (s.fw.active) fw_poll(s, l);
    } else {
        std::remove((job + ".run").c_str());
        answer(job, "error " + why);
    }
}

bool sim_pkftp_spool_packet(sim_pkftp_spool &s, sim_link &l, const sim_packet &p) {
    if (s.dir.empty() || s.job.empty()) return false;
    if (s.fw.active && fw_packet(s, p)) return true;
    if (s.engine.kind == sim_pkftp_kind::none) return false;
    return sim_pkftp_packet(s.engine, l, p);
}
