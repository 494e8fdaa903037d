// Summary of a processor description in the kernel's "/proc/cpuinfo"
// format: processor count, model, clock rate and total BogoMIPS.
#ifndef KDL_TARGETUTILS_CPUINFO_SUMMARY_H_
#define KDL_TARGETUTILS_CPUINFO_SUMMARY_H_

#include <string>
#include <string_view>

struct cpuinfo_summary {
  int count = 0;       // "Processor" and "Type" lines seen
  std::string model;   // value of the last "Processor" line; empty if none
  int mhz = 0;         // integer part of the last "cpu MHz" value; 0 if none
  float bogomips = 0;  // sum of the "BogoMIPS" values, in single precision
};

// Longest line: a line longer than this is taken in pieces of this size.
constexpr size_t kCpuinfoLineMax = 8192;

// Adds one line (without its line feed). A line without ":" is ignored;
// otherwise the key is the text before the ":" less its last character and
// the value the text after it less leading white space. Keys are matched by
// prefix, and one line may match several. Text after a NUL byte is ignored.
void cpuinfo_add_line(cpuinfo_summary* summary, std::string_view line);

// Reads the description from `fd` to its end, line by line as above.
// Returns true, or false with `*err` set ("read: <reason>") on a read error;
// the summary then holds the lines read before it.
bool cpuinfo_read(int fd, cpuinfo_summary* summary, std::string* err);

#endif  // KDL_TARGETUTILS_CPUINFO_SUMMARY_H_
