/*
 * Turns result codes and request types into fixed texts by searching two constant tables. Both
 * exported functions use the same lookup and differ only in the table and in the text for an
 * unknown key. The returned pointers refer to string literals: they stay valid for the life of the
 * program and must not be freed. The tables repeat the values of the enums in the header by hand,
 * so a new code or type needs an entry in both places.
 */
#include "diagfetchd/cd_msg.h"

#include <array>
#include <utility>

namespace {

// 53 entries for codes 0 to 52; the size must grow with the table. Each text has to fit the
// 128-byte text field of a reply with its NUL.
constexpr std::array<std::pair<int, const char *>, 53> kCodeTexts{{
    {0, "Success"},
    {1, "Internal error - curl initialization failed"},
    {2, "Cannot connect to host"},
    {3, "Cannot resolve hostname"},
    {4, "SSL/TLS handshake error"},
    {5, "Host does not support HTTP range requests"},
    {6, "Nothing was returned from host"},
    {7, "Error sending data to host"},
    {8, "Error receiving data from host"},
    {9, "Maximum file size exceeded"},
    {10, "HTTP operation timeout"},
    {11, "SystemID received using PELOXI does not match internal configuration"},
    {12, "HTTP error returned by host"},
    {13, "HTTP error 403 - access denied"},
    {14, "HTTP error 503 - resource unavailable"},
    {15, "HTTP error - invalid username or password or insufficient privilege"},
    {16, "HTTP error 404 - file not found"},
    {17, "HTTP error 500 - internal server error"},
    {18, "HTTP version not supported by host"},
    {19, "Internal error - insufficient buffer space"},
    {20, "Internal error - buffer does not exist"},
    {21, "Internal error - buffer open failed"},
    {22, "Internal error - buffer read failed"},
    {23, "Internal error - buffer write failed"},
    {24, "Internal error - buffer close failed"},
    {25, "Internal error - directory listing command error"},
    {26, "Internal error - write failed"},
    {27, "Internal error - file open failed"},
    {28, "Internal error - file read failed"},
    {29, "Internal error - file write failed"},
    {30, "Internal error - file close failed"},
    {31, "Internal error - file seek failed"},
    {32, "Internal error - unable to retrieve file size"},
    {33, "Internal error - tempfile creation failed"},
    {34, "Internal error - another core file validation in progress"},
    {35, "Core file is corrupt - integrity check failed"},
    {36, "Core file is valid - integrity check passed"},
    {37, "Invalid file path - does not begin with /etc/log/ or /etc/crash/"},
    {38, "File requested is not a regular file"},
    {39, "Internal error - invalid request parameters"},
    {40, "HTTP error 416 - invalid range received"},
    {41, "Internal error - unable to read configuration"},
    {42, "Remote Support policy not enabled"},
    {43, "option httpd.autoindex.enable is not set to on"},
    {44, "Error triggering telo"},
    {45, "Internal error - PELOXI result not parsed"},
    {46, "Internal error - invalid PELOXI request"},
    {47, "PELOXI error"},
    {48, "Internal error - PELOXI response exceeded buffer limit"},
    {49, "Internal error - unable to switch to alternate ip"},
    {50, "Internal error - invalid state"},
    {51, "Internal error - unsupported request"},
    {52, "Unknown error"},
}};

// Keep the size equal to the number of rows. A surplus slot would be filled with key 0 and a null
// text, and since no type is 0, a lookup of 0 would then return null instead of "unknown type".
constexpr std::array<std::pair<int, const char *>, 9> kTypeTexts{{
    {1, "get_file_data"},
    {2, "get_dir_listing"},
    {3, "get_file_stats"},
    {4, "validate_core"},
    {5, "cancel_core_validation"},
    {6, "sync_rqst"},
    {7, "do_health_chk"},
    {8, "update_config"},
    {9, "trigger_telo"},
}};

template <size_t N>
const char *lookup(const std::array<std::pair<int, const char *>, N> &table, int key, const char *none) {
    // Compares keys and does not index, so gaps and order do not matter and the first match wins.
    // Type 3 is found at the third row; type 12 passes all nine and gets none.
    for (const auto &[k, text] : table) {
        if (k == key) return text;
    }
    return none;
}

}  // namespace

// Code 52 has its own row, "Unknown error"; 53 or -1 gets the lower-case fallback.
extern "C" const char *cd_ret_code_str(int code) { return lookup(kCodeTexts, code, "unknown error"); }

// Types are unsigned on the wire, so a caller's cast can turn a huge value negative; it matches no
// row and gets the fallback.
extern "C" const char *cd_rqst_type_str(int type) { return lookup(kTypeTexts, type, "unknown type"); }
