#include "stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

stdout_capture::stdout_capture() {
  char path[] = "/tmp/kdl-stdout-capture.XXXXXX";
  fd_.reset(mkstemp(path));
  unlink(path);
  fflush(stdout);
  saved_.reset(dup(STDOUT_FILENO));
  dup2(fd_.get(), STDOUT_FILENO);
}

std::string stdout_capture::finish() {
  if (!fd_) return text_;
  fflush(stdout);
  dup2(saved_.get(), STDOUT_FILENO);
  saved_.reset();
  lseek(fd_.get(), 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_.get(), buf, sizeof buf)) > 0) text_.append(buf, n);
  fd_.reset();
  return text_;
}
