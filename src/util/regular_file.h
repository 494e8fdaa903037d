/* Opening a file that someone else named (a client, a command line) so that
 * whatever lies at the name can neither hold the caller (a FIFO without a
 * writer, a terminal), nor lead it elsewhere (a symbolic link), nor feed it
 * without end (a device, a file that keeps growing): only a regular file is
 * kept, and a whole read stops at a limit. For C and C++ alike. */
#ifndef KDL_UTIL_REGULAR_FILE_H_
#define KDL_UTIL_REGULAR_FILE_H_

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `path` with `flags` (O_RDONLY, or O_WRONLY or O_RDWR with O_CREAT,
 * O_TRUNC and O_APPEND as wanted; `mode` for a file created) without
 * blocking, without following a symbolic link in its last component and
 * without taking a terminal as controlling terminal, and keeps it only when
 * it is a regular file. O_TRUNC takes effect only then, so nothing else is
 * ever truncated. Returns a close-on-exec descriptor in blocking mode, or -1
 * with errno set and, in `why` (`why_size` bytes; none when 0), a sentence
 * without a line end saying why, such as "it is a FIFO, not a regular file":
 *   ELOOP   `path` is a symbolic link;
 *   EISDIR  it is a directory;
 *   EINVAL  it is any other kind of file that is not regular (FIFO, socket,
 *           device);
 *   otherwise the error of open() or fstat() ("cannot open it: ..."). */
int kdl_open_regular(const char* path, int flags, mode_t mode, char* why, size_t why_size);

/* Reads the whole file at `path`, opened for reading as kdl_open_regular
 * opens it, into a new buffer of malloc (NUL-terminated for convenience) that
 * the caller frees. A file of more than `max_size` bytes, also one that grows
 * beyond it while it is read, is refused with EFBIG ("it is larger than 256
 * MiB"). Returns 0 with `*data` and `*size` set, or -1 with errno and `why`
 * set as above and `*data` null. Reads go on after EINTR. */
int kdl_read_regular_file(const char* path, size_t max_size, char** data, size_t* size, char* why,
                          size_t why_size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* KDL_UTIL_REGULAR_FILE_H_ */
