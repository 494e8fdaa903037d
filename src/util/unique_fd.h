// Owners for the descriptors, streams and C allocations a program opens: each
// releases what it holds when it goes out of scope, so no path forgets a
// close() and none closes twice.
#ifndef KDL_UTIL_UNIQUE_FD_H_
#define KDL_UTIL_UNIQUE_FD_H_

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <utility>

// Owns one file descriptor (or none: -1). Move-only. The destructor closes
// it and keeps errno as it was, so an error path can close its descriptors
// and still report the failure that led there.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing: the caller closes what it returns.
  int release() { return std::exchange(fd_, -1); }

  // Closes what is held (errno kept) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes now and reports close()'s own result: for a file just written,
  // where a failed close can mean lost data. Returns 0, or -1 with errno.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A pipe whose two ends each have an owner. Returns false with errno set
// when pipe2() fails (both ends then stay empty).
struct unique_pipe {
  unique_fd read_end;
  unique_fd write_end;
  bool open(int flags) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

struct file_closer {
  void operator()(FILE* f) const {
    int saved = errno;
    fclose(f);
    errno = saved;
  }
};
// Owns a stdio stream; fclose()s it once. Call fclose(p.release()) to see
// the result where a failed close means lost data.
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
  void operator()(DIR* d) const {
    int saved = errno;
    closedir(d);
    errno = saved;
  }
};
// Owns a directory stream from opendir(); closedir()s it once.
using unique_dir = std::unique_ptr<DIR, dir_closer>;

struct malloc_freer {
  void operator()(void* p) const { free(p); }
};
// Owns memory from malloc() and the C functions that return it
// (strdup, getline, kdl_read_file...).
template <typename T>
using unique_malloc = std::unique_ptr<T, malloc_freer>;

struct argv_freer {
  void operator()(char** vector) const {
    for (char** entry = vector; *entry != nullptr; ++entry) free(*entry);
    free(vector);
  }
};
// Owns a null-terminated vector from malloc whose entries are strings from
// malloc (an argument or environment vector built for exec): frees every
// entry, then the vector.
using unique_argv = std::unique_ptr<char*[], argv_freer>;

#endif  // KDL_UTIL_UNIQUE_FD_H_
