/*
 * Holds the one settings record for proxies and TLS that the rest of the engine reads through
 * ae_web_state. Setters change it in place, and the user agent consults it as it sets up each
 * transfer, so a change reaches transfers set up afterwards. The record owns the TLS client
 * context, which is made on first need, reused by later calls and freed at shut-down.
 */
#include "skmd/drm/ae_web.h"

namespace {

ae_web_settings web;

// Wipes the password before the assignment replaces the record, while its text can still be
// reached.
void clear_proxy(ae_web_proxy &proxy) {
    proxy.password.wipe();
    proxy = ae_web_proxy{};
}

// The encryption levels on today's TLS: every level negotiates TLS 1.2 or later with ciphers the
// library still accepts; the lists grow with the level as they always did (1 the smallest set,
// 2 adds the AES-128 suites, 3 adds AES-256).
constexpr const char *cipher_level_1 = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char *cipher_level_2 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";
constexpr const char *cipher_level_3 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA";

}  // namespace

ae_web_settings &ae_web_state() { return web; }

const char *ae_web_cipher_list(int32_t level) {
    switch (level) {
    case AE_WEB_CRYPTO_LOW: return cipher_level_1;
    case AE_WEB_CRYPTO_MEDIUM: return cipher_level_2;
    case AE_WEB_CRYPTO_HIGH: return cipher_level_3;
    // Callers take nullptr as "leave the context's cipher list alone", not as an error.
    default: return nullptr;
    }
}

int32_t ae_web_initialize() {
    clear_proxy(web.socks_proxy);
    clear_proxy(web.http_proxy);
    return AE_SUCCESS;
}

void ae_web_shutdown() {
    clear_proxy(web.socks_proxy);
    clear_proxy(web.http_proxy);
    if (web.ssl.ssl_context != nullptr) {
        SSL_CTX_free(web.ssl.ssl_context);
        // Clearing the pointer makes a second shut-down harmless and lets a later ae_web_set_ssl
        // build a new context.
        web.ssl.ssl_context = nullptr;
    }
}

int32_t ae_web_set_proxy(int32_t type, const char *host, uint16_t port, const char *user, const char *password) {
    ae_web_proxy *slot = type == AE_WEB_PROXY_SOCKS ? &web.socks_proxy
                         : type == AE_WEB_PROXY_HTTP ? &web.http_proxy
                                                     : nullptr;
    if (slot == nullptr || host == nullptr) return AE_INVALID_ARGUMENT;
    // The new record is completed before the slot is touched, so running out of memory keeps the
    // previous proxy in force.
    ae_web_proxy fresh{};
    fresh.type = type;
    fresh.port = port;
    if (!ae_text_set(fresh.host, host) || !ae_text_set(fresh.user, user) || !ae_text_set(fresh.password, password)) {
        fresh.password.wipe();
        return AE_NO_MEMORY;
    }
    clear_proxy(*slot);
    *slot = std::move(fresh);
    return AE_SUCCESS;
}

int32_t ae_web_set_ssl(int32_t level, int32_t validate, const char *ca_file) {
    web.ssl.crypto_level = level;
    // Level none returns without needing a context, and one made earlier stays for a later call;
    // the user agent refuses https URLs while this level is set.
    if (level == AE_WEB_CRYPTO_NONE) return AE_SUCCESS;

    if (web.ssl.ssl_context == nullptr) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) return AE_SSL_GENERAL_ERROR;
        // The context is stored only after this succeeds, so a stored context has the TLS 1.2
        // minimum; until then each failure path must free it.
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
            SSL_CTX_free(ctx);
            return AE_SSL_GENERAL_ERROR;
        }
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
        web.ssl.ssl_context = ctx;
    }

    // Runs for a reused context too, so changing the level replaces its cipher list.
    if (const char *ciphers = ae_web_cipher_list(level)) {
        if (SSL_CTX_set_cipher_list(web.ssl.ssl_context, ciphers) != 1) return AE_SSL_GENERAL_ERROR;
    }

    if (validate > 0 && ca_file != nullptr) {
        // Both calls add to the context's certificate store, which the user agent shares with its
        // TLS connections by reference.
        if (SSL_CTX_load_verify_locations(web.ssl.ssl_context, ca_file, nullptr) != 1) return AE_SSL_GENERAL_ERROR;
        if (SSL_CTX_set_default_verify_paths(web.ssl.ssl_context) != 1) return AE_SSL_GENERAL_ERROR;
        web.ssl.validate_server_cert = validate;
    }
    return AE_SUCCESS;
}
