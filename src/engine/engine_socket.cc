#include "engine_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "regular_file.h"
#include "unique_fd.h"

const char* kdl_socket_path() {
  const char* path = getenv("KDL_INSTALLER_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/tmp/kdl-installer";
}

namespace {

bool fill_address(const std::string& filename, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (filename.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, filename.c_str(), filename.size() + 1);
  return true;
}

const struct sockaddr* as_sockaddr(const struct sockaddr_un& addr) {
  return reinterpret_cast<const struct sockaddr*>(&addr);
}

using claim = engine_socket::claim;

// What the steps of a claim answer when the claim may go on.
constexpr claim kGoOn = claim::kListening;

// Takes the exclusive lock on `lock_path` without waiting: kGoOn with the
// descriptor in *lock, kServing when another process holds it.
claim take_lock(const std::string& lock_path, unique_fd* lock) {
  // Only a regular file, never through a link: the path's folder may be
  // one that everybody writes to. Nobody but the engine's user needs it.
  lock->reset(kdl_open_regular(lock_path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, 0));
  if (!*lock) return claim::kUnusable;
  int locked;
  do {
    locked = flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return kGoOn;
  return errno == EWOULDBLOCK ? claim::kServing : claim::kUnusable;
}

// What is at `path`, once the lock is held: kGoOn when it is free to be
// replaced (nothing there, or a socket file nothing answers on).
claim inspect_path(const std::string& path, const struct sockaddr_un& addr) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? kGoOn : claim::kUnusable;
  if (!S_ISSOCK(st.st_mode)) return claim::kNotSocket;
  // Engines that hold the lock never leave a refusing socket at the path, but
  // a program that does not take the lock may listen there. Without waiting:
  // a listener whose backlog is full answers EAGAIN instead of refusing.
  unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return claim::kUnusable;
  if (connect(probe.get(), as_sockaddr(addr), sizeof addr) == 0 || errno == EAGAIN)
    return claim::kServing;
  return errno == ECONNREFUSED || errno == ENOENT ? kGoOn : claim::kUnusable;
}

// Removes `path` when it is a socket file.
void remove_socket_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

}  // namespace

engine_socket::claim engine_socket::open(const char* path) {
  path_ = path;
  claim result = claim_and_listen();
  if (result != claim::kListening) lock_.reset();
  return result;
}

engine_socket::claim engine_socket::claim_and_listen() {
  const std::string private_name = path_ + ".new";
  struct sockaddr_un addr;
  struct sockaddr_un private_addr;
  if (!fill_address(path_, &addr) || !fill_address(private_name, &private_addr))
    return claim::kUnusable;

  claim found = take_lock(path_ + ".lock", &lock_);
  if (found == kGoOn) found = inspect_path(path_, addr);
  if (found != kGoOn) return found;

  // Only a killed engine leaves the private name behind; under the lock no
  // other engine is using it.
  remove_socket_file(private_name);
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return claim::kUnusable;
  // The mode comes from the umask at bind time; a chmod by path afterwards
  // could be redirected to another file.
  mode_t old_mask = umask(0111);
  int bound = bind(fd.get(), as_sockaddr(private_addr), sizeof private_addr);
  umask(old_mask);
  if (bound != 0) return claim::kUnusable;
  if (listen(fd.get(), 128) != 0) {
    fputs("Too many pending connections...\n", stderr);
    unlink(private_name.c_str());
    return claim::kUnusable;
  }
  // Atomic: the path goes from the old file (or none) straight to a socket
  // that accepts.
  if (rename(private_name.c_str(), path_.c_str()) != 0) {
    unlink(private_name.c_str());
    return claim::kUnusable;
  }
  listening_ = std::move(fd);
  return claim::kListening;
}
