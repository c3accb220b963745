#include "sim/appliance/sim_pkftp_spool.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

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
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".job") == 0) names.push_back(n);
        }
        closedir(d);
    }
    if (names.empty()) return {};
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

void sim_pkftp_spool_poll(sim_pkftp_spool &s, sim_link &l) {
    if (s.dir.empty()) return;
    if (!s.job.empty()) {
        sim_pkftp_poll(s.engine, l);
        if (!sim_pkftp_done(s.engine)) return;
        const sim_pkftp_result &r = s.engine.result;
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
        s.engine = sim_pkftp{};
    }
    const std::string next = oldest_job(s.dir);
    if (next.empty()) return;
    const std::string job = next.substr(0, next.size() - 4);
    if (std::rename(next.c_str(), (job + ".run").c_str()) != 0) return;
    std::ifstream in(job + ".run");
    std::string line, why;
    std::getline(in, line);
    if (start_job(s, l, line, why)) {
        s.job = job;
    } else {
        std::remove((job + ".run").c_str());
        answer(job, "error " + why);
    }
}

bool sim_pkftp_spool_packet(sim_pkftp_spool &s, sim_link &l, const sim_packet &p) {
    if (s.dir.empty() || s.job.empty()) return false;
    return sim_pkftp_packet(s.engine, l, p);
}
