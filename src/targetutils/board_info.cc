// board-info: prints a four-line summary of the running system (kernel,
// processors, clock, BogoMIPS, memory, C library) for a quick look at a
// board, or at a saved processor description from one.
//
//   board-info          report from /proc/cpuinfo
//   board-info FILE     report from FILE (any text but "-v" and "-h")
//   board-info -v       version
//   board-info -h       help
//
// Exit status: 0; 254 when /proc/cpuinfo cannot be read; 255 when FILE
// cannot be read; 1 when standard output cannot be written.

#include <errno.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "cpuinfo_summary.h"
#include "unique_fd.h"

namespace {

const char kVersion[] = "1.1.8";
const char kHelp[] =
    " -h   print this help\n"
    " -v   print board-info version\n";
const char kDefaultFile[] = "/proc/cpuinfo";

const char* const kCountWords[] = {"Unknown", "One",   "Two",  "Three", "Four",   "Five",  "Six",
                                   "Seven",   "Eight", "Nine", "Ten",   "Eleven", "Twelve"};

// Opens and summarises `path`. Returns false when it cannot be opened or
// read.
bool summarise(const char* path, cpuinfo_summary* summary) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string err;
  return cpuinfo_read(fd.get(), summary, &err);
}

// The memory size in MiB from the size of the kernel's memory image, in
// 64 bits so that 2 GiB and more come out right. On failure the message
// goes to standard output (the report follows it) and the figure is 0.
long long memory_mib() {
  struct stat st;
  if (stat("/proc/kcore", &st) != 0) {
    printf("Could not stat /proc/kcore, failing\n");
    return 0;
  }
  return static_cast<long long>(st.st_size) / 1048576;
}

// The C library's version as three numbers, e.g. "2.36" becomes "2.36.0".
std::string libc_version() {
  const char* text = gnu_get_libc_version();
  while (*text != '\0' && (*text < '0' || *text > '9')) ++text;
  int major = 0, minor = 0, patch = 0;
  sscanf(text, "%d.%d.%d", &major, &minor, &patch);
  char out[64];
  snprintf(out, sizeof out, "%d.%d.%d", major, minor, patch);
  return out;
}

void print_report(const cpuinfo_summary& cpu, long long memory) {
  struct utsname name;
  memset(&name, 0, sizeof name);
  uname(&name);
  printf("%s %s %s %s\n", name.sysname, name.nodename, name.release, name.version);
  if (cpu.count <= 12) {
    printf("%s %s ", kCountWords[cpu.count], cpu.model.c_str());
  } else {
    printf("%i %s ", cpu.count, cpu.model.c_str());
  }
  const char* plural = cpu.count >= 2 ? "s" : "";
  if (cpu.mhz != 0) {
    printf("%dMHz processor%s, %0.2f total bogomips, %lldM RAM\n", cpu.mhz, plural,
           static_cast<double>(cpu.bogomips), memory);
  } else {
    printf("processor%s, %0.2f total bogomips, %lldM RAM\n", plural,
           static_cast<double>(cpu.bogomips), memory);
  }
  printf("System library %s\n", libc_version().c_str());
}

// A report nobody received must not pass for success.
int finish_output() {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "board-info: write error: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "board-info";
  const char* arg = argc > 1 ? argv[1] : nullptr;
  if (arg != nullptr && strcmp(arg, "--help") == 0) arg = "-h";
  if (arg != nullptr && (strcmp(arg, "-v") == 0 || strcmp(arg, "-h") == 0)) {
    printf("%s %s\n", program, kVersion);
    if (arg[1] == 'h') fputs(kHelp, stdout);
    return finish_output();
  }
  cpuinfo_summary cpu;
  if (!summarise(arg != nullptr ? arg : kDefaultFile, &cpu)) {
    if (arg == nullptr) {
      fprintf(stderr, "Could not open %s.\n", kDefaultFile);
      return 254;
    }
    fprintf(stderr, "Unsupported option or file %s not found.\n", arg);
    if (arg[0] == '-') fputs(kHelp, stderr);  // a misspelt option: say which there are
    return 255;
  }
  print_report(cpu, memory_mib());
  return finish_output();
}
