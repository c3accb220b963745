// nginx as the appliance's web server, started in the caller's sandbox from a generated
// configuration: one TLS listener (the test certificates of sim/drm_server/make_test_certs.py,
// whose server certificate names 127.0.0.1 to 127.0.0.10), Basic authentication for admin with
// password "secret", the tree <work>/root/zw_admin/{logs,cores}/ with directory indexes, and the
// management API servlet answering every document with one fixed answer that passes
// system-get-info (the system id given) and options-get httpd.autoindex.enable ("on").
// The access log (<work>/access.log) carries the connection number last on each line.
#pragma once

#include <string>

#include "tests/harness/kvx_testsupport.h"

namespace sim {

class appliance_nginx {
  public:
    ~appliance_nginx();
    // Starts nginx on address:port; false with the reason in error when it cannot.
    bool start(const std::string &address, int port, const std::string &system_id, std::string *error);
    void stop();
    // The directory of the appliance's logs ("<work>/root/zw_admin/logs") and the CA file.
    std::string logs() const { return work + "/root/zw_admin/logs"; }
    std::string ca() const { return work + "/certs/ca.pem"; }
    std::string work;

  private:
    kvx_test::process proc_;
};

}  // namespace sim
