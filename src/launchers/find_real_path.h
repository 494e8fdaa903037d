/* Where a launcher really lies.
 *
 * A launcher is normally started through a symbolic link or found through
 * PATH, so the name it was started under says little about where its own
 * file is; every tree path it sets up is relative to that file's directory.
 * These routines locate the started file and follow every symbolic link in
 * it, in the file name and in each directory above it, until a path of real
 * directories and a real file remains.
 *
 * Plain functions on NUL-terminated byte strings, no global state, no
 * output. Safe to call from any thread; the one process-wide thing they read
 * is the current working directory. The header compiles as C and as C++.
 */
#ifndef KDL_LAUNCHERS_FIND_REAL_PATH_H_
#define KDL_LAUNCHERS_FIND_REAL_PATH_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the work buffers and of the result buffers that find_real_path
 * expects; every path handled must fit it with its terminating NUL. */
#define FIND_REAL_PATH_BUFFER_SIZE 4096

/* Most symbolic links followed in one call (the kernel's own limit for one
 * path lookup); one more ends the call with -1 and errno ELOOP. */
#define FIND_REAL_PATH_MAX_LINKS 40

/* Cleans the absolute path `path` in place, lexically, without looking at
 * the file system:
 *   - a run of slashes becomes one slash, except that a leading pair of
 *     slashes stays ("//a" stays, "///a" becomes "//a");
 *   - "/./" becomes "/";
 *   - "/name/../" becomes "/", the preceding component going with the
 *     dot-dot; a dot-dot directly below the root is dropped ("/../b" becomes
 *     "/b"), so the result stays absolute.
 * One or two dots at the very end (no slash after them) and names that merely
 * begin with dots (".x", "..x", "...") are left as they are. The string never
 * grows. A colon-separated list of absolute paths is cleaned element by
 * element, since only the slashes are looked at. A relative path gets the
 * same treatment except that a dot-dot with no slash before its component is
 * left in place. A null `path` is ignored. */
void remove_relative_paths(char *path);

/* Locates the file started as `filename` and resolves every symbolic link
 * on its path.
 *
 * `filename` containing a "/" is taken as it is (absolute) or against the
 * current directory (relative). Otherwise `pathlist`, a colon-separated list,
 * is searched from left to right: the candidate is entry + "/" + filename,
 * where an entry "." stands for the current directory, an empty entry for
 * the root directory ("/filename") and any other relative entry is taken
 * against the current directory. The first candidate that is a regular file
 * or a symbolic link (lstat, execute permission not tested) wins;
 * directories, devices, FIFOs and missing names are skipped. A null or empty
 * `pathlist` holds no entries.
 *
 * `realpath` and `realname` are the caller's buffers of
 * FIND_REAL_PATH_BUFFER_SIZE bytes each; both are emptied on entry.
 *
 * Returns:
 *    0  `realpath` holds the absolute real directory of the file, ending
 *       with "/", and `realname` the last component of the fully resolved
 *       path (the final link target's name, not necessarily `filename`'s).
 *    1  `filename` has no "/" and no entry of `pathlist` holds a usable file.
 *   -1  the path cannot be resolved; errno tells why: a component cannot be
 *       examined (ENOENT for a dangling link, EACCES, ...), the current
 *       directory cannot be queried, a link cannot be read, more than
 *       FIND_REAL_PATH_MAX_LINKS links were met (ELOOP), or a path, a link
 *       text or a result does not fit its buffer (ENAMETOOLONG, never a
 *       truncated path), or an argument is null (EINVAL).
 * On 1 and -1 both buffers hold the empty string. */
int find_real_path(const char *filename, const char *pathlist, char *realpath, char *realname);

/* As find_real_path, for result buffers of other sizes: `realpath` holds
 * `realpath_size` bytes and `realname` holds `realname_size` bytes. A result
 * that does not fit its buffer gives -1 with errno ENAMETOOLONG. The work
 * buffers keep FIND_REAL_PATH_BUFFER_SIZE bytes. */
int find_real_path_sized(const char *filename, const char *pathlist, char *realpath,
                         size_t realpath_size, char *realname, size_t realname_size);

#ifdef __cplusplus
}
#endif

#endif /* KDL_LAUNCHERS_FIND_REAL_PATH_H_ */
