#include "diagfetchd/cd_http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <cstdlib>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "diagfetchd/cd_xml.h"

long g_cd_retry_delay = CD_RETRY_DELAY;

namespace {

constexpr const char *kProbeDoc =
    "<?xml version='1.0'encoding='utf-8' ?><!DOCTYPE orvane SYSTEM 'file:/etc/orvane_tarmo.dtd'>"
    "<orvane version=\"1.4\"><system-get-version/></orvane>";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// path with a leading from replaced by to (other paths unchanged).
std::string map_prefix(std::string_view path, std::string_view from1, std::string_view to1,
                       std::string_view from2, std::string_view to2) {
    if (starts_with(path, from1)) return std::string(to1) + std::string(path.substr(from1.size()));
    if (starts_with(path, from2)) return std::string(to2) + std::string(path.substr(from2.size()));
    return std::string(path);
}

const char *host_in_use(const cd_ctrl_blk *cb) {
    return cb->config->using_cluster_host ? cb->config->cluster_host : cb->config->http_host;
}

std::string base_url(const cd_ctrl_blk *cb, const char *host) {
    return std::string(cb->scheme) + cd_url_host(host) + ":" + cb->config->port;
}

// Time-out of a transfer on a handle of its own, in milliseconds: 60 s, or what a health check
// has left.
long transfer_timeout_ms(const cd_ctrl_blk *cb) {
    const long left = cd_health_left_ms(cb);
    if (left >= 0) return left;
    return (cb->health_chk_running ? CD_HEALTH_TIMEOUT : CD_TRANSFER_TIMEOUT) * 1000;
}

// Milliseconds an address probe may take: the transfer time-out, within what the search has
// left (a probe outside a search gets a search's whole deadline). 0: no time left.
long probe_timeout_ms(const cd_ctrl_blk *cb) {
    const long transfer = transfer_timeout_ms(cb);
    const long long left =
        cb->probe_deadline_ms == 0 ? CD_PROBE_DEADLINE * 1000 : cb->probe_deadline_ms - kvx_mono_ms();
    if (left <= 0 || transfer <= 0) return 0;
    return left < transfer ? static_cast<long>(left) : transfer;
}

bool range_answer_ok(const cd_sink *s) {
    return s->status == 206 && s->got_first == s->range_first && s->got_last >= s->got_first &&
           s->got_last <= s->range_last;
}

// Empties the sink's file and puts its position at the start. false on failure (logged).
bool rewind_sink(cd_sink *out) {
    if (out == nullptr) return true;
    out->bytes = 0;
    out->stop_code = 0;
    out->checked = false;
    if (out->fd < 0) return true;
    if (ftruncate(out->fd, 0) != 0 || lseek(out->fd, 0, SEEK_SET) != 0) {
        kvx_log_errno(LOG_ERR, "run_curl_cmd method: error setting file position to start of the file");
        return false;
    }
    return true;
}

}  // namespace

bool cd_answer_is_final(CURLcode res, long status) {
    // A refusal of the request itself (every 4xx but a time-out, 408, and too many requests,
    // 429) and a server that does not implement what was asked (501, 505).
    if (res == CURLE_HTTP_RETURNED_ERROR)
        return (status >= 400 && status < 500 && status != 408 && status != 429) || status == 501 || status == 505;
    // A redirect loop, a URL that cannot be parsed.
    return res == CURLE_TOO_MANY_REDIRECTS || res == CURLE_URL_MALFORMAT;
}

namespace {

bool worth_failover(int code) {
    return code == CD_CANNOT_CONNECT || code == CD_NOTHING_RETURNED || code == CD_SEND_ERROR ||
           code == CD_RECV_ERROR || code == CD_HTTP_404;
}

// A temp file open for writing, removed on every path.
struct temp_output {
    std::string name;
    cd_sink sink;
    ~temp_output() {
        if (sink.fd >= 0) close(sink.fd);
    }
    bool open() {
        if (!cd_make_temp_file(name)) {
            kvx_log(LOG_ERR, "error generating the temp file name\n");
            return false;
        }
        sink.fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        return sink.fd >= 0;
    }
    void remove(const char *what) {
        if (sink.fd >= 0) close(sink.fd);
        sink.fd = -1;
        if (!name.empty() && unlink(name.c_str()) != 0)
            kvx_log_errno(LOG_ERR, "error unlinking the temp file %s generated for %s\n", name.c_str(), what);
        name.clear();
    }
};

struct curl_handle {
    CURL *h = curl_easy_init();
    ~curl_handle() {
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

}  // namespace

size_t cd_sink_write(char *data, size_t size, size_t n, void *p) {
    auto *sink = static_cast<cd_sink *>(p);
    const size_t len = size * n;
    if (sink == nullptr) return len;
    if (!sink->checked) {
        sink->checked = true;
        if (sink->need_partial && !range_answer_ok(sink)) {
            sink->stop_code = CD_NO_RANGE_SUPPORT;
            return 0;
        }
    }
    if (sink->limit >= 0 && sink->bytes + static_cast<long long>(len) > sink->limit) {
        sink->stop_code = sink->over_code;
        return 0;
    }
    if (sink->mem != nullptr && static_cast<size_t>(sink->bytes) < sink->mem_cap) {
        const size_t room = sink->mem_cap - static_cast<size_t>(sink->bytes);
        std::memcpy(sink->mem + sink->bytes, data, len < room ? len : room);
    }
    size_t done = 0;
    while (sink->fd >= 0 && done < len) {
        ssize_t w = write(sink->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // The destination cannot take the bytes (a full disk): fetching them again cannot
            // help, so the transfer ends at once instead of waiting out every attempt.
            if (w == 0) errno = ENOSPC;
            kvx_log_errno(LOG_ERR, "cannot write the answer into the destination file\n");
            sink->stop_code = CD_FILE_WRITE;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    sink->bytes += static_cast<long long>(len);
    return len;
}

size_t cd_sink_header(char *data, size_t size, size_t n, void *p) {
    auto *sink = static_cast<cd_sink *>(p);
    const size_t len = size * n;
    if (sink == nullptr) return len;
    const std::string_view line(data, len);
    if (starts_with(line, "HTTP/")) {
        // A new answer (after a redirect, or the next attempt): its own status and range.
        const size_t sp = line.find(' ');
        sink->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        sink->got_first = sink->got_last = -1;
        sink->checked = false;
        return len;
    }
    constexpr std::string_view kRange = "content-range:";
    if (line.size() > kRange.size() && strncasecmp(line.data(), kRange.data(), kRange.size()) == 0) {
        long long first = -1, last = -1;
        const std::string value(line.substr(kRange.size()));
        if (std::sscanf(value.c_str(), " bytes %lld-%lld", &first, &last) == 2) {
            sink->got_first = first;
            sink->got_last = last;
        }
    }
    return len;
}

void cd_attach_sink(CURL *h, cd_sink *sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, cd_sink_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, cd_sink_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, sink);
}

void cd_detach_sink(CURL *h) {
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void *>(nullptr));
    curl_easy_setopt(h, CURLOPT_RANGE, static_cast<const char *>(nullptr));
}

long cd_health_left_ms(const cd_ctrl_blk *cb) {
    if (!cb->health_chk_running || cb->health_deadline_ms == 0) return -1;
    const long long left = cb->health_deadline_ms - kvx_mono_ms();
    if (left <= 0) return 0;
    return left > CD_HEALTH_TIMEOUT * 1000 ? CD_HEALTH_TIMEOUT * 1000 : static_cast<long>(left);
}

std::string cd_url_host(const char *host) {
    if (std::strchr(host, ':') != nullptr && host[0] != '[') return std::string("[") + host + "]";
    return host;
}

int build_url(cd_ctrl_blk *cb, const char *text) {
    // A request path may still carry the line end of the line it came from: the URL ends before
    // the first newline.
    const std::string cut(text, std::strcspn(text, "\n"));
    const char *path = cut.c_str();
    std::string url;
    if (std::strcmp(path, CD_DORQ_SERVLET) == 0) {
        url = base_url(cb, host_in_use(cb)) + path;
    } else if (cb->qvi_in_use) {
        url = base_url(cb, host_in_use(cb)) + "/qvi/" + cb->node_name +
              map_prefix(path, "/logs/", "/etc/log/", "/cores/", "/etc/crash/");
    } else if (cb->config->using_cluster_host) {
        return CD_INVALID_STATE;
    } else {
        url = base_url(cb, host_in_use(cb)) + "/zw_admin" +
              map_prefix(path, "/etc/log/", "/logs/", "/etc/crash/", "/cores/");
    }
    if (url.size() >= sizeof cb->url) {
        CD_LOG_LIMITED(0, LOG_ERR, "request URL too long for %s", path);
        return CD_INVALID_PARAMS;
    }
    std::snprintf(cb->url, sizeof cb->url, "%s", url.c_str());
    return 0;
}

int run_curl_cmd(CURL *h, cd_ctrl_blk *cb, cd_sink *out) {
    CURLcode res = CURLE_OK;
    long status = 0;
    int attempts = 0;
    int cut_short = 0;  // answers whose body ended before its stated length
    for (int attempt = 0; attempt < CD_MAX_ATTEMPTS; ++attempt) {
        attempts = attempt + 1;
        if (const long left = cd_health_left_ms(cb); left >= 0) {
            // A health check answers within its 10 s: each transfer gets what is left.
            if (left == 0) {
                CD_LOG_LIMITED(0, LOG_ERR, "health check time used up before the transfer");
                return CD_TIMEOUT;
            }
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, left);
        }
        res = curl_easy_perform(h);
        status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (res == CURLE_OK && out != nullptr && out->need_partial && !out->checked && !range_answer_ok(out))
            out->stop_code = CD_NO_RANGE_SUPPORT;  // an answer without body bytes
        if (out != nullptr && out->stop_code != 0) {
            // The answer itself is wrong (no range, too long): asking again cannot help.
            CD_LOG_LIMITED(0, LOG_ERR, "curl request to tarmo refused: CD ret_code %d (%s), http_response_code %d\n",
                          out->stop_code, cd_ret_code_str(out->stop_code), static_cast<int>(status));
            return out->stop_code;
        }
        if (res == CURLE_OK) break;
        CD_LOG_LIMITED(0, LOG_ERR, "curl error: CURLcode %d, retry count %d\n", static_cast<int>(res), attempt);
        if (cb->health_chk_running) break;
        // Answers that cannot improve end the transfer at once: a request the server refuses
        // (refused credentials or rights, a file that is not there, a range past the file's end,
        // a method it does not allow), one it does not implement, a redirect loop, a URL that
        // cannot be parsed. Asking again a minute later would only hold every other request.
        if (cd_answer_is_final(res, status)) break;
        if (res == CURLE_PARTIAL_FILE) {
            // A body cut short of its stated length: a server that restarted mid-answer serves
            // the next one whole, a faulty one cuts it again, and then asking on cannot help.
            if (++cut_short >= CD_CUT_SHORT_MAX) {
                CD_LOG_LIMITED(0, LOG_ERR, "answer body cut short of its stated length %d times: not asked again\n",
                               cut_short);
                break;
            }
            CD_LOG_LIMITED(0, LOG_ERR, "answer body cut short of its stated length: asked once more after the pause\n");
        }
        if (attempt + 1 == CD_MAX_ATTEMPTS) break;
        if (g_cd_retry_delay > 0) kvx_sleep(static_cast<unsigned>(g_cd_retry_delay));
        if (!rewind_sink(out)) return CD_FILE_SEEK;
    }
    if (res == CURLE_OK) {
        g_cd_retry_delay = CD_RETRY_DELAY;
        return 0;
    }
    cd_count(g_cd_stats.transfers_failed);
    cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    CD_LOG_LIMITED(0, LOG_DEBUG, "run_curl_cmd method; retry exhausted...CURLcode is %d and http_response_code is %d\n",
                  static_cast<int>(res), static_cast<int>(status));
    if (!cb->health_chk_running && attempts == CD_MAX_ATTEMPTS &&
        (res == CURLE_COULDNT_CONNECT || res == CURLE_GOT_NOTHING || res == CURLE_SEND_ERROR ||
         res == CURLE_RECV_ERROR))
        g_cd_retry_delay = 0;
    const int code = map_curl_error(res, status);
    CD_LOG_LIMITED(0, LOG_ERR, "curl request to tarmo failed with CD ret_code %d (%s)\n", code, cd_ret_code_str(code));
    return code;
}

int cd_transfer(cd_ctrl_blk *cb, CURL *h, const char *path, cd_sink *out) {
    int rc = build_url(cb, path);
    if (rc != 0) return rc;
    curl_easy_setopt(h, CURLOPT_URL, cb->url);
    rc = run_curl_cmd(h, cb, out);
    if (!worth_failover(rc)) return rc;
    get_qvi_cluster_index(cb);
    if (!cb->qvi_in_use && !cb->config->using_cluster_host) return rc;
    if (switch_to_alternate_ip(cb) != 0) return rc;
    int again = build_url(cb, path);
    if (again != 0) return again;
    if (!rewind_sink(out)) return CD_FILE_SEEK;
    curl_easy_setopt(h, CURLOPT_URL, cb->url);
    return run_curl_cmd(h, cb, out);
}

cd_probe_scope::cd_probe_scope(cd_ctrl_blk *c) : cb(c), outermost(c->probe_deadline_ms == 0) {
    if (outermost) cb->probe_deadline_ms = kvx_mono_ms() + CD_PROBE_DEADLINE * 1000;
}

cd_probe_scope::~cd_probe_scope() {
    if (outermost) cb->probe_deadline_ms = 0;
}

namespace {

enum class probe_result { answered, silent, not_probed };

// One probe of addr within timeout milliseconds: answered (whatever the HTTP status), silent (no
// answer: refused, cut, or nothing within the time), or not made (no handle, temp file or URL).
probe_result probe_address(cd_ctrl_blk *cb, const char *addr, long timeout) {
    curl_handle c;
    if (c.h == nullptr) {
        kvx_log(LOG_ERR, "Failed to initialize curl descriptor");
        return probe_result::not_probed;
    }
    char userpwd[CD_USERPWD_MAX];
    if (!cd_compose_userpwd(cb, userpwd)) {
        explicit_bzero(userpwd, sizeof userpwd);
        kvx_log(LOG_ERR, "data truncated while storing http_userid_passwd");
        return probe_result::not_probed;
    }
    const std::string url = base_url(cb, addr) + CD_DORQ_SERVLET;
    if (url.size() >= CD_URL_MAX) {
        explicit_bzero(userpwd, sizeof userpwd);
        return probe_result::not_probed;
    }
    temp_output tmp;
    tmp.sink.limit = CD_XML_MAX;
    tmp.sink.over_code = CD_PELOXI_TOO_BIG;
    if (!tmp.open()) {
        explicit_bzero(userpwd, sizeof userpwd);
        if (!tmp.name.empty()) kvx_log(LOG_ERR, "File open error in get_mgmt_ip() method");
        tmp.remove("address probe");
        return probe_result::not_probed;
    }
    int rc = cd_set_common_options(cb, c.h, userpwd);
    explicit_bzero(userpwd, sizeof userpwd);
    rc |= curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    rc |= curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, kProbeDoc);
    rc |= curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, timeout);
    rc |= curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    rc |= curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, cd_sink_write);
    rc |= curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &tmp.sink);
    probe_result result = probe_result::not_probed;
    if (rc != 0) {
        kvx_log(LOG_ERR, "CheckIP() returned error while setting options: curl_code %d, cd_code %d", rc,
                map_curl_error(rc, 0));
    } else {
        CURLcode res = curl_easy_perform(c.h);
        if (res == CURLE_OK) {
            result = probe_result::answered;
        } else {
            result = probe_result::silent;
            long status = 0;
            curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
            CD_LOG_LIMITED(0, LOG_ERR, "CheckIP() returned error while testing the hostname %s: curl_code %d, cd_code %d",
                          addr, static_cast<int>(res), map_curl_error(res, status));
        }
    }
    tmp.remove("address probe");
    return result;
}

void log_no_time(const char *addr) {
    CD_LOG_LIMITED(0, LOG_ERR, "address probe of %s skipped: the search for a working address used its %ld s", addr,
                   CD_PROBE_DEADLINE);
}

// ---- addresses found silent ----

// Milliseconds addr is still skipped for (0: not skipped). A hold that reaches further than
// CD_SILENT_HOLD (a clock that went back) is no hold.
long long silent_left_ms(const cd_ctrl_blk *cb, const char *addr) {
    for (const cd_silent_addr &s : cb->silent_addrs) {
        if (s.addr != addr) continue;
        const long long left = s.until_ms - kvx_mono_ms();
        return left > 0 && left <= CD_SILENT_HOLD * 1000 ? left : 0;
    }
    return 0;
}

void forget_silent(cd_ctrl_blk *cb, const char *addr) {
    std::erase_if(cb->silent_addrs, [addr](const cd_silent_addr &s) { return s.addr == addr; });
}

void hold_silent(cd_ctrl_blk *cb, const char *addr) {
    forget_silent(cb, addr);
    cb->silent_addrs.push_back({addr, kvx_mono_ms() + CD_SILENT_HOLD * 1000});
}

// Drops the holds that ran out and those of addresses neither listed nor the cluster host, so the
// table never holds more than the list and the cluster host.
void prune_silent(cd_ctrl_blk *cb) {
    std::erase_if(cb->silent_addrs, [cb](const cd_silent_addr &s) {
        if (silent_left_ms(cb, s.addr.c_str()) == 0) return true;
        if (s.addr == cb->config->cluster_host) return false;
        for (const cd_node_ip &ip : cb->node_ips)
            if (s.addr == ip.addr) return false;
        return true;
    });
}

// One probe of a search or switch: a silent address is held, one that answers is released.
probe_result probe_in_search(cd_ctrl_blk *cb, const char *addr, long timeout) {
    const probe_result r = probe_address(cb, addr, timeout);
    if (r == probe_result::silent) hold_silent(cb, addr);
    if (r == probe_result::answered) forget_silent(cb, addr);
    return r;
}

// The time-out of the next probe of a search with `remaining` addresses left to probe (this one
// included): an equal share of the time left, at least CD_PROBE_SHARE_MIN_MS, at most the time
// left. 0: no time left.
long probe_share_ms(const cd_ctrl_blk *cb, size_t remaining) {
    const long left = probe_timeout_ms(cb);
    if (left == 0 || remaining <= 1) return left;
    const long share = left / static_cast<long>(remaining);
    if (share >= CD_PROBE_SHARE_MIN_MS) return share;
    return left < CD_PROBE_SHARE_MIN_MS ? left : CD_PROBE_SHARE_MIN_MS;
}

void use_current_node(cd_ctrl_blk *cb) {
    if (cb->current_node >= 0) {
        std::snprintf(cb->config->http_host, sizeof cb->config->http_host, "%s",
                      cb->node_ips[static_cast<size_t>(cb->current_node)].addr);
    }
}

}  // namespace

int CheckIP(cd_ctrl_blk *cb, const char *addr) {
    const long timeout = probe_timeout_ms(cb);
    if (timeout == 0) {
        log_no_time(addr);
        return 0;
    }
    return probe_address(cb, addr, timeout) == probe_result::answered ? 1 : 0;
}

int get_mgmt_ip(cd_ctrl_blk *cb) {
    if (!cb->clustered) return 0;
    const int n = static_cast<int>(cb->node_ips.size());
    if (cb->current_node >= n) cb->current_node = -1;
    prune_silent(cb);
    const auto addr_of = [cb](int i) { return cb->node_ips[static_cast<size_t>(i)].addr; };
    // The addresses to probe, in order: the current one, then the list from its head, or, after a
    // search that ran out of time, from the first address it did not reach, so that every address
    // is reached in turn. An address found silent lately is skipped: the others are still probed.
    std::vector<int> order;
    const int current = cb->current_node;
    if (current >= 0 && silent_left_ms(cb, addr_of(current)) == 0) order.push_back(current);
    const int from = cb->probe_from < n ? cb->probe_from : 0;
    for (int k = 0; k < n; ++k) {
        const int i = (from + k) % n;
        if (i != current && silent_left_ms(cb, addr_of(i)) == 0) order.push_back(i);
    }
    cd_probe_scope scope(cb);
    bool found = false;
    int resume = 0;
    for (size_t j = 0; j < order.size() && !found; ++j) {
        const int i = order[j];
        const long timeout = probe_share_ms(cb, order.size() - j);
        if (timeout == 0) {
            log_no_time(addr_of(i));
            resume = i;
            break;
        }
        if (probe_in_search(cb, addr_of(i), timeout) == probe_result::answered) {
            cb->current_node = i;
            found = true;
        } else if (i == current) {
            // A current address that stays silent is not probed first again; it stays the
            // address in use until another one answers.
            cb->current_node = -1;
        }
    }
    cb->probe_from = resume;
    if (order.empty() && n > 0)
        CD_LOG_LIMITED(0, LOG_DEBUG, "no working node management IP: every listed address was silent within the last %ld s",
                       CD_SILENT_HOLD);
    use_current_node(cb);
    if (!found) return 0;
    // A change of the working address is logged each time; the same one again is no change.
    if (cb->logged_node_ip != cb->config->http_host) {
        cb->logged_node_ip = cb->config->http_host;
        kvx_log(LOG_ERR, "Working node management IP is %s", cb->config->http_host);
    }
    return 1;
}

int switch_to_alternate_ip(cd_ctrl_blk *cb) {
    if (!cb->clustered) return CD_SWITCH_IP;
    cd_probe_scope scope(cb);
    if (cb->config->using_cluster_host) {
        if (get_mgmt_ip(cb) != 1) return CD_SWITCH_IP;
        cb->config->using_cluster_host = 0;
        return 0;
    }
    // A cluster host found silent lately is not waited on again: the failover answers at once.
    prune_silent(cb);
    const char *host = cb->config->cluster_host;
    if (const long long left = silent_left_ms(cb, host); left > 0) {
        CD_LOG_LIMITED(0, LOG_DEBUG, "cluster host %s silent within the last %ld s: not probed", host, CD_SILENT_HOLD);
        return CD_SWITCH_IP;
    }
    const long timeout = probe_timeout_ms(cb);
    if (timeout == 0) {
        log_no_time(host);
        return CD_SWITCH_IP;
    }
    if (probe_in_search(cb, host, timeout) != probe_result::answered) return CD_SWITCH_IP;
    cb->config->using_cluster_host = 1;
    return 0;
}

void get_qvi_cluster_index(cd_ctrl_blk *cb) {
    if (!cb->clustered) return;
    char userpwd[CD_USERPWD_MAX];
    if (!cd_compose_userpwd(cb, userpwd)) {
        explicit_bzero(userpwd, sizeof userpwd);
        kvx_log(LOG_ERR, "data truncated while storing http_userid_passwd");
        return;
    }
    curl_handle c;
    if (c.h == nullptr) {
        explicit_bzero(userpwd, sizeof userpwd);
        kvx_log(LOG_ERR, "Failed to initialize curl descriptor");
        return;
    }
    const std::string url = base_url(cb, host_in_use(cb)) + "/qvi/";
    if (url.size() >= CD_URL_MAX) {
        explicit_bzero(userpwd, sizeof userpwd);
        return;
    }
    temp_output tmp;
    tmp.sink.limit = CD_XML_MAX;
    tmp.sink.over_code = CD_PELOXI_TOO_BIG;
    if (!tmp.open()) {
        explicit_bzero(userpwd, sizeof userpwd);
        tmp.remove("qvi output");
        return;
    }
    struct option_row {
        const char *name;
        CURLcode rc;
    };
    const long timeout = transfer_timeout_ms(cb);
    const option_row rows[] = {
        {"CURLOPT_POST ", curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L)},
        {"CURLOPT_TIMEOUT", curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, timeout)},
        {"CURLOPT_CONNECTTIMEOUT", curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, timeout)},
        {"CURLOPT_FAILONERROR", curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L)},
        {"CURLOPT_USERPWD", static_cast<CURLcode>(cd_set_common_options(cb, c.h, userpwd))},
        {"CURLOPT_HEADER", curl_easy_setopt(c.h, CURLOPT_HEADER, 0L)},
        {"CURLOPT_URL", curl_easy_setopt(c.h, CURLOPT_URL, url.c_str())},
        {"CURLOPT_WRITEDATA", curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &tmp.sink)},
        {"CURLOPT_WRITEFUNCTION", curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, cd_sink_write)},
    };
    explicit_bzero(userpwd, sizeof userpwd);
    for (const option_row &r : rows) {
        if (r.rc != CURLE_OK)
            kvx_log(LOG_ERR, "Error while setting curl option %s: curl_code = %d, http_code = %d", r.name,
                    static_cast<int>(r.rc), 0);
    }
    if (run_curl_cmd(c.h, cb, &tmp.sink) != 0) {
        cb->qvi_in_use = 0;
    } else {
        cb->qvi_in_use = 1;
        if (cd_xml_parser_parse(tmp.name.c_str(), QVI_CLUSTER_INDEX, cb) != 0) {
            CD_LOG_LIMITED(0, LOG_DEBUG, "Parse of QVI response failed, disabling PFA");
            cb->qvi_in_use = 0;
        }
    }
    tmp.remove("qvi output");
}
