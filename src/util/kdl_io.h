/* Whole-buffer writes and whole-file reads over plain descriptors, for C
 * and C++ alike. */
#ifndef KDL_UTIL_KDL_IO_H_
#define KDL_UTIL_KDL_IO_H_

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes all `size` bytes of `data` to `fd`, going on after partial writes
 * and after EINTR. Returns 0, or -1 with errno set at the first other
 * failure (some bytes may have been written then). A write that moves no
 * byte counts as a failure, so that it cannot loop for ever. On a
 * non-blocking descriptor EAGAIN is such a failure. Async-signal-safe. */
int kdl_write_all(int fd, const void* data, size_t size);

/* As kdl_write_all, but when a non-blocking descriptor's queue is full
 * (EAGAIN), waits with poll() for room instead of failing. Async-signal-safe. */
int kdl_write_all_wait(int fd, const void* data, size_t size);

/* Reads `size` bytes at `offset` of `fd` (pread, going on after partial
 * reads and EINTR), fewer only at the end of the file. Returns the count, or
 * -1 with errno set at the first failure. The file offset is left alone, so
 * several threads may read one descriptor at once. */
ssize_t kdl_pread_all(int fd, void* data, size_t size, off_t offset);

/* Reads the whole file at `path` into a new buffer of malloc, NUL-terminated
 * for convenience, that the caller frees. Returns 0 with `*data` and `*size`
 * set, or -1 with errno set and `*data` null. Reads go on after EINTR. */
int kdl_read_file(const char* path, char** data, size_t* size);

#ifdef __cplusplus
}  // extern "C"

#include <stdlib.h>

#include <string>

/* The C++ form: appends the file's bytes to `*text`. Returns false with
 * errno set (and `*text` as it was) when the file cannot be read. */
inline bool kdl_read_file(const char* path, std::string* text) {
  char* data = nullptr;
  size_t size = 0;
  if (kdl_read_file(path, &data, &size) != 0) return false;
  text->append(data, size);
  free(data);
  return true;
}
#endif

#endif /* KDL_UTIL_KDL_IO_H_ */
