/*
 * Writes the request log. open() sets up an append-only descriptor, and record() writes one
 * formatted line to it per call. record() does nothing until open() has succeeded, so callers need
 * not check first.
 */
#include "web_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "web_address.h"

bool web_log::open(const std::string& path, std::string* err) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd_) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

void web_log::record(const char* method, const std::string& address, long status) {
  if (!fd_) return;
  char when[64] = "";
  time_t now = time(nullptr);
  struct tm tm;
  // If localtime_r fails, the time field stays empty and the line starts with a space.
  if (localtime_r(&now, &tm) != nullptr) strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  std::string line = std::string(when) + " " + method + " " + printable_address(address) + " " +
                     std::to_string(status) + "\n";
  // O_APPEND and one write keep lines of concurrent runs whole.
  ssize_t n = write(fd_.get(), line.data(), line.size());
  (void)n;
}
