/* Changes to the account files as one unit: an exclusive lock beside the
 * password file for the whole read-modify-write, and every file replaced
 * whole. Each file's new contents go to a temporary file created exclusively
 * in the file's own folder (so that the rename cannot cross file systems),
 * with the owner and mode of the file, flushed to disk; only when every file
 * of the change is ready are they renamed over the old ones. A change that
 * fails before that leaves every file as it was and removes its temporary
 * files.
 *
 * Included only by am_users.c: everything here is static, so the library
 * defines no names beyond those of account_manager.h. Being C, it closes
 * each descriptor and stream by hand on every path that leaves. */
#ifndef KDL_ACCOUNTS_AM_REPLACE_H_
#define KDL_ACCOUNTS_AM_REPLACE_H_

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_manager.h"
#include "am_internal.h"

/* Edits one line in place (the buffer holds AM_EDIT_LINE_SIZE bytes) and
 * returns 1 to keep it, 0 to drop it. `complete` is 0 for the first part of a
 * line longer than the read limit, whose rest follows unchanged (or is
 * dropped with it). */
typedef int (*line_editor)(char* line, int complete, const void* context);

/* The password, plain-password and group files: at most one pending
 * replacement each. */
#define AM_MAX_STAGED 3

struct staged_file {
  char path[PATH_MAX];
  char temp[PATH_MAX]; /* the new contents, ready to be renamed over `path` */
};

/* One change in progress. Set up with change_begin, ended with change_commit
 * or change_abort (both release the lock). */
struct account_change {
  char* error; /* AM_ERROR_SIZE bytes: receives the message of a failure */
  int lock_fd; /* -1 when no lock is held */
  struct staged_file staged[AM_MAX_STAGED];
  int count;
};

__attribute__((format(printf, 2, 3))) static void change_fail(struct account_change* change,
                                                              const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(change->error, AM_ERROR_SIZE, format, args);
  va_end(args);
}

/* A change of one file by a caller that serialises its changes itself. */
static void change_begin_unlocked(struct account_change* change, char* error) {
  memset(change, 0, sizeof *change);
  change->error = error;
  change->lock_fd = -1;
}

/* ---- Lock ---------------------------------------------------------------- */

/* Takes the lock file "PASSWORD_FILE.lock" (created with mode 0600 when
 * missing, never removed: removing it would let two processes lock two
 * different files). Waits for a change in another process to end. 1, or 0
 * with the message in config->error. */
static int change_begin(struct account_change* change, AM_Config* config) {
  change_begin_unlocked(change, config->error);
  if (config->password_file[0] == '\0') {
    change_fail(change, "no password file is configured");
    return 0;
  }
  char lock_path[PATH_MAX];
  snprintf(lock_path, sizeof lock_path, "%s.lock", config->password_file);
  const int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int locked = fd >= 0;
  while (locked && flock(fd, LOCK_EX) != 0) locked = errno == EINTR;
  if (!locked) {
    change_fail(change, "cannot lock %s: %s", lock_path, strerror(errno));
    if (fd >= 0) close(fd);
    return 0;
  }
  change->lock_fd = fd;
  return 1;
}

static void change_unlock(struct account_change* change) {
  if (change->lock_fd >= 0) close(change->lock_fd); /* closing releases the lock */
  change->lock_fd = -1;
}

/* ---- Staging one file -------------------------------------------------- */

static struct staged_file* staged_for(struct account_change* change, const char* path) {
  for (int i = 0; i < change->count; ++i)
    if (strcmp(change->staged[i].path, path) == 0) return &change->staged[i];
  return NULL;
}

/* The folder of `path`, for messages and for the folder's own flush. */
static void folder_of(const char* path, char* folder, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL)
    snprintf(folder, size, ".");
  else if (slash == path)
    snprintf(folder, size, "/");
  else
    snprintf(folder, size, "%.*s", (int)(slash - path), path);
}

/* Writes `in` to `out` line by line through `edit`, then `append` (a whole
 * line, or null) on a line of its own: 1, or 0 when reading or writing
 * failed (errno tells why). */
static int copy_lines(FILE* in, FILE* out, line_editor edit, const void* context,
                      const char* append) {
  char line[AM_EDIT_LINE_SIZE];
  int at_line_start = 1;
  int keep = 1;
  int last = '\n';
  while (fgets(line, AM_FILE_LINE_SIZE, in) != NULL) {
    if (at_line_start) {
      int complete = strchr(line, '\n') != NULL;
      if (!complete) {
        const int c = getc(in);
        complete = c == EOF;
        if (c != EOF) ungetc(c, in);
      }
      keep = edit == NULL || edit(line, complete, context);
    }
    at_line_start = strchr(line, '\n') != NULL;
    if (!keep || line[0] == '\0') continue;
    if (fputs(line, out) == EOF) return 0;
    last = (unsigned char)line[strlen(line) - 1];
  }
  if (ferror(in)) return 0;
  if (append == NULL) return 1;
  if (last != '\n' && putc('\n', out) == EOF) return 0;
  return fputs(append, out) != EOF;
}

/* fsync, where the file system knows it (EINVAL: it keeps nothing to flush). */
static int flush_to_disk(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

/* Opens what the change reads of `path`: its pending new contents, or the
 * file itself. A missing file counts as empty when `may_be_missing`. Sets
 * *st to the file's owner and mode (0600 and ours for a missing file). */
static FILE* open_source(struct account_change* change, const char* path, int may_be_missing,
                         struct stat* st) {
  const struct staged_file* pending = staged_for(change, path);
  FILE* in = fopen(pending != NULL ? pending->temp : path, "re");
  int error = in == NULL ? errno : 0;
  if (in != NULL && stat(path, st) != 0) {
    error = errno;
    fclose(in);
    in = NULL;
  }
  if (in == NULL && error == ENOENT && may_be_missing && pending == NULL) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_uid = geteuid();
    st->st_gid = getegid();
    in = fopen("/dev/null", "re");
    error = errno;
  }
  if (in == NULL) change_fail(change, "cannot read %s: %s", path, strerror(error));
  return in;
}

/* An account file must be a regular file (or missing, where it may be
 * created). Replacing a symbolic link would put a file of our own in its
 * place: the link's target would silently stop getting changes, and the new
 * file would take over the target's owner, mode and lines, another user's
 * included. So a link is refused, as is anything else that is no regular
 * file; nothing is written through either. */
static int check_regular(struct account_change* change, const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return 1; /* open_source tells why it cannot be read */
  if (S_ISLNK(st.st_mode)) {
    change_fail(change, "%s is a symbolic link; it is not written through", path);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    change_fail(change, "%s is not a regular file", path);
    return 0;
  }
  return 1;
}

/* A file we may not write must not be replaced either, although its folder
 * would allow the rename. */
static int check_writable(struct account_change* change, const char* path) {
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  if (errno == ENOENT) return 1; /* a missing file that may be created */
  change_fail(change, "cannot write %s: %s", path, strerror(errno));
  return 0;
}

/* Creates "PATH.XXXXXX" exclusively with the owner and mode of the file.
 * Returns the descriptor with the name in `temp`, or -1. */
static int create_temp_beside(struct account_change* change, const char* path,
                              const struct stat* st, char* temp) {
  char folder[PATH_MAX];
  folder_of(path, folder, sizeof folder);
  if (snprintf(temp, PATH_MAX, "%s.XXXXXX", path) >= PATH_MAX) {
    change_fail(change, "cannot create a temporary file in %s: %s", folder, strerror(ENAMETOOLONG));
    return -1;
  }
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    change_fail(change, "cannot create a temporary file in %s: %s", folder, strerror(errno));
    return -1;
  }
  const int owner_ok = (st->st_uid == geteuid() && st->st_gid == getegid()) ||
                       fchown(fd, st->st_uid, st->st_gid) == 0;
  if (!owner_ok || fchmod(fd, st->st_mode & 07777) != 0) {
    change_fail(change, "cannot give the new copy of %s its owner and mode: %s", path,
                strerror(errno));
    close(fd);
    unlink(temp);
    return -1;
  }
  return fd;
}

/* Writes the new contents of `path` (its current or pending contents through
 * `edit`, then `append`) to a temporary file beside it, flushed to disk, and
 * records it as the pending replacement. Nothing is renamed yet. Returns
 * AM_REWRITE_OK or an AM_ERR_* code with the message in config->error; on a
 * failure the temporary file is gone and the file untouched. */
static int stage_file(struct account_change* change, const char* path, line_editor edit,
                      const void* context, const char* append) {
  struct staged_file* pending = staged_for(change, path);
  if (pending == NULL && change->count == AM_MAX_STAGED) {
    change_fail(change, "too many files in one change: %s", path);
    return AM_ERR_WRITE;
  }
  if (strlen(path) >= PATH_MAX) {
    change_fail(change, "cannot read %s: %s", path, strerror(ENAMETOOLONG));
    return AM_ERR_COPY;
  }
  if (!check_regular(change, path)) return AM_ERR_OPEN;
  struct stat st;
  FILE* in = open_source(change, path, append != NULL, &st);
  if (in == NULL) return AM_ERR_COPY;
  if (!check_writable(change, path)) {
    fclose(in);
    return AM_ERR_OPEN;
  }
  char temp[PATH_MAX];
  const int fd = create_temp_beside(change, path, &st, temp);
  if (fd < 0) {
    fclose(in);
    return AM_ERR_NO_TEMP;
  }
  FILE* out = fdopen(fd, "w");
  /* errno right after the first failing call says why. */
  int ok = out != NULL && copy_lines(in, out, edit, context, append) && fflush(out) == 0 &&
           flush_to_disk(fd);
  int saved = errno;
  if (out == NULL) {
    close(fd);
  } else if (fclose(out) != 0 && ok) {
    ok = 0;
    saved = errno;
  }
  fclose(in);
  if (!ok) {
    change_fail(change, "cannot write the new copy of %s: %s", path, strerror(saved));
    unlink(temp);
    return AM_ERR_WRITE;
  }
  if (pending == NULL) {
    pending = &change->staged[change->count++];
    snprintf(pending->path, sizeof pending->path, "%s", path);
  } else {
    unlink(pending->temp);
  }
  memcpy(pending->temp, temp, sizeof temp);
  return AM_REWRITE_OK;
}

/* ---- Ending a change ----------------------------------------------------- */

static void change_abort(struct account_change* change) {
  for (int i = 0; i < change->count; ++i) unlink(change->staged[i].temp);
  change->count = 0;
  change_unlock(change);
}

/* Makes the renames themselves durable. */
static int sync_folder(const char* path) {
  char folder[PATH_MAX];
  folder_of(path, folder, sizeof folder);
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int ok = flush_to_disk(fd);
  close(fd);
  return ok;
}

/* Renames every pending file over its old one, then releases the lock.
 * AM_REWRITE_OK, or AM_ERR_REPLACE with the message in config->error (the
 * files renamed before the failure keep their new contents; the message
 * names the first file left as it was). */
static int change_commit(struct account_change* change) {
  int result = AM_REWRITE_OK;
  for (int i = 0; i < change->count && result == AM_REWRITE_OK; ++i) {
    const struct staged_file* f = &change->staged[i];
    if (rename(f->temp, f->path) != 0) {
      change_fail(change, "cannot replace %s: %s", f->path, strerror(errno));
      for (int j = i; j < change->count; ++j) unlink(change->staged[j].temp);
      result = AM_ERR_REPLACE;
    } else if (!sync_folder(f->path)) {
      change_fail(change, "%s was replaced, but its folder could not be flushed to disk: %s",
                  f->path, strerror(errno));
      for (int j = i + 1; j < change->count; ++j) unlink(change->staged[j].temp);
      result = AM_ERR_REPLACE;
    }
  }
  change->count = 0;
  change_unlock(change);
  return result;
}

#endif /* KDL_ACCOUNTS_AM_REPLACE_H_ */
