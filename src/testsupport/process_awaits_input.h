// Whether a process sits waiting for input, for tests that must act only
// once a client has sent its request and waits for the reply.
#ifndef KDL_TESTSUPPORT_PROCESS_AWAITS_INPUT_H_
#define KDL_TESTSUPPORT_PROCESS_AWAITS_INPUT_H_

#include <sys/types.h>

// True while process `pid` is blocked in read(2), poll(2) or ppoll(2), as
// /proc/PID/syscall shows; false when it runs, makes another call or is gone.
bool process_awaits_input(pid_t pid);

#endif  // KDL_TESTSUPPORT_PROCESS_AWAITS_INPUT_H_
