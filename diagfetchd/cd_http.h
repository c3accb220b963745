// Transfers to the appliance's web server: URLs, attempts and pauses, node-management address
// discovery and failover between the cluster address and a node's address.
#pragma once

#include <curl/curl.h>
#include <string>

#include "diagfetchd/cd_ctrl.h"

// Where a transfer's body goes: a file, rewound and emptied before every new attempt. fd -1: the
// body is discarded unless the transfer set its own writer.
struct cd_sink {
    int fd = -1;
    long long bytes = 0;
};
// libcurl writer into a cd_sink.
size_t cd_sink_write(char *data, size_t size, size_t n, void *sink);

// Pause between attempts, in seconds: 60, or 0 after a transfer used all its attempts on an
// unreachable appliance, until a transfer succeeds again.
extern long g_cd_retry_delay;

int build_url(cd_ctrl_blk *cb, const char *path);
int run_curl_cmd(CURL *h, cd_ctrl_blk *cb, cd_sink *out);
// build_url, the transfer with its attempts and, on a failure that points at the address, one
// switch of address and one repeat. The transfer's own settings are already on h.
int cd_transfer(cd_ctrl_blk *cb, CURL *h, const char *path, cd_sink *out);
int CheckIP(cd_ctrl_blk *cb, const char *addr);
int get_mgmt_ip(cd_ctrl_blk *cb);
int switch_to_alternate_ip(cd_ctrl_blk *cb);
void get_qvi_cluster_index(cd_ctrl_blk *cb);
// "host" or "[host]" for an IPv6 address, as it goes into a URL.
std::string cd_url_host(const char *host);
