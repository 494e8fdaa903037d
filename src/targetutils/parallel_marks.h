// Runs a large regular file through the mark scanner on several threads.
//
// The file is cut into segments. A worker reads a segment and scans it as if
// it began outside any literal or block, from just after its first line
// feed, noting where its scan stands every few KiB. The caller's thread
// joins the segments in order: it scans the start of each from where the
// previous one really ended, up to the first place where its scan and the
// worker's stand the same, and takes the worker's output from there on. When
// they never meet, it scans the whole segment itself; the output is always
// exactly that of one scan of the whole input.
#ifndef KDL_TARGETUTILS_PARALLEL_MARKS_H_
#define KDL_TARGETUTILS_PARALLEL_MARKS_H_

#include <string>

#include "mark_scanner.h"

enum class filter_result { done, read_error, write_error };

// True when `fd` is a regular file with enough left to read (from its
// offset) for the threads to pay, on a machine with more than one processor.
bool worth_scanning_in_parallel(int fd);

// Filters `fd` from its offset to its end, writing the output to `out_fd`.
// `*scanner` stands where the input before the offset left it, and at the
// end where the whole input leaves it; `*out` holds output not yet written,
// before and after. On read_error or write_error errno tells why; the
// output of the segments before a failed read is written or in `*out`.
filter_result scan_file_in_parallel(int fd, int out_fd, mark_scanner* scanner, std::string* out);

#endif  // KDL_TARGETUTILS_PARALLEL_MARKS_H_
