#include "web_prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "kdl_io.h"
#include "unique_fd.h"

namespace {

// A prompt that cannot be shown is no reason to stop: the answer is read
// anyway.
void say(int fd, const std::string& text) { kdl_write_all(fd, text.data(), text.size()); }

// Reads up to a line feed; false at end of input before one.
bool read_line(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') break;
    if (c != '\r') *line += c;
  }
  return true;
}

}  // namespace

bool prompt_credentials(const std::string& realm, const std::string& host, std::string* user,
                        std::string* password) {
  unique_fd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return false;
  const int fd = tty.get();
  say(fd, "User name for realm \"" + realm + "\" at " + host + ": ");
  bool ok = read_line(fd, user);
  if (ok) {
    // Echo goes off before the prompt shows, so that nothing typed in
    // answer to it can appear on the screen.
    struct termios saved;
    bool have_saved = tcgetattr(fd, &saved) == 0;
    if (have_saved) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      tcsetattr(fd, TCSANOW, &quiet);
    }
    say(fd, "Password: ");
    ok = read_line(fd, password);
    if (have_saved) tcsetattr(fd, TCSANOW, &saved);
  }
  return ok;
}
