// The MIME parts of a telo mail: base64 text in lines of 72 characters, and attachments made
// from the board tools' output, gzip-compressed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "telod/telo_smtp.h"

// The boundary between the parts of a telo mail.
inline constexpr const char *TELO_MIME_BOUNDARY = "orvane mime boundary";

// Characters per base64 line.
inline constexpr int TELO_B64_LINE = 72;
// Attachments are read and encoded in blocks of this many bytes.
inline constexpr size_t TELO_B64_BLOCK = 512;
// Room for the text of one block: its characters, one more carried over, and the line breaks.
inline constexpr size_t TELO_B64_TEXT_MAX =
    (TELO_B64_BLOCK * 8 + 5) / 6 + 1 + 2 * ((TELO_B64_BLOCK * 8 / 6 + 2) / TELO_B64_LINE + 1);

// Base64 over a whole attachment: bits of an incomplete group carry over from one block to the
// next, and the line length is counted over the whole text.
struct telo_b64 {
    uint32_t bits = 0;
    int nbits = 0;
    int column = 0;
};

// Encodes n <= TELO_B64_BLOCK bytes into out (room TELO_B64_TEXT_MAX); returns the length.
size_t telo_b64_block(telo_b64 &st, const unsigned char *in, size_t n, char *out);
// The rest of the last group with its padding, and the final line break (room 16).
size_t telo_b64_finish(telo_b64 &st, char *out);

// Sends the head of an attachment part and the gzip file at path, base64-encoded: 0, or 1 when
// the file cannot be read (the part then stays empty).
int send_already_gunzipped(telo_smtp &s, const char *path, const char *name, int debug);

// Seconds a report tool may run; one still running then is killed and what it wrote so far is
// attached.
inline constexpr unsigned TELO_TOOL_TIMEOUT = 60;

// Runs a board tool (argv[0] a board path, argv ending in null) with its standard output in a
// temporary file, at most TELO_TOOL_TIMEOUT seconds, compresses the file with gzip and attaches
// it under name.
void attach_command_output(telo_smtp &s, const char *const *argv, const char *name, int debug);
