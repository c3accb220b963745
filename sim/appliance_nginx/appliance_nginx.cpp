/*
 * Builds a scratch directory and runs nginx in it as the appliance's web server. The order in
 * start matters: the configuration names the certificates, password file and directories made
 * before it, and success is reported only once the pid file exists. A failed step returns false
 * with a reason, and the destructor calls stop to end the child.
 */
#include "sim/appliance_nginx/appliance_nginx.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr const char *kNginx = "/usr/sbin/nginx";

// A missing file reads as an empty string, so start can join both logs into its error text
// whichever exist.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace

appliance_nginx::~appliance_nginx() { stop(); }

void appliance_nginx::stop() {
    if (proc_.pid > 0) proc_.stop(SIGTERM, 3000ms);
    // Makes a second stop harmless, such as the destructor's after an explicit call.
    proc_.pid = -1;
}

bool appliance_nginx::start(const std::string &address, int port, const std::string &system_id,
                            std::string *error) {
    if (access(kNginx, X_OK) != 0) {
        *error = "nginx is not installed";
        return false;
    }
    // logs() and ca() build their paths from work, so they are meaningful only after this point.
    work = kvx_test::scratch_dir();
    const std::string certs = work + "/certs";
    auto r = kvx_test::run({"/usr/bin/python3", KVX_SOURCE_DIR "/sim/drm_server/make_test_certs.py", certs});
    if (r.exit_code() != 0) {
        *error = "certificates: " + r.err;
        return false;
    }
    auto pw = kvx_test::run({"/usr/bin/openssl", "passwd", "-apr1", "secret"});
    // The output of openssl ends in a newline, which completes the single "admin:<hash>" line.
    if (pw.exit_code() != 0 || !write_file(work + "/htpasswd", "admin:" + pw.out)) {
        *error = "password file: " + pw.err;
        return false;
    }
    // mkdir makes one level at a time, so parents come first. An existing directory counts as a
    // failure too. nginx creates the body, proxy and similar directories itself, but needs their
    // parent /tmp.
    for (const char *d : {"/root", "/root/zw_admin", "/root/zw_admin/logs", "/root/zw_admin/cores", "/tmp"}) {
        if (mkdir((work + d).c_str(), 0755) != 0) {
            *error = std::string("cannot make ") + d;
            return false;
        }
    }
    // This text goes between single quotes in the configuration, where nginx also expands
    // variables, so system_id must hold no single quote or dollar sign.
    const std::string answer = "<?xml version=\"1.0\"?><orvane version=\"1.4\"><results status=\"passed\"><system-info>"
                               "<system-id>" + system_id + "</system-id></system-info><value>on</value></results></orvane>";
    // With daemon and master_process off, nginx stays the one process that was spawned, so stop
    // reaches the server itself. The temp paths keep its writes inside work.
    const std::string conf =
        "daemon off;\nmaster_process off;\npid " + work + "/nginx.pid;\nerror_log " + work + "/error.log;\n" +
        "events {}\nhttp {\n  log_format conn '$request $status $connection';\n" +
        "  access_log " + work + "/access.log conn;\n" +
        "  client_body_temp_path " + work + "/tmp/body;\n  proxy_temp_path " + work + "/tmp/proxy;\n" +
        "  fastcgi_temp_path " + work + "/tmp/fcgi;\n  uwsgi_temp_path " + work + "/tmp/uwsgi;\n" +
        "  scgi_temp_path " + work + "/tmp/scgi;\n" +
        "  server {\n    listen " + address + ":" + std::to_string(port) + " ssl;\n" +
        "    ssl_certificate " + certs + "/server.pem;\n    ssl_certificate_key " + certs + "/server.key;\n" +
        "    root " + work + "/root;\n" +
        "    auth_basic \"appliance\";\n    auth_basic_user_file " + work + "/htpasswd;\n" +
        "    location /zw_admin/ {\n      autoindex on;\n    }\n" +
        "    location = /servlets/orvane.servlets.admin.XMLrequest_tarmo {\n      default_type text/xml;\n" +
        "      return 200 '" + answer + "';\n    }\n  }\n}\n";
    if (!write_file(work + "/nginx.conf", conf)) {
        *error = "cannot write the configuration";
        return false;
    }
    // -e sets the error log before the configuration is read, so an early failure also lands in
    // the file quoted below.
    proc_ = kvx_test::spawn({kNginx, "-e", work + "/error.log", "-p", work, "-c", work + "/nginx.conf"}, {},
                            work + "/nginx.out", work + "/nginx.out");
    // nginx writes its pid file after opening its listening sockets, so clients can connect once
    // the file appears.
    if (proc_.pid <= 0 ||
        !kvx_test::eventually([&] { return access((work + "/nginx.pid").c_str(), F_OK) == 0; }, 10s)) {
        *error = "nginx did not start: " + read_file(work + "/error.log") + read_file(work + "/nginx.out");
        // After a timeout the child may still be running; proc_ keeps it, so stop or the
        // destructor ends it.
        return false;
    }
    return true;
}

}  // namespace sim
