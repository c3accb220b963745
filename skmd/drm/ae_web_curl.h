// How the user agent turns what libcurl reports about a failed transfer into the engine's result
// codes 5 to 35 (and 1 and 3 for its own troubles).
#pragma once

#include <cstdint>

#include <curl/curl.h>

// What libcurl told about one ended transfer.
struct ae_web_curl_failure {
    CURLcode code = CURLE_OK;
    long os_errno = 0;          // CURLINFO_OS_ERRNO: the system error behind a connect, send or receive
    long proxy_error = 0;       // CURLINFO_PROXY_ERROR (a CURLproxycode) for CURLE_PROXY
    long verify_result = 0;     // CURLINFO_SSL_VERIFYRESULT (an X509_V_ value)
    long connect_code = 0;      // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT
    long proxy_auth_avail = 0;  // CURLINFO_PROXYAUTH_AVAIL: methods the proxy offered
    bool refused = false;       // the owner stopped the body
};

// The result of a transfer that libcurl ended with a failure (code not CURLE_OK).
int32_t ae_web_result_of_curl(const ae_web_curl_failure &failure);

// A final response that refuses the login (401 from the server, 407 from the proxy): 15 when one
// of Basic, Digest and NTLM was offered (our credentials, or none, were not good enough), 16 when
// only other methods were. 0 for every other status: the response is the server's answer.
int32_t ae_web_result_of_auth_status(long status, long auth_avail);
