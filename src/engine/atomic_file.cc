#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "kdl_io.h"
#include "unique_fd.h"

namespace {

std::string failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

// The folder that holds `path`, so that the new file is renamed within one
// file system.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last part of `path`, whose new copies are named ".NAME.XXXXXX".
std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string copy_prefix(const std::string& path) { return "." + base_of(path) + "."; }

// mkostemp fills the six X with letters and digits.
constexpr size_t kCopySuffixLength = 6;

bool names_a_copy(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kCopySuffixLength ||
      entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(entry[i]))) return false;
  return true;
}

// A refused target: a symbolic link might lead anywhere, and anything but a
// regular file is not ours to replace.
bool target_acceptable(const std::string& path, std::string* err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *err = failure("cannot examine", path);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *err = path + " is a symbolic link; it is not written through";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file";
    return false;
  }
  return true;
}

// The new file's name, removed again unless released after the rename.
class temp_file {
 public:
  explicit temp_file(std::string name) : name_(std::move(name)) {}
  ~temp_file() {
    fd_.reset();
    if (!name_.empty()) unlink(name_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  // mkostemp creates with O_CREAT | O_EXCL: it never opens an existing file
  // or follows a link planted under the name, and the mode is 0600.
  bool create() {
    fd_.reset(mkostemp(name_.data(), O_CLOEXEC));
    if (!fd_) name_.clear();
    return fd_.valid();
  }
  // A failed close can mean lost data: its result counts.
  bool close_file() { return fd_.close() == 0; }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  std::string name_;
  unique_fd fd_;
};

}  // namespace

bool replace_file_atomically(const std::string& path, const std::string& text, std::string* err) {
  if (!target_acceptable(path, err)) return false;
  const std::string folder = folder_of(path);
  temp_file temp(folder + "/" + copy_prefix(path) + std::string(kCopySuffixLength, 'X'));
  if (!temp.create()) {
    *err = failure("cannot create a new file beside", path);
    return false;
  }
  // The umask may have narrowed the mode, never widened it; state it anyway.
  if (fchmod(temp.fd(), 0600) != 0 || kdl_write_all(temp.fd(), text.data(), text.size()) != 0 ||
      fsync(temp.fd()) != 0) {
    *err = failure("cannot write the new copy of", path);
    return false;
  }
  if (!temp.close_file()) {
    *err = failure("cannot write the new copy of", path);
    return false;
  }
  if (rename(temp.name().c_str(), path.c_str()) != 0) {
    *err = failure("cannot replace", path);
    return false;
  }
  temp.release();
  // The rename itself reaches the disk with its folder; a file system that
  // cannot flush a folder still holds the new file.
  const unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
  return true;
}

std::vector<std::string> remove_abandoned_copies(const std::string& path) {
  std::vector<std::string> removed;
  const std::string folder = folder_of(path);
  const std::string prefix = copy_prefix(path);
  const unique_dir dir(opendir(folder.c_str()));
  if (dir == nullptr) return removed;
  while (const struct dirent* entry = readdir(dir.get())) {
    if (!names_a_copy(entry->d_name, prefix)) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A new copy is made with mode 0600 at most (the umask may narrow it).
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07177) != 0) continue;
    if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0)
      removed.push_back(folder + "/" + entry->d_name);
  }
  return removed;
}
