// Keeps fuzzed requests from reaching outside the fuzzer's process.
//
// A request may ask the engine to start background programs, run screen
// programs, save and load variable files at any path and signal processes.
// The fuzz target that feeds requests to the dispatcher is linked with
// `--wrap` for the C library's process, signal and file-opening calls (see
// fuzz/CMakeLists.txt); while the sandbox is active those calls behave as
// follows, and outside it they pass straight through:
// - fork, vfork, the exec family, posix_spawn, popen, system: fail, nothing
//   runs (errno EPERM);
// - kill: fails (errno EPERM), no process is signalled;
// - open, fopen and their variants: writing, creating or truncating only a
//   plain file name (no "/") in the sandbox's working directory; reading only
//   such names, "/dev/null" and the bad-post page "../webpages/badpost.html";
//   anything else fails with errno ENOENT ("./NAME" counts as NAME);
// - mkstemp, mkostemp, rename and unlink: only such plain names (ENOENT);
//   renameat fails (EPERM). A saved file is made with mkostemp and renamed
//   over its target, and the C library's open inside mkostemp is not
//   wrapped: without these a fuzzed save replaced files anywhere.
#ifndef KDL_FUZZ_SANDBOX_H_
#define KDL_FUZZ_SANDBOX_H_

// Makes the working directory a fresh directory ("work", with a sibling
// "webpages/badpost.html") under $KDL_FUZZ_SANDBOX when that names a
// directory, else under a new directory in /tmp. Call once, before any
// input. Returns false when the directory cannot be made.
bool sandbox_init();

// Calls made between begin and end follow the rules above. end also removes
// every file that the calls left in the working directory, so that inputs
// do not see each other's files.
void sandbox_begin();
void sandbox_end();

#endif  // KDL_FUZZ_SANDBOX_H_
