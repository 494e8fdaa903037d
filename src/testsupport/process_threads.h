// How many threads a running process has, for tests that bound them.
#ifndef KDL_TESTSUPPORT_PROCESS_THREADS_H_
#define KDL_TESTSUPPORT_PROCESS_THREADS_H_

#include <sys/types.h>

// The "Threads:" count of /proc/PID/status (the calling process for 0), or
// -1 when the process is gone or the file cannot be read.
int process_threads(pid_t pid = 0);

#endif  // KDL_TESTSUPPORT_PROCESS_THREADS_H_
