/* Real-path resolution shared by the launchers; each launcher carries its
 * own copy of this unit. */
#include "find_real_path.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferSize = FIND_REAL_PATH_BUFFER_SIZE };

/* Deletes `count` bytes at `at`, moving the rest of the string (terminator
 * included) left over them. */
static void delete_bytes(char *at, size_t count) {
  memmove(at, at + count, strlen(at + count) + 1);
}

void remove_relative_paths(char *path) {
  if (path == NULL) return;
  char *slash = strchr(path, '/');
  while (slash != NULL) {
    if (slash[1] == '/') {
      /* A leading pair of slashes may mean something else than one slash,
       * so it stays; a third slash after it is still collapsed. */
      if (slash == path) {
        slash = path + 1;
      } else {
        delete_bytes(slash, 1);
      }
      continue;
    }
    if (slash[1] == '.' && slash[2] == '/') {
      delete_bytes(slash, 2);
      continue;
    }
    if (slash[1] == '.' && slash[2] == '.' && slash[3] == '/') {
      if (slash == path) {
        /* Nothing above the root: dropping the step keeps the path absolute. */
        delete_bytes(slash, 3);
        continue;
      }
      char *start = slash;
      while (start > path && start[-1] != '/') --start;
      if (start > path) {
        --start; /* the slash that begins the preceding component */
        delete_bytes(start, (size_t)(slash - start) + 3);
        slash = start;
        continue;
      }
      /* A relative path with no slash before its first component: which
       * directory that component names is unknown here, so it stays. */
    }
    slash = strchr(slash + 1, '/');
  }
}

/* Appends `text` to the string in `out` (kBufferSize bytes). Returns 0, or
 * -1 with errno ENAMETOOLONG when it does not fit; never truncates. */
static int append(char *out, const char *text) {
  size_t used = strlen(out);
  size_t len = strlen(text);
  if (used + len >= kBufferSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out + used, text, len + 1);
  return 0;
}

/* Joins up to three texts into `out`; a null text is skipped. Returns 0 or
 * -1 as append does. */
static int join(char *out, const char *a, const char *b, const char *c) {
  out[0] = '\0';
  if (append(out, a) != 0) return -1;
  if (b != NULL && append(out, b) != 0) return -1;
  if (c != NULL && append(out, c) != 0) return -1;
  return 0;
}

/* Writes the candidate for one search-list entry (`len` bytes at `entry`)
 * into `fullpath`. Returns 0, or -1 when the candidate cannot be formed. */
static int make_candidate(const char *entry, size_t len, const char *filename, char *fullpath) {
  char dir[kBufferSize];
  if (len >= sizeof dir) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(dir, entry, len);
  dir[len] = '\0';
  if (len == 0 || dir[0] == '/') return join(fullpath, dir, "/", filename);
  /* "." and any other relative entry name a directory below the current
   * one; the walk that follows needs an absolute path. */
  char cwd[kBufferSize];
  if (getcwd(cwd, sizeof cwd) == NULL) return -1;
  if (join(fullpath, cwd, "/", dir) != 0) return -1;
  if (append(fullpath, "/") != 0) return -1;
  return append(fullpath, filename);
}

/* Searches `pathlist` for `filename`. Returns 0 with the candidate in
 * `fullpath`, or 1 when no entry holds a regular file or a link of that
 * name. Entries whose candidate cannot be formed are skipped like missing
 * names. */
static int search_list(const char *filename, const char *pathlist, char *fullpath) {
  if (pathlist == NULL || pathlist[0] == '\0') return 1;
  const char *entry = pathlist;
  for (;;) {
    const char *end = strchr(entry, ':');
    size_t len = end != NULL ? (size_t)(end - entry) : strlen(entry);
    struct stat st;
    if (make_candidate(entry, len, filename, fullpath) == 0 && lstat(fullpath, &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      return 0;
    }
    if (end == NULL) return 1;
    entry = end + 1;
  }
}

/* Puts the absolute, not yet resolved path of the started file into
 * `fullpath`. Returns 0, 1 (not found in the list) or -1. */
static int locate(const char *filename, const char *pathlist, char *fullpath) {
  if (strchr(filename, '/') == NULL) return search_list(filename, pathlist, fullpath);
  if (filename[0] == '/') return join(fullpath, filename, NULL, NULL);
  char cwd[kBufferSize];
  if (getcwd(cwd, sizeof cwd) == NULL) return -1;
  return join(fullpath, cwd, "/", filename);
}

/* Cleans the path under resolution. Besides what remove_relative_paths does,
 * a "." or ".." at the end and trailing slashes are settled too: they arise
 * from link texts such as ".." or "/z/", and would otherwise reach the result
 * as components of their own. `fullpath` holds at most kBufferSize - 1
 * characters in a buffer of kBufferSize + 1 bytes: room for the slash added
 * here. */
static void clean_walk_path(char *fullpath) {
  size_t len = strlen(fullpath);
  fullpath[len] = '/';
  fullpath[len + 1] = '\0';
  remove_relative_paths(fullpath);
  len = strlen(fullpath);
  while (len > 1 && fullpath[len - 1] == '/') fullpath[--len] = '\0';
}

/* Replaces the link `fullpath` by its target: an absolute text replaces the
 * whole path, a relative one replaces the last component. Returns 0, or -1
 * when the link cannot be read or the result does not fit. */
static int follow_link(char *fullpath, char *linkfile) {
  ssize_t n = readlink(fullpath, linkfile, kBufferSize);
  if (n < 0) return -1;
  if (n >= kBufferSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  linkfile[n] = '\0';
  size_t keep = 0;
  if (linkfile[0] != '/') keep = (size_t)(strrchr(fullpath, '/') - fullpath) + 1;
  if (keep + (size_t)n >= kBufferSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(fullpath + keep, linkfile, (size_t)n + 1);
  clean_walk_path(fullpath);
  return 0;
}

/* Puts "/" + `component` in front of `built` (kBufferSize bytes, holding
 * `*built_len` characters). Returns 0, or -1 when it does not fit. */
static int prepend_component(char *built, size_t *built_len, const char *component) {
  size_t len = strlen(component);
  if (*built_len + len + 1 >= kBufferSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memmove(built + len + 1, built, *built_len + 1);
  built[0] = '/';
  memcpy(built + 1, component, len);
  *built_len += len + 1;
  return 0;
}

/* Walks `fullpath` (absolute, cleaned) from its last component towards the
 * root, replacing every link by its target, and writes the real path into
 * `built`. Returns 0 or -1. */
static int resolve(char *fullpath, char *built) {
  char linkfile[kBufferSize];
  size_t built_len = 0;
  int links = 0;
  built[0] = '\0';
  while (fullpath[0] != '\0') {
    struct stat st;
    int rc;
    while ((rc = lstat(fullpath, &st)) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > FIND_REAL_PATH_MAX_LINKS) {
        errno = ELOOP;
        return -1;
      }
      if (follow_link(fullpath, linkfile) != 0) return -1;
    }
    if (rc != 0) return rc;
    char *slash = strrchr(fullpath, '/');
    if (slash == NULL) {
      errno = EINVAL;
      return -1;
    }
    /* An empty component (the root itself, or the first of a leading pair
     * of slashes) names no directory of its own. */
    if (slash[1] != '\0' && prepend_component(built, &built_len, slash + 1) != 0) return -1;
    *slash = '\0';
  }
  return 0;
}

/* Splits the real path `built` into its directory (with the trailing slash)
 * and its last component. Returns 0, or -1 when either does not fit. */
static int split_result(const char *built, char *realpath, size_t realpath_size, char *realname,
                        size_t realname_size) {
  const char *slash = strrchr(built, '/');
  const char *name = slash != NULL ? slash + 1 : "";
  size_t dir_len = slash != NULL ? (size_t)(slash - built) + 1 : 1;
  size_t name_len = strlen(name);
  if (dir_len >= realpath_size || name_len >= realname_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (slash != NULL) {
    memcpy(realpath, built, dir_len);
  } else {
    realpath[0] = '/';
  }
  realpath[dir_len] = '\0';
  memcpy(realname, name, name_len + 1);
  return 0;
}

int find_real_path_sized(const char *filename, const char *pathlist, char *realpath,
                         size_t realpath_size, char *realname, size_t realname_size) {
  if (realpath == NULL || realname == NULL || realpath_size == 0 || realname_size == 0) {
    errno = EINVAL;
    return -1;
  }
  realpath[0] = '\0';
  realname[0] = '\0';
  if (filename == NULL) {
    errno = EINVAL;
    return -1;
  }
  /* One spare byte lets clean_walk_path end the path with a slash. */
  char fullpath[kBufferSize + 1];
  char built[kBufferSize];
  int rc = locate(filename, pathlist, fullpath);
  if (rc != 0) return rc;
  clean_walk_path(fullpath);
  if (resolve(fullpath, built) != 0 ||
      split_result(built, realpath, realpath_size, realname, realname_size) != 0) {
    realpath[0] = '\0';
    realname[0] = '\0';
    return -1;
  }
  return 0;
}

int find_real_path(const char *filename, const char *pathlist, char *realpath, char *realname) {
  return find_real_path_sized(filename, pathlist, realpath, FIND_REAL_PATH_BUFFER_SIZE, realname,
                              FIND_REAL_PATH_BUFFER_SIZE);
}
