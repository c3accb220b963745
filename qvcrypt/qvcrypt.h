// libqvcrypt: stored passwords are encrypted with AES-128-CBC under a key particular to the
// board (built from its serial number and Ethernet address) and read back in clear.
//
// The library calls back kvx_log and get_tuple_prop_base64, which every program linking it
// exports (see kvx_link_qvcrypt in qvcrypt/CMakeLists.txt).
#pragma once

#define QV_EXPORT __attribute__((visibility("default")))

// Size of a stored password's plaintext block: the password, its NUL, filler.
inline constexpr int QV_PASSWD_BLOCK = 128;

extern "C" {
// Encrypts len bytes (a multiple of 16) from in to out. 0; -1 when the board key cannot be
// built (out is then all zero); -2 for a bad length or a failing cipher call.
QV_EXPORT int qv_encrypt(const unsigned char *in, unsigned char *out, int len);
// The reverse of qv_encrypt, with the same results.
QV_EXPORT int qv_decrypt(const unsigned char *in, unsigned char *out, int len);
// Reads the stored password of key in the tuple file and decrypts it into out (outsize bytes).
// 0; -1 the value cannot be read or is longer than out; -2 decryption failed or the decrypted
// block holds no NUL (another board's key, a damaged value; out is then zeroed).
QV_EXPORT int get_tuple_passwd(const char *key, char *out, int outsize, const char *file);
}
