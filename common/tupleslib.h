// Tuple files: text files of "key value" lines holding configuration and small shared state.
// Readers take one value; writers rewrite the whole file with one key changed, added or removed,
// under the system-wide lock /tmp/settuple_lock, through a temporary copy in the same directory
// that is renamed over the file, so a reader always sees an old or a new file whole.
//
// Format: a line whose first token (after leading blanks and tabs, up to the next blank or tab)
// equals the key, ignoring letter case, is that key's entry; the first such line counts, later
// ones are copied unchanged. The value is the rest of the line after the blanks and tabs behind
// the key, without trailing white space. Writers produce "key value\n"; keys and values hold no
// white space. Lines are handled in pieces of at most TUPLE_PIECE_MAX characters (a longer line
// continues as a line of its own), by readers and writers alike.
//
// The tuple file path is used as given: callers resolve board paths (kvx_board_path) themselves.
// Only the lock file, a fixed board path, is resolved here.
//
// Every operation returns 0 on success or a tuple_err code; callers test for 0, the codes are for
// logs (tuple_err_text). No value is ever logged.
#pragma once

#include <cstddef>

enum tuple_err : int {
    TUPLE_OK = 0,
    TUPLE_ERR_NOFILE = 1,     // the file does not exist
    TUPLE_ERR_ACCESS = 2,     // the file exists but may not be read
    TUPLE_ERR_NOKEY = 3,      // the key was not found
    TUPLE_ERR_TOOBIG = 4,     // the value does not fit the caller's buffer
    TUPLE_ERR_PARAM = 5,      // null/empty key, null value, bad length, white space in key or value
    TUPLE_ERR_B64LONG = 6,    // a value for base64 storage is longer than 512 bytes
    TUPLE_ERR_TMPFILE = 7,    // the temporary copy could not be created
    TUPLE_ERR_LOCK = 9,       // the tuple lock could not be obtained
    TUPLE_ERR_UNLOCK = 10,    // the tuple lock could not be released
    TUPLE_ERR_FILE = 11,      // any other file failure (open, read, write, sync, rename)
    TUPLE_ERR_NOMEM = 12,     // out of memory
    TUPLE_ERR_B64 = 13,       // base64 encoding or decoding failed
    TUPLE_ERR_COPY = 22,      // a step of the commit copy failed
    TUPLE_ERR_TOOLONG = 34,   // a path (or a name made from it) is too long for the system
};

// Fixed text of a result code ("unknown tuple error" for any other number).
const char *tuple_err_text(int code);

// The lock file shared by every writer of every tuple file (a board path).
inline constexpr const char *TUPLE_LOCK_FILE = "/tmp/settuple_lock";
// Longest piece of a line read at once.
inline constexpr int TUPLE_PIECE_MAX = 1196;
// Raw bytes of a base64-stored value, and the text buffer it is handled in.
inline constexpr int TUPLE_B64_MAX_BYTES = 512;
inline constexpr int TUPLE_B64_TEXT_SIZE = 683;

// Copies key's value into buf (NUL-terminated, the rest of the len bytes zeroed).
// 0, 1, 2, 3, 4 (len must exceed the value's length), 5, 11.
int get_tuple_prop(const char *key, char *buf, int len, const char *file);

// Sets key to value. Without create a missing file (1) or key (3) is an error; with create the
// file is made (mode 0644) or the entry appended. An unchanged value writes nothing and takes no
// lock. 5 when key or value is null, empty or holds white space; 34 when the path is too long.
int set_tuple_prop(const char *key, const char *value, const char *file, int create);

// Sets key to the empty value: the entry is the key and one blank, which reads back as an empty
// text. For the few files that mark a value as not known yet; set_tuple_prop is for real values.
int set_tuple_prop_blank(const char *key, const char *file, int create);
// Removes key's first entry; 0 also when key or file is absent.
int unset_tuple_prop(const char *key, const char *file);

// Common core of the two above (value null = remove).
int set_tuple_prop_worker(const char *key, const char *value, const char *file, int create);

// Writes dst as a copy of src with n keys changed at once (values[i] null = remove the entry).
// A key given twice counts with its last value. With create, keys not found are appended (last
// one first). Takes no lock: callers hold it or write a private copy. dst is synced to disk
// before it is closed. 0, 5 (nothing is touched), 11, 12.
int set_tuple_prop_n(const char *const *keys, const char *const *values, int n, int create,
                     const char *src, const char *dst);

// Reads key's base64 value and decodes it into dst (at most dstmax bytes); *n gets the byte
// count. 0, a code of get_tuple_prop, 13, 4. Exported for the credential library.
extern "C" int get_tuple_prop_base64(const char *key, unsigned char *dst, int dstmax, int *n,
                                     const char *file);

// Stores n bytes (at most 510: the text must fit TUPLE_B64_TEXT_SIZE) base64-encoded.
// 0, 6 (n above 512), 13 (511 and 512 bytes), or a code of set_tuple_prop.
int set_tuple_prop_base64(const char *key, const unsigned char *src, int n, const char *file,
                          int create);

// Installs a copy of src as dst: dst.new is written and synced, dst.update marks the copy in
// progress, dst.new is renamed over dst, the mark removed. 0, 22, 34.
int tuple_commit_copy(const char *src, const char *dst);

// Waiting record lock (F_WRLCK or F_UNLCK) over the whole file, repeated while interrupted.
// 0 or -1.
int tuple_setlkw(int fd, short type);

// Trims leading and trailing white space in place (a line of blanks becomes one blank).
void tuple_trim(char *line);

// 1 when the line's first blank- or tab-separated token (after leading blanks and tabs) equals
// key ignoring case; else 0 (also for a null argument).
int tuple_key_match(const char *key, const char *line);
