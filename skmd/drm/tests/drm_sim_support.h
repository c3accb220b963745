// Peers for the engine's network tests: the simulated remote-support server (sim/drm_server), the
// test CA made at test time, and a scripted TCP peer for the faults no real server shows.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/kvx_testsupport.h"

namespace drm_sim {

inline std::string sim_script(const char *name) { return std::string(KVX_SOURCE_DIR) + "/sim/drm_server/" + name; }

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The test CA and certificates of make_test_certs.py, made once per test program run.
inline const std::string &cert_dir() {
    static const std::string dir = [] {
        std::string d = kvx_test::scratch_dir() + "/certs";
        kvx_test::run_result r = kvx_test::run({"/usr/bin/python3", sim_script("make_test_certs.py"), d}, {}, {},
                                               std::chrono::milliseconds(60000));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return d;
    }();
    return dir;
}

inline std::string cert(const std::string &name) { return cert_dir() + "/" + name; }

// One request the server received.
struct record {
    int seq = 0;
    int connection = 0;
    std::string method;
    std::string path;
    std::string version;
    std::string answer;  // "200", "500", "close", "silent", ...
    std::string body;
    std::string head;    // header lines
};

// What the server takes: messages only (checked, and a body that is no well-formed message fails
// the test), or any body.
enum class bodies { messages, raw };

// The simulated server, running for the life of the object.
class server {
public:
    // tls_name: "" for plain HTTP, else the certificate's base name ("server", "expired", ...).
    // extra: further options of drm_server.py (--answer-uploads, ...).
    explicit server(const std::string &tls_name = "", bodies taken = bodies::messages,
                    const std::vector<std::string> &extra = {}) {
        dir_ = kvx_test::scratch_dir() + "/drm_server";
        std::vector<std::string> argv = {"/usr/bin/python3", sim_script("drm_server.py"), "--dir", dir_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (taken == bodies::raw) argv.push_back("--raw");
        if (!tls_name.empty()) {
            argv.insert(argv.end(), {"--cert", cert(tls_name + ".pem"), "--key", cert(tls_name + ".key")});
            secure_ = true;
        }
        proc_ = kvx_test::spawn(argv, {}, dir_ + ".log", dir_ + ".log");
        EXPECT_GT(proc_.pid, 0);
        bool up = kvx_test::eventually([&] { return !read_file(dir_ + "/port").empty(); },
                                       std::chrono::milliseconds(20000));
        EXPECT_TRUE(up) << read_file(dir_ + ".log");
        port_ = std::atoi(read_file(dir_ + "/port").c_str());
    }
    ~server() {
        proc_.stop();
        EXPECT_EQ(malformed(), "") << "the engine sent bodies that are no well-formed message";
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    int port() const { return port_; }
    // The server's working directory (records/, uploads/, downloads/, tunnels/, script).
    const std::string &dir() const { return dir_; }
    // The server's URL for path, with host (127.0.0.1 unless given).
    std::string url(const std::string &path = "/eMessage", const std::string &host = "127.0.0.1") const {
        return std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }
    // Appends one planned answer (a JSON object, see drm_server.py).
    void plan(const std::string &json) const {
        std::ofstream out(dir_ + "/script", std::ios::app);
        out << json << "\n";
    }
    std::vector<record> records() const {
        std::vector<record> out;
        std::istringstream index(read_file(dir_ + "/records/index"));
        std::string line;
        while (std::getline(index, line)) {
            record r;
            std::istringstream f(line);
            std::string length;
            f >> r.seq >> r.connection >> r.method >> r.path >> r.version >> length >> r.answer;
            char base[16];
            snprintf(base, sizeof base, "%06d", r.seq);
            r.body = read_file(dir_ + "/records/" + base + ".body");
            r.head = read_file(dir_ + "/records/" + base + ".head");
            out.push_back(std::move(r));
        }
        return out;
    }
    // Waits until at least n requests have been answered.
    bool wait_records(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const {
        return kvx_test::eventually([&] { return records().size() >= n; }, timeout);
    }
    std::string log() const { return read_file(dir_ + ".log"); }
    // One line per request whose body was no well-formed message: sequence number and what is wrong.
    std::string malformed() const { return read_file(dir_ + "/records/malformed"); }

private:
    std::string dir_;
    kvx_test::process proc_;
    int port_ = 0;
    bool secure_ = false;
};

// A TCP peer on 127.0.0.1 that runs a script on each connection it accepts (in its own thread).
class tcp_peer {
public:
    explicit tcp_peer(std::function<void(int fd, int n)> script) : script_(std::move(script)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listen_fd_, 8), 0);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int n = 0;; ++n) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                script_(fd, n);
                close(fd);
            }
        });
    }
    ~tcp_peer() {
        shutdown(listen_fd_, SHUT_RDWR);
        close(listen_fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int, int)> script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Reads exactly n bytes (fewer when the peer closes).
inline std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[512];
    while (out.size() < n) {
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Reads up to the end of an HTTP head (and the body its Content-Length announces).
inline std::string read_request(int fd) {
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) in += c;
    size_t at = in.find("Content-Length: ");
    if (at != std::string::npos) in += read_n(fd, std::stoul(in.substr(at + 16)));
    return in;
}

inline void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace drm_sim
