// The engine's trace log. Every line is "<time> -- <text>", written to standard
// output with one formatted print and flushed at once; with "-l" standard
// output is the log file. A line carries a mask and is written only when
// `debug` AND the mask is non-zero (see the mask table in the README).
#ifndef KDL_ENGINE_TRACE_H_
#define KDL_ENGINE_TRACE_H_

#include <cstddef>
#include <string>
#include <string_view>

// The trace mask. 3 (errors and the page-flow lock/variable dump) unless the
// engine's -t option, a build or a test sets it otherwise.
extern int debug;

// Trace bits.
enum : int {
  kTraceError = 0x001,
  kTraceLock = 0x002,
  kTraceConnection = 0x004,
  kTraceTokenizer = 0x008,
  kTraceExec = 0x010,
  kTraceDaemon = 0x020,
  kTraceFlow = 0x040,
  kTraceShutdown = 0x080,
  kTraceFunction = 0x100,
};

// The one place where a mask is tested against `debug`.
inline bool trace_enabled(int mask) { return (debug & mask) != 0; }

// Formats the local time as "%d/%b/%Y:%H:%M:%S" (05/Mar/2005:14:07:09) into
// `buf`. Returns `buf`.
char* trace_timestamp(char* buf, size_t size);

// Writes "<time> -- " followed by the formatted text. Does not test the mask:
// callers use TRACE / TRACE_FN, which skip formatting when the line is off.
void trace_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes "<time> -- <signature> (<line>): " followed by the formatted text.
void trace_function_line(const char* signature, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// `text` as a log line may show bytes a client sent: at most `max_bytes` of
// it, printable ASCII as itself, every other byte (and the backslash) as
// \xHH, and "..." when it was cut.
std::string trace_printable(std::string_view text, size_t max_bytes);

#define TRACE(mask, ...)                          \
  do {                                            \
    if (trace_enabled(mask)) trace_line(__VA_ARGS__); \
  } while (0)

// A function-trace line with the caller's full signature and source line.
#define TRACE_FN(mask, ...)                                                  \
  do {                                                                       \
    if (trace_enabled(mask))                                                 \
      trace_function_line(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__);       \
  } while (0)

#endif  // KDL_ENGINE_TRACE_H_
