// A stand-in's journal: one text line per thing it received or did, flushed at once, so that a
// test can read it back while the stand-in runs.
#pragma once

#include <cstddef>
#include <string>

// Opens the journal (appending); null or empty: standard output. false when it cannot be opened.
bool sim_journal_open(const char *path);
// Writes one line (a newline is added).
void sim_journal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Bytes as lower-case hex without separators.
std::string sim_hex(const void *bytes, size_t len);
