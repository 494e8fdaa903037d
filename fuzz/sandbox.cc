/*
 * Confines what a fuzzed input can do by standing in for the C library's process, signal and file
 * calls, which the linker routes here under their __wrap_ names. sandbox_init runs once: it picks
 * or makes a base directory, writes webpages/badpost.html under it and leaves the process in
 * base/work. sandbox_begin and sandbox_end then bracket each input by setting and clearing one
 * atomic flag. Every wrapper reads that flag: when it is clear the call goes straight to __real_X,
 * and when it is set process and signal calls fail and file calls are filtered by path.
 * sandbox_end also empties the working directory, and an atexit handler removes a base that
 * mkdtemp made.
 */
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Set while the engine works on one input; read by the engine's threads too.
std::atomic<bool> sandboxed{false};

// The base stays a relative path when $KDL_FUZZ_SANDBOX gives one. own_base is set only after
// mkdtemp succeeds, and remove_sandbox returns early without it, so a directory that was given is
// never deleted.
std::string sandbox_base;
bool own_base = false;

// Accepts a single path component only: "log.txt" passes, while "sub/log.txt", "/log.txt", "", "."
// and ".." all fail.
bool plain_name(const char* path) {
  return path != nullptr && path[0] != '\0' && strchr(path, '/') == nullptr &&
         strcmp(path, ".") != 0 && strcmp(path, "..") != 0;
}

// A plain name, or one given as "./NAME": a file in the working directory.
bool local_name(const char* path) {
  // Strips only one "./": "././a" becomes "./a", which still holds a slash and is refused.
  if (path != nullptr && strncmp(path, "./", 2) == 0) path += 2;
  return plain_name(path);
}

// Writes are limited to local names. Reads also accept the two fixed paths, matched exactly. For
// example, "/etc/hosts" opened read-only is not local and not listed, so it gives false.
bool allowed(const char* path, bool writes) {
  if (local_name(path)) return true;
  if (writes || path == nullptr) return false;
  return strcmp(path, "/dev/null") == 0 || strcmp(path, "../webpages/badpost.html") == 0;
}

bool open_writes(int flags) {
  // O_CREAT or O_TRUNC counts as writing even with O_RDONLY, because either can create or empty a
  // file.
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Any of 'w', 'a' or '+' writes, so "r+" counts as writing while "r" and "rb" do not. A null mode
// counts as a read.
bool fopen_writes(const char* mode) { return mode != nullptr && strpbrk(mode, "wa+") != nullptr; }

// The mode argument of open and openat, present when a file may be created.
mode_t creation_mode(int flags, va_list args) {
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared. Only in these cases
  // does the caller pass a mode, and reading it in any other case would take an argument that is
  // not there.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    return static_cast<mode_t>(va_arg(args, int));
  // Zero is passed on to the real open, which ignores the mode without O_CREAT or O_TMPFILE.
  return 0;
}

// Not recursive: a subdirectory fails unlink and is left in place, along with its contents.
void remove_work_files() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    // Entries are removed while the directory is still being read; readdir returning null ends the
    // loop both at the end and on an error.
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) unlink(entry->d_name);
  }
  closedir(dir);
}

// Each chdir is checked before the relative rmdir and unlink calls that follow it, so they never
// run against an unknown directory.
void remove_sandbox() {
  if (!own_base || chdir(sandbox_base.c_str()) != 0) return;
  // If work cannot be entered, its files stay and the rmdir below fails on the non-empty
  // directory.
  if (chdir("work") == 0) {
    remove_work_files();
    if (chdir("..") != 0) return;
  }
  rmdir("work");
  unlink("webpages/badpost.html");
  rmdir("webpages");
  // The process leaves the base first, then removes it by the path mkdtemp returned.
  if (chdir("/") == 0) rmdir(sandbox_base.c_str());
}

// A CGI-style header, a blank line and a small HTML body, written as the bad-post page.
const char kBadPost[] = "Content-type: text/html\n\n<html><body>Bad post</body></html>\n";

}  // namespace

bool sandbox_init() {
  const char* given = getenv("KDL_FUZZ_SANDBOX");
  struct stat st;
  // The variable is used only when it names an existing directory; otherwise a new one is made in
  // /tmp.
  if (given != nullptr && stat(given, &st) == 0 && S_ISDIR(st.st_mode)) {
    sandbox_base = given;
  } else {
    // mkdtemp fills in the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kdl-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    sandbox_base = pattern;
    own_base = true;
    atexit(remove_sandbox);
  }
  if (chdir(sandbox_base.c_str()) != 0) return false;
  // Results are ignored so that work and webpages left under a given base are reused; a real
  // failure shows up at the fopen or chdir below.
  mkdir("work", 0700);
  mkdir("webpages", 0700);
  FILE* page = fopen("webpages/badpost.html", "w");
  if (page == nullptr) return false;
  fputs(kBadPost, page);
  fclose(page);
  // Ending in work is what makes the allowed read path "../webpages/badpost.html" resolve to the
  // page written above.
  return chdir("work") == 0;
}

void sandbox_begin() { sandboxed = true; }

void sandbox_end() {
  sandboxed = false;
  // Operates on the current directory, so every file an input left there is deleted before the
  // next input.
  remove_work_files();
}

// The wrapped calls. The linker sends the fuzz target's references to X to
// __wrap_X, and __real_X is the C library's X.
extern "C" {

pid_t __real_fork();
int __real_execve(const char* path, char* const argv[], char* const envp[]);
int __real_execv(const char* path, char* const argv[]);
int __real_execvp(const char* file, char* const argv[]);
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
int __real_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
FILE* __real_popen(const char* command, const char* type);
int __real_system(const char* command);
int __real_kill(pid_t pid, int sig);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
int __real_mkstemp(char* name_template);
int __real_mkostemp(char* name_template, int flags);
int __real_rename(const char* from, const char* to);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_unlink(const char* path);

pid_t __wrap_fork() {
  // Fails like a real fork, returning -1 with errno set, so the caller takes its error path and no
  // child exists.
  if (!sandboxed) return __real_fork();
  errno = EPERM;
  return -1;
}

int __wrap_execve(const char* path, char* const argv[], char* const envp[]) {
  if (!sandboxed) return __real_execve(path, argv, envp);
  errno = EPERM;
  return -1;
}

int __wrap_execv(const char* path, char* const argv[]) {
  if (!sandboxed) return __real_execv(path, argv);
  errno = EPERM;
  return -1;
}

int __wrap_execvp(const char* file, char* const argv[]) {
  if (!sandboxed) return __real_execvp(file, argv);
  errno = EPERM;
  return -1;
}

int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (!sandboxed) return __real_posix_spawn(pid, path, actions, attr, argv, envp);
  // posix_spawn reports failure through its return value rather than errno; *pid is left
  // untouched.
  return EPERM;
}

int __wrap_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (!sandboxed) return __real_posix_spawnp(pid, file, actions, attr, argv, envp);
  return EPERM;
}

FILE* __wrap_popen(const char* command, const char* type) {
  if (!sandboxed) return __real_popen(command, type);
  errno = EPERM;
  return nullptr;
}

int __wrap_system(const char* command) {
  if (!sandboxed) return __real_system(command);
  errno = EPERM;
  return -1;
}

int __wrap_kill(pid_t pid, int sig) {
  if (!sandboxed) return __real_kill(pid, sig);
  errno = EPERM;
  return -1;
}

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  // The optional mode must be pulled from the variadic arguments before deciding, because the real
  // call needs it passed on.
  mode_t mode = creation_mode(flags, args);
  va_end(args);
  if (sandboxed && !allowed(path, open_writes(flags))) {
    // ENOENT makes a refused path look like a missing file to the caller.
    errno = ENOENT;
    return -1;
  }
  return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = creation_mode(flags, args);
  va_end(args);
  if (sandboxed && !allowed(path, open_writes(flags))) {
    errno = ENOENT;
    return -1;
  }
  return __real_open64(path, flags, mode);
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = creation_mode(flags, args);
  va_end(args);
  // Any directory descriptor other than AT_FDCWD is refused whatever the path, since a plain name
  // relative to another directory could land outside work.
  if (sandboxed && (dirfd != AT_FDCWD || !allowed(path, open_writes(flags)))) {
    errno = ENOENT;
    return -1;
  }
  return __real_openat(dirfd, path, flags, mode);
}

int __wrap_creat(const char* path, mode_t mode) {
  // creat always creates or truncates, so it is checked as a write.
  if (sandboxed && !allowed(path, true)) {
    errno = ENOENT;
    return -1;
  }
  return __real_creat(path, mode);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (sandboxed && !allowed(path, fopen_writes(mode))) {
    errno = ENOENT;
    return nullptr;
  }
  return __real_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  if (sandboxed && !allowed(path, fopen_writes(mode))) {
    errno = ENOENT;
    return nullptr;
  }
  return __real_fopen64(path, mode);
}

// A file replaced whole is made with mkostemp and renamed over its target;
// the C library's own open inside mkostemp is not wrapped, so the names are
// checked here.
int __wrap_mkstemp(char* name_template) {
  // A template such as "saveXXXXXX" passes; "/tmp/saveXXXXXX" is refused before any file is made.
  if (sandboxed && !local_name(name_template)) {
    errno = ENOENT;
    return -1;
  }
  return __real_mkstemp(name_template);
}

int __wrap_mkostemp(char* name_template, int flags) {
  if (sandboxed && !local_name(name_template)) {
    errno = ENOENT;
    return -1;
  }
  return __real_mkostemp(name_template, flags);
}

int __wrap_rename(const char* from, const char* to) {
  // Both ends must be local, so rename("a", "../a") and rename("/x", "a") both fail.
  if (sandboxed && !(local_name(from) && local_name(to))) {
    errno = ENOENT;
    return -1;
  }
  return __real_rename(from, to);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  // Refused outright, even with AT_FDCWD on both sides.
  if (sandboxed) {
    errno = EPERM;
    return -1;
  }
  return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_unlink(const char* path) {
  if (sandboxed && !local_name(path)) {
    errno = ENOENT;
    return -1;
  }
  return __real_unlink(path);
}

}  // extern "C"
