// Paths the appliance names: the module file the sender is to send, the receiver's destination
// below /tmp, and the sender's staging directory /tmp/PKFTP. Every fixed board path resolves
// through KVX_ROOT; so do the module paths the appliance names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// A descriptor that closes itself.
class pkftp_fd {
  public:
    pkftp_fd() = default;
    explicit pkftp_fd(int fd) : fd_(fd) {}
    pkftp_fd(const pkftp_fd &) = delete;
    pkftp_fd &operator=(const pkftp_fd &) = delete;
    pkftp_fd(pkftp_fd &&o) noexcept : fd_(o.release()) {}
    pkftp_fd &operator=(pkftp_fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~pkftp_fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the descriptor held (if any) and takes fd. Returns close's result (0 when none).
    int reset(int fd = -1) {
        int r = 0;
        if (fd_ >= 0) r = close(fd_);
        fd_ = fd;
        return r;
    }

  private:
    int fd_ = -1;
};

// The text of a path field of width bytes, up to its first NUL. A field with no NUL (a name that
// fills the whole field) is refused rather than cut to another name: nullopt.
std::optional<std::string> pkftp_field_text(const char *field, size_t width);

// The text of a field for a log line: what it holds, up to its width.
std::string pkftp_field_for_log(const char *field, size_t width);

// A path from the appliance is acceptable when it is absolute and has no control character and
// no empty, "." or ".." segment.
bool pkftp_path_ok(std::string_view path);

// For a receiver destination: the part after "/tmp/" when the path is acceptable, lies below
// /tmp and names something there; nullopt otherwise.
std::optional<std::string> pkftp_below_tmp(std::string_view path);

// A directory (the stat of an open descriptor or of lstat) of this process's effective user
// that neither group nor others may write.
bool pkftp_dir_is_own(const struct stat &st);

// The directory of a destination below the board's /tmp (rel as pkftp_below_tmp gives it),
// reached without passing through a symbolic link or leaving /tmp, every directory below /tmp on
// the way one of this process's own (pkftp_dir_is_own). With create, missing directories are
// made (mode 0700). On success the directory's descriptor (O_PATH) and the last name; an invalid
// descriptor with errno set otherwise, and not_own naming the first directory on the way (a board
// path) that is not this process's own, when that was the reason.
struct pkftp_dst {
    pkftp_fd dir;
    std::string name;
    std::string not_own;
};
pkftp_dst pkftp_open_dst(std::string_view rel, bool create);

// Creates the file name in dir for reading and writing (mode 0600), failing when something is
// already there or the name is a symbolic link. The descriptor, or -1 with errno.
int pkftp_create_in(int dir, const std::string &name);

// The sender's staging directory /tmp/PKFTP, made (mode 0700) when missing and checked: a
// directory of this process's own (pkftp_dir_is_own), not a symbolic link. 0, or -1 (logged).
int pkftp_staging_dir();
