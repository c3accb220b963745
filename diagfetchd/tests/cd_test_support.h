// Test support for diagfetchd: the simulated appliance web server in the test's sandbox, the
// configuration files, a control block set up as the daemon sets it up, and a fake clock.
#pragma once

#include <string>
#include <vector>

#include "diagfetchd/cd_ctrl.h"
#include "tests/harness/kvx_testsupport.h"

namespace cd_test {

// One line of the server's request log.
struct web_request {
    std::string method, path, range, local, connection, answer, body;
};

class appliance_web {
  public:
    ~appliance_web();
    // Starts the server on the addresses (one port); with https, test certificates are made and
    // the CA that signed the server's is installed as the board's appliance CA file.
    void start(const std::vector<std::string> &addresses, bool https = false,
               const std::vector<std::string> &extra = {});
    // Replaces the script (the JSON members without "generation") and waits until applied.
    void script(const std::string &members);
    std::vector<web_request> requests() const;
    void clear_requests() const;
    // A file of the appliance's tree ("logs/messages").
    void put(const std::string &rel, const std::string &content) const;
    std::string work, certs;
    int port = 0;

  private:
    kvx_test::process proc_;
    int generation_ = 0;
};

// The configuration files for host:port (non-clustered, or clustered with host as the cluster
// host), policy and password as given; the password is stored encrypted, as skmcli stores it.
struct config {
    std::string host = "127.0.0.2";
    int port = 0;
    bool https = false;
    bool clustered = false;
    std::string policy = "yes";
    std::string user = "admin";
    std::string password = "secret";
    std::string cfg_id = "7";
};
void write_config(const config &c);

// A control block read from the configuration, with its transfer handle, as cd_init leaves it
// (without touching the queue). Freed by its destructor.
struct ctrl {
    ctrl();
    ~ctrl();
    cd_ctrl_blk cb;
    cd_config_params params{};
};

// The markup stand-in installed as the board's tool.
void install_unmarkup();
// A generated core file (sim/appliance_web/make_core.py with args) at the server's cores/name;
// the generator's expected verdict and number of word reads.
struct core_facts {
    int verdict = 0;
    int reads = 0;
    long long size = 0;
};
core_facts make_core(const appliance_web &web, const std::string &name, const std::vector<std::string> &args);
// A requester's file name ("/tmp/skmd/name"), its directory made on the board (0700, as skmd
// keeps it).
std::string skmd_file(const std::string &name);
// A chunk buffer as skmd makes it: a new file from skmd's template; its board name.
std::string skmd_buffer();
// A new empty listing file as skmd makes one for a listing request (its board name).
std::string skmd_listing_file();
// process_get_file_data_rqst with the reply's byte count in count.
int get_file_data(cd_ctrl_blk *cb, const cd_file_data_rqst &rq, int32_t *count);

// Sleeps of the fake clock: how many, and their seconds in all.
struct fake_sleeps {
    int count = 0;
    long long seconds = 0;
};
// Installs a clock whose sleeps return at once and are recorded; uninstalled by the guard.
struct fake_clock {
    fake_clock();
    ~fake_clock();
    fake_sleeps &sleeps;
};

}  // namespace cd_test
