#include "process_awaits_input.h"

#include <sys/syscall.h>

#include <cstdlib>
#include <string>

#include "test_files.h"

bool process_awaits_input(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  // "running", or the number of the call it is blocked in and its arguments.
  if (call.empty() || call.rfind("running", 0) == 0) return false;
  const long number = atol(call.c_str());
  return number == SYS_read || number == SYS_poll || number == SYS_ppoll;
}
