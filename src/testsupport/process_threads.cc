/*
 * Reads the process's status file from /proc and parses the number after its Threads: label.
 */
#include "process_threads.h"

#include <cstdlib>
#include <string>

#include "test_files.h"

int process_threads(pid_t pid) {
  const std::string status =
      read_file(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  // The leading newline makes the label match only at the start of a line.
  const std::string field = "\nThreads:";
  const size_t at = status.find(field);
  if (at == std::string::npos) return -1;
  return atoi(status.c_str() + at + field.size());
}
