// The HTTP user agent over libcurl's multi interface.
//
// Every request becomes one transfer (an easy handle) in the agent's multi handle. Connections
// stay in the multi handle's cache between requests, so a persistent server is reached over the
// same connection again; a request that is not persistent closes its connection when it ends.
// Host names and TLS sessions are shared between the transfers through a share handle.
//
// TLS: an https URL needs a crypto level above 0 and the TLS client context of ae_web_set_ssl,
// else the request fails with 17 without connecting (an https address is never tried in plain
// HTTP). Connections negotiate TLS 1.2 or later with the level's cipher list; with the validation
// flag set, the server's certificate is checked against the trust anchors of the client context
// (the CA file and the library's default paths) and its host name by the library (subject
// alternative name, then common name).
//
// Proxies: the HTTP proxy record and the SOCKS record apply to every request. With both, the
// SOCKS proxy carries the connection to the HTTP proxy. SOCKS is spoken as version 5 (user name
// and password when a user is set); a proxy that answers version 5 with another version is spoken
// to as version 4a from then on (the user as its user id). HTTP proxies and servers are logged
// in to with Basic, Digest or NTLM, whichever they offer.
#include "skmd/drm/ae_web_agent.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_web.h"
#include "skmd/drm/ae_web_curl.h"

ae_web_request::~ae_web_request() {
    if (agent != nullptr) agent->ops->cancel(agent, this);
}

void ae_web_user_agent_destroy(ae_web_user_agent *agent) {
    if (agent != nullptr) agent->ops->destroy(agent);
}

int32_t ae_web_user_agent_submit(ae_web_user_agent *agent, ae_web_request *const *requests, size_t count) {
    return agent->ops->submit(agent, requests, count);
}

int32_t ae_web_user_agent_run(ae_web_user_agent *agent, const ae_time_value *timeout) {
    return agent->ops->run(agent, timeout);
}

bool ae_web_user_agent_busy(const ae_web_user_agent *agent) { return agent->ops->busy(agent); }

namespace {

// Connections a finished transfer may leave open in the cache.
constexpr long max_cached_connections = 8;

constexpr long spoken_auth = CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM;

struct curl_agent;

// One submission of a request.
struct curl_transfer {
    ae_web_request *request = nullptr;
    curl_agent *agent = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    bool in_multi = false;
    bool socks4 = false;       // this attempt speaks SOCKS 4a
    bool told_head = false;    // on_response has been called
    bool refused = false;      // on_entity stopped the body
    int32_t setup_failure = 0;  // a request that could not start: reported in the next round
    std::string proxy;          // proxy URLs as given to libcurl (they may hold the SOCKS login)
    std::string pre_proxy;
};

struct curl_agent : ae_web_user_agent {
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    std::vector<curl_transfer *> transfers;  // every submitted request not yet ended
    bool socks4 = false;  // the SOCKS proxy answered version 5 with another version
    std::vector<ae_web_connection *> connections;  // plain TCP connections; closed ones until purged
};

void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

void free_transfer(curl_transfer *t) {
    if (t->easy != nullptr) {
        if (t->in_multi) curl_multi_remove_handle(t->agent->multi, t->easy);
        curl_easy_cleanup(t->easy);
    }
    curl_slist_free_all(t->headers);
    wipe(t->proxy);
    wipe(t->pre_proxy);
    delete t;
}

// Detaches the transfer from its request and the agent's list, then frees it.
void end_transfer(curl_transfer *t) {
    auto &list = t->agent->transfers;
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
    if (t->request != nullptr) {
        t->request->agent = nullptr;
        t->request->transfer = nullptr;
    }
    free_transfer(t);
}

// ---------------------------------------------------------------- libcurl callbacks

void tell_head(curl_transfer *t) {
    if (t->told_head) return;
    t->told_head = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->request->status = static_cast<int32_t>(status);
    ae_web_request *r = t->request;
    r->response_header.clear();
    r->has_response_header = 0;
    curl_header *h = nullptr;
    if (r->response_header_name != nullptr &&
        curl_easy_header(t->easy, r->response_header_name, 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr) {
        r->response_header = h->value;
        r->has_response_header = 1;
    }
    if (t->request->handler->on_response != nullptr) t->request->handler->on_response(t->request, t->request->status);
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<curl_transfer *>(user);
    size_t length = size * count;
    tell_head(t);
    const ae_web_request_handler *h = t->request->handler;
    if (h->on_entity != nullptr && !h->on_entity(t->request, data, length)) {
        t->refused = true;
        return 0;
    }
    return length;
}

// Sockets are not handed on to programs the application runs.
int on_socket(void *, curl_socket_t fd, curlsocktype) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// Every TLS connection: TLS 1.2 or later, the level's ciphers and the trust anchors of the
// engine's TLS client context.
CURLcode on_ssl_context(CURL *, void *ssl_ctx, void *) {
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    const ae_web_ssl_settings &ssl = ae_web_state().ssl;
    if (ssl.ssl_context == nullptr) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
    if (const char *ciphers = ae_web_cipher_list(ssl.crypto_level))
        if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) return CURLE_SSL_CIPHER;
    X509_STORE *store = SSL_CTX_get_cert_store(ssl.ssl_context);
    if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(ctx, store);
    return CURLE_OK;
}

// ---------------------------------------------------------------- setting a transfer up

bool starts_with(const std::string &url, const char *scheme) {
    size_t n = strlen(scheme);
    return url.size() >= n && strncasecmp(url.c_str(), scheme, n) == 0;
}

std::string host_port(const ae_web_proxy &p) {
    std::string host = p.host.get();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(p.port);
}

// "socks5h://" or "socks4a://", the login when wanted (escaped), host and port.
bool socks_url(CURL *easy, const ae_web_proxy &p, bool socks4, bool with_login, std::string &out) {
    out = socks4 ? "socks4a://" : "socks5h://";
    if (with_login && p.user) {
        char *user = curl_easy_escape(easy, p.user.get(), 0);
        char *password = p.password ? curl_easy_escape(easy, p.password.get(), 0) : nullptr;
        bool ok = user != nullptr && (!p.password || password != nullptr);
        if (ok) {
            out += user;
            if (password != nullptr && !socks4) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        if (password != nullptr) explicit_bzero(password, strlen(password));
        curl_free(user);
        curl_free(password);
        if (!ok) return false;
    }
    out += host_port(p);
    return true;
}

// Sets up the proxies of a transfer; false when memory runs out.
bool set_proxies(curl_transfer *t) {
    const ae_web_settings &web = ae_web_state();
    const ae_web_proxy &http = web.http_proxy;
    const ae_web_proxy &socks = web.socks_proxy;
    CURL *e = t->easy;
    if (http.type != 0 && http.host) {
        t->proxy = "http://" + host_port(http);
        curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, spoken_auth);
        if (http.user) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, http.user.get());
        if (http.password) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, http.password.get());
        if (socks.type != 0 && socks.host) {
            // The SOCKS login can only travel in the pre-proxy's URL.
            if (!socks_url(e, socks, t->socks4, true, t->pre_proxy)) return false;
            curl_easy_setopt(e, CURLOPT_PRE_PROXY, t->pre_proxy.c_str());
        }
    } else if (socks.type != 0 && socks.host) {
        if (!socks_url(e, socks, t->socks4, false, t->proxy)) return false;
        curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
        if (socks.user) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, socks.user.get());
        if (socks.password) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, socks.password.get());
    } else {
        // No proxy record: no proxy at all, whatever the environment says.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    return true;
}

long to_ms(ae_time_value t) {
    t = ae_time_normalize(t);
    if (t.sec < 0) return 0;
    if (t.sec > LONG_MAX / 1000 - 1) return LONG_MAX;
    return static_cast<long>(t.sec * 1000 + (t.usec + 999) / 1000);
}

// Makes the transfer's easy handle; 0 or the result the request fails with.
int32_t set_up(curl_transfer *t) {
    ae_web_request *r = t->request;
    const ae_web_ssl_settings &ssl = ae_web_state().ssl;
    bool secure = starts_with(r->url, "https://");
    if (!secure && !starts_with(r->url, "http://")) return AE_BAD_URL;
    if (secure && (ssl.crypto_level == AE_WEB_CRYPTO_NONE || ssl.ssl_context == nullptr))
        return AE_SSL_GENERAL_ERROR;

    t->easy = curl_easy_init();
    if (t->easy == nullptr) return AE_NO_MEMORY;
    CURL *e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_SHARE, t->agent->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    if (curl_easy_setopt(e, CURLOPT_URL, r->url.c_str()) != CURLE_OK) return AE_BAD_URL;
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, spoken_auth);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, r->http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, r->persistent ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    long timeout = to_ms(r->timeout);
    if (timeout > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    }

    if (strcmp(r->method, "GET") == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body != nullptr ? r->body : "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body_length));
        // The body goes out at once, as raw bytes.
        for (const char *h : {"Content-Type: application/octet-stream", "Expect:"}) {
            curl_slist *more = curl_slist_append(t->headers, h);
            if (more == nullptr) return AE_NO_MEMORY;
            t->headers = more;
        }
        if (!r->header.empty()) {
            curl_slist *more = curl_slist_append(t->headers, r->header.c_str());
            if (more == nullptr) return AE_NO_MEMORY;
            t->headers = more;
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    }

    if (secure) {
        curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        // The trust anchors are the client context's, given anew to every connection; libcurl must
        // not hand a connection a store it kept from an earlier one.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        long verify = ssl.validate_server_cert > 0 ? 1L : 0L;
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify * 2);
    }
    t->socks4 = t->agent->socks4;
    if (!set_proxies(t)) return AE_NO_MEMORY;
    if (curl_multi_add_handle(t->agent->multi, e) != CURLM_OK) return AE_INTERNAL_ERROR;
    t->in_multi = true;
    return AE_SUCCESS;
}

// Starts the transfer again from scratch (after the SOCKS version changed).
int32_t restart(curl_transfer *t) {
    if (t->in_multi) curl_multi_remove_handle(t->agent->multi, t->easy);
    t->in_multi = false;
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    wipe(t->proxy);
    wipe(t->pre_proxy);
    t->told_head = false;
    t->refused = false;
    return set_up(t);
}

// ---------------------------------------------------------------- ending a transfer

void report_error(curl_transfer *t, int32_t result) {
    ae_web_request *r = t->request;
    end_transfer(t);
    if (r->handler->on_error != nullptr) r->handler->on_error(r, result);
}

void finish(curl_transfer *t, CURLcode code) {
    ae_web_request *r = t->request;
    CURL *e = t->easy;
    if (code == CURLE_OK) {
        tell_head(t);
        long status = 0;
        long avail = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(e, status == 407 ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL, &avail);
        int32_t refused_login = ae_web_result_of_auth_status(status, avail);
        if (refused_login != AE_SUCCESS) {
            report_error(t, refused_login);
            return;
        }
        r->status = static_cast<int32_t>(status);
        end_transfer(t);
        if (r->handler->on_completed != nullptr) r->handler->on_completed(r, r->status);
        return;
    }

    ae_web_curl_failure f;
    f.code = code;
    f.refused = t->refused;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &f.os_errno);
    curl_easy_getinfo(e, CURLINFO_PROXY_ERROR, &f.proxy_error);
    curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
    curl_easy_getinfo(e, CURLINFO_PROXYAUTH_AVAIL, &f.proxy_auth_avail);

    // A SOCKS proxy that does not speak version 5: once more in version 4a.
    if (code == CURLE_PROXY && f.proxy_error == CURLPX_BAD_VERSION && !t->socks4 && ae_web_state().socks_proxy.type != 0) {
        t->agent->socks4 = true;
        int32_t result = restart(t);
        if (result != AE_SUCCESS) report_error(t, result);
        return;
    }
    if (code == CURLE_PROXY && f.proxy_error == CURLPX_BAD_VERSION && t->socks4) t->agent->socks4 = false;
    report_error(t, ae_web_result_of_curl(f));
}

// ---------------------------------------------------------------- operations

}  // namespace

// A plain TCP connection: non-blocking, moved on in the agent's I/O round.
struct ae_web_connection {
    int fd = -1;
    bool connecting = true;
    const ae_web_connection_handler *handler = nullptr;
    void *owner = nullptr;
    std::string out;      // bytes queued for sending
    size_t read_max = 0;  // an armed read: at most this many bytes
};

namespace {

int32_t result_of_errno(int err) {
    switch (err) {
    case ECONNREFUSED: return AE_CONNECTION_REFUSED;
    case ECONNRESET: return AE_CONNECTION_RESET;
    case ETIMEDOUT: return AE_CONNECTION_TIMED_OUT;
    case ENETUNREACH: return AE_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return AE_HOST_UNREACHABLE;
    case EPIPE: return AE_CONNECTION_LOST;
    default: return AE_NETWORK_ERROR;
    }
}

void tcp_forget(ae_web_connection *c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->handler = nullptr;
}

ae_web_connection *agent_connect(ae_web_user_agent *base, const char *host, uint16_t port,
                                 const ae_web_connection_handler *handler, void *owner) {
    auto *agent = static_cast<curl_agent *>(base);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    if (host == nullptr || getaddrinfo(host, service.c_str(), &hints, &list) != 0) return nullptr;
    int fd = -1;
    for (addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) return nullptr;
    auto *c = new (std::nothrow) ae_web_connection;
    if (c == nullptr) {
        close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->handler = handler;
    c->owner = owner;
    try {
        agent->connections.push_back(c);
    } catch (const std::bad_alloc &) {
        close(fd);
        delete c;
        return nullptr;
    }
    return c;
}

int32_t agent_send(ae_web_user_agent *, ae_web_connection *c, const char *data, size_t length) {
    try {
        c->out.append(data, length);
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
    return AE_SUCCESS;
}

void agent_receive(ae_web_user_agent *, ae_web_connection *c, size_t max) { c->read_max = max; }

// Closed connections stay in the list (an I/O round may be walking it) until purged.
void agent_close(ae_web_user_agent *, ae_web_connection *c) { tcp_forget(c); }

void tcp_purge(curl_agent *agent) {
    auto &list = agent->connections;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->handler == nullptr) {
            tcp_forget(*it);
            delete *it;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// The descriptors the round waits on: a connect in progress, bytes to send, an armed read.
void tcp_wait_set(curl_agent *agent, std::vector<curl_waitfd> &fds, std::vector<ae_web_connection *> &owners) {
    for (ae_web_connection *c : agent->connections) {
        if (c->handler == nullptr) continue;
        short events = 0;
        if (c->connecting || !c->out.empty()) events |= POLLOUT;
        if (!c->connecting && c->read_max > 0) events |= POLLIN;
        if (events == 0) continue;
        fds.push_back({static_cast<curl_socket_t>(c->fd), events, 0});
        owners.push_back(c);
    }
}

void tcp_fail(ae_web_connection *c, int err) {
    const ae_web_connection_handler *h = c->handler;
    void *owner = c->owner;
    tcp_forget(c);
    if (h != nullptr && h->error != nullptr) h->error(owner, result_of_errno(err));
}

// Moves one connection on after the wait; each event may close it (its handler is then gone).
void tcp_step(ae_web_connection *c, short revents) {
    if (c->handler == nullptr || revents == 0) return;
    if (c->connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            tcp_fail(c, err);
            return;
        }
        c->connecting = false;
        const int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (c->handler->connected != nullptr) c->handler->connected(c->owner);
        return;
    }
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !c->out.empty()) {
        const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            tcp_fail(c, errno);
            return;
        }
        if (n > 0) {
            c->out.erase(0, static_cast<size_t>(n));
            // Written out: its memory goes back (a peer's burst is not kept for the connection's life);
            // while a slow peer drains it, it keeps at most about twice what is left to write.
            if (c->out.empty()) std::string().swap(c->out);
            else if (c->out.capacity() > 2 * c->out.size() + 64 * 1024) c->out.shrink_to_fit();
            if (c->handler->sent != nullptr) c->handler->sent(c->owner, static_cast<size_t>(n));
        }
    }
    if (c->handler == nullptr || c->read_max == 0 || (revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
    char buffer[4096];
    const ssize_t n = recv(c->fd, buffer, std::min(c->read_max, sizeof buffer), MSG_DONTWAIT);
    if (n > 0) {
        c->read_max = 0;
        if (c->handler->received != nullptr) c->handler->received(c->owner, buffer, static_cast<size_t>(n));
    } else if (n == 0) {
        const ae_web_connection_handler *h = c->handler;
        void *owner = c->owner;
        tcp_forget(c);
        if (h->closed != nullptr) h->closed(owner);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        tcp_fail(c, errno);
    }
}

void agent_destroy(ae_web_user_agent *base) {
    auto *agent = static_cast<curl_agent *>(base);
    while (!agent->transfers.empty()) end_transfer(agent->transfers.back());
    for (ae_web_connection *c : agent->connections) tcp_forget(c);
    tcp_purge(agent);
    if (agent->multi != nullptr) curl_multi_cleanup(agent->multi);
    if (agent->share != nullptr) curl_share_cleanup(agent->share);
    delete agent;
    curl_global_cleanup();
}

int32_t agent_submit(ae_web_user_agent *base, ae_web_request *const *requests, size_t count) {
    auto *agent = static_cast<curl_agent *>(base);
    // All or nothing: every record is made before any request is taken.
    std::vector<curl_transfer *> fresh;
    try {
        fresh.reserve(count);
        agent->transfers.reserve(agent->transfers.size() + count);
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
    for (size_t i = 0; i < count; ++i) {
        if (requests[i] == nullptr || requests[i]->agent != nullptr) continue;
        curl_transfer *t = new (std::nothrow) curl_transfer;
        if (t == nullptr) {
            for (curl_transfer *made : fresh) delete made;
            return AE_NO_MEMORY;
        }
        t->request = requests[i];
        fresh.push_back(t);
    }
    for (curl_transfer *t : fresh) {
        t->agent = agent;
        t->request->agent = agent;
        t->request->transfer = t;
        t->request->status = 0;
        agent->transfers.push_back(t);
        t->setup_failure = set_up(t);
    }
    return AE_SUCCESS;
}

int32_t agent_run(ae_web_user_agent *base, const ae_time_value *timeout) {
    auto *agent = static_cast<curl_agent *>(base);

    // Requests that could not start end first, without waiting.
    std::vector<curl_transfer *> failed;
    for (curl_transfer *t : agent->transfers)
        if (t->setup_failure != AE_SUCCESS) failed.push_back(t);
    if (!failed.empty()) {
        for (curl_transfer *t : failed) report_error(t, t->setup_failure);
        return AE_SUCCESS;
    }

    long wait = timeout != nullptr ? to_ms(*timeout) : INT_MAX;
    int running = 0;
    // Plain TCP connections wait in the same poll.
    tcp_purge(agent);
    std::vector<curl_waitfd> fds;
    std::vector<ae_web_connection *> owners;
    try {
        tcp_wait_set(agent, fds, owners);
    } catch (const std::bad_alloc &) {
        return AE_INTERNAL_ERROR;
    }
    if (curl_multi_poll(agent->multi, fds.empty() ? nullptr : fds.data(), static_cast<unsigned>(fds.size()),
                        static_cast<int>(std::min<long>(wait, INT_MAX)), nullptr) != CURLM_OK)
        return AE_INTERNAL_ERROR;
    for (size_t i = 0; i < owners.size(); ++i) tcp_step(owners[i], fds[i].revents);
    if (curl_multi_perform(agent->multi, &running) != CURLM_OK) return AE_INTERNAL_ERROR;

    // One ended transfer at a time: an owner called back may withdraw or submit other requests
    // (withdrawing one also drops its pending message).
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(agent->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode code = msg->data.result;
        curl_transfer *t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t == nullptr) continue;
        curl_multi_remove_handle(agent->multi, t->easy);
        t->in_multi = false;
        finish(t, code);
    }
    return AE_SUCCESS;
}

bool agent_busy(const ae_web_user_agent *base) { return !static_cast<const curl_agent *>(base)->transfers.empty(); }

void agent_cancel(ae_web_user_agent *, ae_web_request *request) {
    auto *t = static_cast<curl_transfer *>(request->transfer);
    if (t != nullptr) end_transfer(t);
}

constexpr ae_web_user_agent_ops curl_agent_ops = {agent_destroy, agent_submit, agent_run,     agent_busy,
                                                   agent_cancel,  agent_connect, agent_send,   agent_receive,
                                                   agent_close};

}  // namespace

ae_web_user_agent *ae_web_user_agent_new() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    auto *agent = new (std::nothrow) curl_agent;
    if (agent == nullptr) {
        curl_global_cleanup();
        return nullptr;
    }
    agent->ops = &curl_agent_ops;
    agent->multi = curl_multi_init();
    agent->share = curl_share_init();
    if (agent->multi == nullptr || agent->share == nullptr) {
        agent_destroy(agent);
        return nullptr;
    }
    curl_multi_setopt(agent->multi, CURLMOPT_MAXCONNECTS, max_cached_connections);
    curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return agent;
}
