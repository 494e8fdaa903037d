#include "engine_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unique_fd.h"

const char* kdl_socket_path() {
  const char* path = getenv("KDL_INSTALLER_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/tmp/kdl-installer";
}

namespace {

bool fill_address(const char* filename, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (strlen(filename) >= sizeof addr->sun_path) return false;
  strcpy(addr->sun_path, filename);
  return true;
}

// True when a process accepts connections on the socket at `addr`.
bool socket_answers(const struct sockaddr_un& addr) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

socket_claim claim_socket_path(const char* filename) {
  struct sockaddr_un addr;
  if (!fill_address(filename, &addr)) return socket_claim::kUnusable;
  struct stat st;
  if (lstat(filename, &st) != 0)
    return errno == ENOENT ? socket_claim::kFree : socket_claim::kUnusable;
  if (!S_ISSOCK(st.st_mode)) return socket_claim::kNotSocket;
  if (socket_answers(addr)) return socket_claim::kServing;
  // Nothing answers: the file is left over from an engine that ended.
  return unlink(filename) == 0 ? socket_claim::kFree : socket_claim::kUnusable;
}

unique_fd serv_listen(const char* filename) {
  struct sockaddr_un addr;
  if (!fill_address(filename, &addr)) return unique_fd();

  unique_fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fd;

  // The mode comes from the umask at bind time; a chmod by path afterwards
  // could be redirected to another file.
  mode_t old_mask = umask(0111);
  int bound = bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound < 0) return unique_fd();
  if (listen(fd.get(), 128) < 0) {
    fputs("Too many pending connections...\n", stderr);
    return unique_fd();
  }
  return fd;
}
