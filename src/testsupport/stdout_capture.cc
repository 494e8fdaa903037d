/*
 * Redirects one descriptor into an unlinked temporary file, then restores it and reads the file
 * back.
 */
#include "stdout_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

stdout_capture::stdout_capture(int fd) : target_(fd) {
  char path[] = "/tmp/kdl-stdout-capture.XXXXXX";
  fd_.reset(mkstemp(path));
  unlink(path);
  // Flushing first sends text that stdio buffered earlier to the old target, not into the capture.
  fflush(stdout);
  fflush(stderr);
  saved_.reset(dup(target_));
  dup2(fd_.get(), target_);
}

std::string stdout_capture::finish() {
  if (!fd_) return text_;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_.get(), target_);
  saved_.reset();
  // Rewinds, because writes through the target left the shared file offset at the end.
  lseek(fd_.get(), 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_.get(), buf, sizeof buf)) > 0) text_.append(buf, n);
  fd_.reset();
  return text_;
}
