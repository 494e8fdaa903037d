/* run-as-subreaper COMMAND [ARG...]: runs COMMAND as a child subreaper, so
 * that orphaned descendants come to it. Built for the host and put before
 * qemu-arm, whose ARM guests cannot ask for it themselves (qemu-user refuses
 * the prctl call); the setting survives the exec. The trace tests wait for
 * the writer processes a traced program leaves behind this way. */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: run-as-subreaper COMMAND [ARG...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    perror("run-as-subreaper: prctl(PR_SET_CHILD_SUBREAPER)");
    return 127;
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
