// Flag files: empty files whose existence tells another daemon something.
#pragma once

// Creates the flag file at a board path: empty, mode 0444. A flag that already exists counts as
// created. 0, or -1 with errno.
int flag_file_create(const char *board_path);
// Whether the flag file at a board path can be opened for reading.
bool flag_file_readable(const char *board_path);
// Whether anything exists at a board path.
bool flag_file_exists(const char *board_path);
