#include "stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

stdout_capture::stdout_capture(int fd) : target_(fd) {
  char path[] = "/tmp/kdl-stdout-capture.XXXXXX";
  fd_ = mkstemp(path);
  unlink(path);
  fflush(stdout);
  fflush(stderr);
  saved_ = dup(target_);
  dup2(fd_, target_);
}

std::string stdout_capture::finish() {
  if (fd_ < 0) return text_;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, target_);
  close(saved_);
  lseek(fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, n);
  close(fd_);
  fd_ = -1;
  return text_;
}
