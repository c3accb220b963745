// Paths the appliance names: the module file the sender is to send, the receiver's destination
// below /tmp/PKFTP, and that directory itself, where the sender stages its copies. Every fixed board path resolves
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

// For a receiver destination: the part after "/tmp/PKFTP/" when the path is acceptable, lies
// below /tmp/PKFTP and names something there; nullopt otherwise.
std::optional<std::string> pkftp_below_root(std::string_view path);

// A directory (the stat of an open descriptor or of lstat) of this process's effective user
// that neither group nor others may write.
bool pkftp_dir_is_own(const struct stat &st);

// The directory name in parent (shown: its board path, for log lines), reached without following
// a symbolic link and one of this process's own (pkftp_dir_is_own). With heal, a missing one is
// made (mode 0700) and anything else standing there is moved out of the way first: this user's
// own non-directory is removed, everything else (another user's entry, a link, a directory
// others may write) is renamed aside in parent under a fresh name (a rename follows nothing), and
// the directory made anew. The directory's descriptor (O_PATH), or -1 with errno set.
int pkftp_dir_at(int parent, const std::string &name, const std::string &shown, bool heal);

// /tmp/PKFTP, made and healed as pkftp_dir_at says: the directory of this process's own that
// both daemons work in. The descriptor (O_PATH), or -1 (logged).
int pkftp_open_root();

// The directory of a destination below the board's /tmp/PKFTP (rel as pkftp_below_root gives
// it), reached without passing through a symbolic link or leaving /tmp/PKFTP, every directory on
// the way one of this process's own (pkftp_dir_is_own). With create, missing directories are
// made (mode 0700) and whatever stands in their place is moved out of the way (pkftp_dir_at). On
// success the directory's descriptor (O_PATH) and the last name; an invalid descriptor with
// errno set otherwise, and not_own naming the first directory on the way (a board path) that is
// not this process's own, when that was the reason.
struct pkftp_dst {
    pkftp_fd dir;
    std::string name;
    std::string not_own;
};
pkftp_dst pkftp_open_dst(std::string_view rel, bool create);

// Creates the file name in dir for reading and writing (mode 0600), failing when something is
// already there or the name is a symbolic link. The descriptor, or -1 with errno.
int pkftp_create_in(int dir, const std::string &name);

// The sender's staging directory /tmp/PKFTP, made and healed (pkftp_open_root). 0, or -1
// (logged).
int pkftp_staging_dir();
