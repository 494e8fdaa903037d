/* A screen program for the executor's tests: reports, one item per line, how
 * it was started (arguments, environment, open descriptors, session, blocked
 * signals, bytes waiting on standard input). It looks before doing anything
 * else, so nothing it opens itself shows up. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  int open_fds[128];
  int open_count = 0;
  for (int fd = 0; fd < 128; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) open_fds[open_count++] = fd;
  }
  char kinds[4] = "---";
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) kinds[fd] = 'p';
  }
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, NULL, &blocked);
  int blocked_count = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked_count += sigismember(&blocked, sig) == 1;
  int waiting = -1;
  ioctl(STDIN_FILENO, FIONREAD, &waiting);

  for (int i = 0; i < argc; ++i) printf("arg=%s\n", argv[i]);
  for (char** env = environ; *env != NULL; ++env) printf("env=%s\n", *env);
  for (int i = 0; i < open_count; ++i) printf("fd=%d\n", open_fds[i]);
  printf("pipes=%s\n", kinds);
  printf("session_leader=%d\n", getsid(0) == getpid());
  printf("blocked=%d\n", blocked_count);
  printf("stdin_bytes=%d\n", waiting);
  return 0;
}
