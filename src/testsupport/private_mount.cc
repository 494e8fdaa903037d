/*
 * Puts the process in a mount namespace of its own: directly when privileged, otherwise inside a
 * new user namespace whose only mapping makes the caller root, then marks every mount private.
 * Failures come back as text built from errno.
 */
#include "private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace {

// Each proc file must take the text in one whole write; an error on close also counts as failure.
bool write_proc_file(const char* path, const std::string& text) {
  unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  const bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return fd.close() == 0 && ok;
}

}  // namespace

std::string enter_private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare: ") + strerror(errno);
    // setgroups must be denied before an unprivileged process may write gid_map; for uid 1000 the
    // map is "0 1000 1", making id 0 inside the caller outside.
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return std::string("mapping the user namespace: ") + strerror(errno);
  }
  // Without this, mounts would propagate back to the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + strerror(errno);
  return "";
}
