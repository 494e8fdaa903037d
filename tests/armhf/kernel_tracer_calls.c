/* Makes every kernel-tracer call, first with the tracer stand-in absent, then
 * with it present (its log in the file named by argument 1), and checks the
 * results. With "--raw" as argument 2 it also issues system calls 322 and 323
 * directly, as a build for a traced kernel would: the check that reads qemu's
 * system call log proves with it that it sees such calls. Exit status 0 when
 * every result was as expected. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel_tracer.h"

static int failed(const char* what) {
  fprintf(stderr, "kernel_tracer_calls: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return failed("usage: kernel_tracer_calls LOG [--raw]");
  struct kernel_tracer_facility facility;
  memset(&facility, 0, sizeof facility);
  strcpy(facility.name, "user_generic");
  facility.checksum = 0xB1865E44u;
  int id = 0;

  unsetenv(KERNEL_TRACER_LOG_ENV);
  if (kernel_tracer_register_facility(&id, &facility) != -1 || errno != ENOSYS)
    return failed("registration without tracer did not fail with ENOSYS");
  if (kernel_tracer_log_event(32, 0, "abcd", 4, 0, 0) != -1 || errno != ENOSYS)
    return failed("event without tracer did not fail with ENOSYS");

  setenv(KERNEL_TRACER_LOG_ENV, argv[1], 1);
  if (kernel_tracer_register_facility(&id, &facility) != 0 || id != 32)
    return failed("registration with the stand-in failed");
  if (kernel_tracer_log_event((unsigned)id, 0, "abcd", 4, 0, 0) != 0)
    return failed("event with the stand-in failed");

  if (argc > 2 && strcmp(argv[2], "--raw") == 0) {
    syscall(KERNEL_TRACER_SYSCALL_REGISTER_FACILITY, &id, &facility);
    syscall(KERNEL_TRACER_SYSCALL_EVENT, 32, 0, "abcd", 4, 0, 0);
  }
  return 0;
}
