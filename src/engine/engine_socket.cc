#include "engine_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* kdl_socket_path() {
  const char* path = getenv("KDL_INSTALLER_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/tmp/kdl-installer";
}

int serv_listen(const char* filename) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(filename) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, filename);

  unlink(filename);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;

  // The mode comes from the umask at bind time; a chmod by path afterwards
  // could be redirected to another file.
  mode_t old_mask = umask(0111);
  int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound < 0) {
    close(fd);
    return -1;
  }
  if (listen(fd, 128) < 0) {
    fputs("Too many pending connections...\n", stderr);
    close(fd);
    return -1;
  }
  return fd;
}
