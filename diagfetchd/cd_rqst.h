// The shape check every received request passes before its work: long enough for its type and
// every text field terminated inside the message.
#pragma once

#include <cstddef>

// 0, or 39 (CD_INVALID_PARAMS). n is the whole message length, priority word included; buf holds
// at least n bytes.
int cd_check_rqst(const unsigned char *buf, size_t n);
