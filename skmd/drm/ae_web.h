// Settings of the engine's web layer: the proxy records and the TLS settings. They are kept here
// and used by the HTTP client when it connects.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_text.h"

struct ae_web_proxy {
    int32_t type;  // 0 not set, AE_WEB_PROXY_SOCKS, AE_WEB_PROXY_HTTP
    ae_text host;
    uint16_t port;
    ae_text user;      // or none
    ae_text password;  // or none; for the proxy handshake only, never logged
};

struct ae_web_ssl_settings {
    int32_t crypto_level = AE_WEB_CRYPTO_NONE;
    int32_t validate_server_cert = 0;
    SSL_CTX *ssl_context = nullptr;  // the TLS client context; none until ae_web_set_ssl makes it
};

struct ae_web_settings {
    ae_web_proxy socks_proxy{};
    ae_web_proxy http_proxy{};
    ae_web_ssl_settings ssl;  // not reset by ae_initialize
};

ae_web_settings &ae_web_state();

// The cipher list a crypto level sets (TLS 1.2; TLS 1.3 suites are always the library's), or
// nullptr for levels that set none.
const char *ae_web_cipher_list(int32_t level);

// The web part of start-up (empty proxy records) and shut-down (proxy records and the TLS client
// context freed; level and validation flag kept).
int32_t ae_web_initialize();
void ae_web_shutdown();
