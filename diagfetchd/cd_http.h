// Transfers to the appliance's web server: URLs, attempts and pauses, node-management address
// discovery and failover between the cluster address and a node's address.
#pragma once

#include <curl/curl.h>
#include <string>

#include "diagfetchd/cd_ctrl.h"

// Where a transfer's body goes: a file, rewound and emptied before every new attempt, or a small
// memory buffer; with neither the body is discarded. The sink also holds what the body must be:
// a byte limit, and for a range read the partial answer that covers the range asked for.
struct cd_sink {
    int fd = -1;
    unsigned char *mem = nullptr;  // first mem_cap bytes of the body go here
    size_t mem_cap = 0;
    long long bytes = 0;
    // More than limit bytes (-1: no limit) end the transfer at once with over_code.
    long long limit = -1;
    int over_code = 0;
    // A range read: the answer must be 206 with a Content-Range that starts at range_first and
    // ends no later than range_last, else the transfer ends at once with 5.
    bool need_partial = false;
    long long range_first = -1, range_last = -1;
    // What the writer decided: a code that ends the transfer without a further attempt (a wrong
    // answer, or a destination that cannot be written).
    int stop_code = 0;
    // From the headers of the answer now arriving.
    long status = 0;
    long long got_first = -1, got_last = -1;
    bool checked = false;
};
// libcurl writer and header reader of a cd_sink.
size_t cd_sink_write(char *data, size_t size, size_t n, void *sink);
size_t cd_sink_header(char *data, size_t size, size_t n, void *sink);
// Puts the sink's writer and header reader on h; cd_detach_sink takes them and any range off.
void cd_attach_sink(CURL *h, cd_sink *sink);
void cd_detach_sink(CURL *h);
// Milliseconds a health check has left (at most its 10 s), or -1 outside a health check (or
// one without a deadline).
long cd_health_left_ms(const cd_ctrl_blk *cb);

// Pause between attempts, in seconds: 60, or 0 after a transfer used all its attempts on an
// unreachable appliance, until a transfer succeeds again.
extern long g_cd_retry_delay;

int build_url(cd_ctrl_blk *cb, const char *path);
// A failed attempt whose answer cannot change by asking again (401, 403, 404, 416, a redirect
// loop, a malformed URL): no further attempt. (A body cut short is asked once more: run_curl_cmd.)
bool cd_answer_is_final(CURLcode res, long status);
int run_curl_cmd(CURL *h, cd_ctrl_blk *cb, cd_sink *out);
// build_url, the transfer with its attempts and, on a failure that points at the address, one
// switch of address and one repeat. The transfer's own settings are already on h.
int cd_transfer(cd_ctrl_blk *cb, CURL *h, const char *path, cd_sink *out);
int CheckIP(cd_ctrl_blk *cb, const char *addr);
// Every address probe made while one of these lives shares one deadline, CD_PROBE_DEADLINE
// seconds from the outermost one's start: silent addresses cannot hold the daemon longer.
struct cd_probe_scope {
    explicit cd_probe_scope(cd_ctrl_blk *cb);
    ~cd_probe_scope();
    cd_probe_scope(const cd_probe_scope &) = delete;
    cd_probe_scope &operator=(const cd_probe_scope &) = delete;
    cd_ctrl_blk *cb;
    bool outermost;
};
// The search for a working node address: the current one first, then the list; every probe gets
// its share of the deadline, and an address whose probe got no answer is skipped for
// CD_SILENT_HOLD seconds. 1 when one answered (it goes into the configuration's HTTP host).
int get_mgmt_ip(cd_ctrl_blk *cb);
// From the cluster host to a working node address, or from a node to the cluster host (skipped
// while it stands silent). 0 after a switch, else 49.
int switch_to_alternate_ip(cd_ctrl_blk *cb);
void get_qvi_cluster_index(cd_ctrl_blk *cb);
// "host" or "[host]" for an IPv6 address, as it goes into a URL.
std::string cd_url_host(const char *host);
