/* Helpers shared by the account manager's sources. All static inline, so the
 * library exports no names beyond those of account_manager.h. */
#ifndef KDL_ACCOUNTS_AM_INTERNAL_H_
#define KDL_ACCOUNTS_AM_INTERNAL_H_

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "account_manager.h"

/* Copies `source` into a field of `capacity` bytes (terminator included) when
 * it fits: 1. Otherwise leaves the field as it was: 0. */
static inline int am_copy_field(char* field, size_t capacity, const char* source) {
  size_t n = strlen(source);
  if (n >= capacity) return 0;
  memcpy(field, source, n + 1);
  return 1;
}

#define AM_COPY(field, source) am_copy_field((field), sizeof(field), (source))

/* Puts the message of a failure into config->error, for the caller to show. */
__attribute__((format(printf, 2, 3))) static inline void am_fail(AM_Config* config,
                                                                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(config->error, sizeof config->error, format, args);
  va_end(args);
}

/* A UID or base held as decimal text, read the lenient way the files have
 * always been read: leading digits count, anything else gives 0. */
static inline int am_number(const char* text) {
  long v = strtol(text, NULL, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

/* A command-line number: the whole text must be a decimal integer in int
 * range. 1 with *value set, else 0. */
static inline int am_strict_number(const char* text, int* value) {
  char* end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  *value = (int)v;
  return 1;
}

/* Reads one physical line into `buffer` (`size` bytes). A line that does not
 * fit is cut: *cut is set and the rest of it is read and dropped, so that a
 * tail is never taken for a line of its own. 0, or -1 at end of file. */
static inline int am_read_line(FILE* file, char* buffer, int size, int* cut) {
  *cut = 0;
  if (fgets(buffer, size, file) == NULL) return -1;
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') return 0;
  int c = getc(file);
  if (c == EOF) return 0;
  if (c == '\n') return 0; /* exactly full: nothing was lost but the line end */
  *cut = 1;
  while (c != EOF && c != '\n') c = getc(file);
  return 0;
}

/* The column 0 of `line` equals `name` (both non-empty). `scratch` holds
 * AM_EDIT_LINE_SIZE bytes; `line` is shorter than that. */
static inline int am_column0_is(const char* line, const char* name, char* scratch) {
  return ExtractColumn(line, scratch, 0) == 0 && strcmp(scratch, name) == 0;
}

#endif /* KDL_ACCOUNTS_AM_INTERNAL_H_ */
