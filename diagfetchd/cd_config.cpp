// The configuration read from the tuple files, and the shared transfer handle.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_ctrl.h"
#include "qvcrypt/qvcrypt.h"

namespace {

int read_tuple(const char *key, char *buf, int len, const std::string &file) {
    return get_tuple_prop(key, buf, len, file.c_str());
}

// Makes codes fit for collecting with |. Codes -2 and -4 become 2 and 4 and combine to 6, whereas
// the negative values would combine to -2 and hide the second.
int as_code(int rc) { return rc < 0 ? -rc : rc; }

// The configured id: a positive decimal number other than INT_MAX; 0 for anything else.
uint32_t parse_cfg_id(const char *text) {
    // strtol sets errno only on failure, so an old value must be cleared first. The test of *end
    // rejects trailing characters: "12" gives 12, "12a" gives 0.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0 || v >= INT_MAX) return 0;
    return static_cast<uint32_t>(v);
}

}  // namespace

// Reads into the existing block, so it can run again to pick up changes. Failures are gathered in
// err and reading goes on, so one bad entry does not stop the later ones; config_error is set at
// the end. Run it before init_curl, which uses the user name, password and scheme found here.
void cd_read_config(cd_ctrl_blk *cb) {
    cd_config_params *cfg = cb->config;
    const std::string conf = kvx_board_path(CD_SKM_CONF);
    const std::string tarmo = kvx_board_path(CD_TARMO_CONF);
    int err = 0;
    cb->config_error = 0;

    // A new configuration id is logged each time it changes; the same one again is no change.
    const uint32_t before = cfg->cfg_id;
    char id[20] = {};
    // A missing or unusable id falls back to 0 and is logged, but does not count as a
    // configuration error.
    if (read_tuple("skm_cfg_key_cfg_id", id, sizeof id, conf) != 0) {
        cfg->cfg_id = 0;
        CD_LOG_LIMITED(0, LOG_ERR, "Error reading config id string from file. Using default config id 0");
    } else if (uint32_t v = parse_cfg_id(id); v != 0) {
        cfg->cfg_id = v;
        if (v != before) kvx_log(LOG_DEBUG, "CD loaded with config id %d", static_cast<int>(v));
    } else {
        cfg->cfg_id = 0;
        CD_LOG_LIMITED(0, LOG_ERR, "Error computing config id. Using default config id 0.");
    }

    char policy[10] = {};
    // When the read fails, the earlier policy setting stays in force. Only the first three
    // characters are compared, so anything that starts with "yes" enables it.
    if (int rc = read_tuple("skm_cfg_key_policy_enable", policy, sizeof policy, conf); rc != 0)
        err |= as_code(rc);
    else
        cfg->policy_enabled = std::strncmp(policy, "yes", 3) == 0 ? 1 : 0;

    // Six bytes hold "FALSE" and its terminator.
    char clustered[6] = {};
    int rc = read_tuple("IS_CLUSTERED_PELOX", clustered, sizeof clustered, tarmo);
    if (rc == 0 && std::strcmp(clustered, "TRUE") == 0) {
        // Cleared before reading, so a failed read cannot leave the previous host name in use.
        std::memset(cfg->cluster_host, 0, sizeof cfg->cluster_host);
        err |= as_code(read_tuple("skm_cfg_key_http_host_cluster", cfg->cluster_host,
                                  sizeof cfg->cluster_host, conf));
        cfg->using_cluster_host = 1;
        cb->qvi_in_use = 1;
        cb->clustered = 1;
    } else if ((rc == 0 && std::strcmp(clustered, "FALSE") == 0) || rc == TUPLE_ERR_NOKEY ||
               rc == TUPLE_ERR_NOFILE) {
        std::memset(cfg->http_host, 0, sizeof cfg->http_host);
        err |= as_code(read_tuple("skm_cfg_key_http_host", cfg->http_host, sizeof cfg->http_host, conf));
        cfg->using_cluster_host = 0;
        cb->qvi_in_use = 0;
        cb->clustered = 0;
    } else {
        err |= as_code(rc);
    }

    err |= as_code(read_tuple("skm_cfg_key_http_port", cfg->port, sizeof cfg->port, conf));
    err |= as_code(read_tuple("skm_cfg_key_http_username", cfg->username, sizeof cfg->username, conf));
    err |= as_code(get_tuple_passwd("skm_cfg_key_http_password", cfg->password, sizeof cfg->password,
                                    conf.c_str()));

    char ssl[10] = {};
    if (int r = read_tuple("skm_cfg_key_http_ssl", ssl, sizeof ssl, conf); r != 0)
        err |= as_code(r);
    else
        std::snprintf(cb->scheme, sizeof cb->scheme, "%s",
                      std::strncmp(ssl, "yes", 3) == 0 ? "https://" : "http://");

    err |= as_code(read_tuple("HOSTNAME", cb->node_name, sizeof cb->node_name, tarmo));

    if (err != 0) {
        cb->config_error = 1;
        CD_LOG_LIMITED(0, LOG_ERR, "CD config read error %d", err);
    }
}

// out must hold CD_USERPWD_MAX bytes. snprintf returns the length it needed without the
// terminator, so a result equal to CD_USERPWD_MAX already means one character was cut.
bool cd_compose_userpwd(const cd_ctrl_blk *cb, char *out) {
    int n = std::snprintf(out, CD_USERPWD_MAX, "%s:%s", cb->config->username, cb->config->password);
    return n >= 0 && n < CD_USERPWD_MAX;
}

// The result is the OR of several curl codes: nonzero says that something failed, not which
// option. The redirect rule is taken from cb->scheme at this moment, so a handle has to be set up
// again after the scheme changes.
int cd_set_common_options(const cd_ctrl_blk *cb, CURL *h, const char *userpwd) {
    int rc = 0;
    // Keeps curl from using signals for its time-outs.
    rc |= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    rc |= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https appliance is never followed to plain http.
    rc |= curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                           std::strcmp(cb->scheme, "https://") == 0 ? "https" : "http,https");
    // Redirects are followed a few hops at most.
    rc |= curl_easy_setopt(h, CURLOPT_MAXREDIRS, CD_MAX_REDIRECTS);
    rc |= curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    rc |= curl_easy_setopt(h, CURLOPT_CAINFO, kvx_board_path(CD_CA_FILE).c_str());
    // Turns off curl's built-in certificate directory, which leaves the file above as the source
    // of trusted authorities.
    rc |= curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    rc |= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    rc |= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    rc |= curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // curl copies the string, which lets init_curl wipe its buffer right after this call.
    rc |= curl_easy_setopt(h, CURLOPT_USERPWD, userpwd);
    return rc;
}

// Replaces the shared handle, so a pointer to the old one is invalid afterwards. Problems are
// reported through transfer_error, which is reset here first; cb->curl is null if no handle could
// be made.
void init_curl(cd_ctrl_blk *cb) {
    cb->transfer_error = 0;
    char userpwd[CD_USERPWD_MAX];
    if (!cd_compose_userpwd(cb, userpwd)) {
        cb->transfer_error = 1;
        CD_LOG_LIMITED(0, LOG_ERR, "data truncated while storing http_userid_passwd in init_curl method");
    }
    if (cb->curl != nullptr) curl_easy_cleanup(cb->curl);
    cb->curl = curl_easy_init();
    if (cb->curl == nullptr) {
        cb->transfer_error = 1;
        CD_LOG_LIMITED(0, LOG_ERR, "curl_easy_init() error in init_curl method");
        explicit_bzero(userpwd, sizeof userpwd);
        return;
    }
    CURL *h = cb->curl;
    int rc = 0;
    rc |= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    rc |= curl_easy_setopt(h, CURLOPT_TIMEOUT, CD_TRANSFER_TIMEOUT);
    rc |= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CD_TRANSFER_TIMEOUT);
    // Makes statuses of 400 and above fail the transfer, which is how they reach the status switch
    // in map_curl_error.
    rc |= curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    rc |= cd_set_common_options(cb, h, userpwd);
    // Wiped on both ways out; explicit_bzero is not optimized away as a plain memset of a dying
    // buffer may be.
    explicit_bzero(userpwd, sizeof userpwd);
    if (rc != 0) {
        cb->transfer_error = 1;
        CD_LOG_LIMITED(0, LOG_ERR, "error - %d setting curl options in init_curl method", rc);
    }
}

// Sets the limit for connecting and for the whole transfer alike. Does nothing without a handle; a
// failure raises transfer_error, but success does not clear it.
void set_curl_timeout(cd_ctrl_blk *cb, long seconds) {
    if (cb->curl == nullptr) return;
    int rc = curl_easy_setopt(cb->curl, CURLOPT_TIMEOUT, seconds);
    rc |= curl_easy_setopt(cb->curl, CURLOPT_CONNECTTIMEOUT, seconds);
    if (rc != 0) {
        cb->transfer_error = 1;
        kvx_log(LOG_ERR, "error - %d setting curl options in set_curl_timeout method", rc);
    }
}
