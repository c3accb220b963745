// Stores the four telnet keys of the remote support configuration (no program of the module
// writes them), the password encrypted and base64-encoded as the credential library stores it,
// and optionally the other keys hostexecd reads (test-only).
//
//   sim_telnet_keys [--host H] [--port P] [--user U] [--password PW] [--policy yes|no]
//                   [--cfg-id N] [--system-id ID] [--host-name NAME]
//
// Keys go to $KVX_ROOT/mnt/logs/etc/skm_conf, system_id and hostname to
// $KVX_ROOT/mnt/logs/etc/kvx_config_from_tarmo; files are created when missing. The password
// needs the board's environment tool ($KVX_ROOT/usr/local/bin/fw_printenv) for the key.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "qvcrypt/qvcrypt.h"

namespace {

int store(const char *key, const char *value, const std::string &file) {
    const int rc = set_tuple_prop(key, value, file.c_str(), 1);
    if (rc != 0) std::fprintf(stderr, "sim_telnet_keys: %s: %s\n", key, tuple_err_text(rc));
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string conf = kvx_board_path("/mnt/logs/etc/skm_conf");
    const std::string tarmo = kvx_board_path("/mnt/logs/etc/kvx_config_from_tarmo");
    int rc = 0;
    for (int i = 1; i + 1 < argc && rc == 0; i += 2) {
        const std::string opt = argv[i];
        const char *value = argv[i + 1];
        if (opt == "--host") {
            rc = store("skm_cfg_key_telnet_host", value, conf);
        } else if (opt == "--port") {
            rc = store("skm_cfg_key_telnet_port", value, conf);
        } else if (opt == "--user") {
            rc = store("skm_cfg_key_telnet_username", value, conf);
        } else if (opt == "--policy") {
            rc = store("skm_cfg_key_policy_enable", value, conf);
        } else if (opt == "--cfg-id") {
            rc = store("skm_cfg_key_cfg_id", value, conf);
        } else if (opt == "--system-id") {
            rc = store("system_id", value, tarmo);
        } else if (opt == "--host-name") {
            rc = store("hostname", value, tarmo);
        } else if (opt == "--password") {
            unsigned char block[QV_PASSWD_BLOCK] = {};
            unsigned char cipher[QV_PASSWD_BLOCK] = {};
            if (std::strlen(value) >= sizeof block) {
                std::fprintf(stderr, "sim_telnet_keys: password too long\n");
                return 1;
            }
            std::strcpy(reinterpret_cast<char *>(block), value);
            if (qv_encrypt(block, cipher, sizeof block) != 0) {
                std::fprintf(stderr, "sim_telnet_keys: cannot encrypt (no board key)\n");
                return 1;
            }
            rc = set_tuple_prop_base64("skm_cfg_key_telnet_password", cipher, sizeof cipher,
                                       conf.c_str(), 1);
        } else {
            std::fprintf(stderr, "sim_telnet_keys: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0) {
        std::fprintf(stderr, "sim_telnet_keys: every option takes a value\n");
        return 2;
    }
    return rc == 0 ? 0 : 1;
}
