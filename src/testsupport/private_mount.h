// Test support: a private mount namespace for the calling process, so that a
// test can mount a small file system (a full disk) that nobody else sees.
#ifndef KDL_TESTSUPPORT_PRIVATE_MOUNT_H_
#define KDL_TESTSUPPORT_PRIVATE_MOUNT_H_

#include <string>

// Moves the calling process (which must still be single-threaded for the
// user-namespace path) into a mount namespace of its own: as root directly,
// otherwise inside a new user namespace that maps the caller to root. Mounts
// made afterwards stay in that namespace. Returns an empty string on
// success, else why not (for the test's skip message).
std::string enter_private_mount_namespace();

#endif  // KDL_TESTSUPPORT_PRIVATE_MOUNT_H_
