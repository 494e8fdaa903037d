// The names the tracing libraries and objects export, read from the built
// files with nm, and the shared libraries' SONAMEs read with readelf.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests compare whole sets, so one name too many or too few fails them.
const std::set<std::string> kFastTraceNames = {
    "__ltt_usertrace_fast_init",
    "__ltt_usertrace_fast_fini",
    "ltt_thread_init",
    "ltt_rw_init",
    "ltt_usertrace_fast_buffer_switch",
    "ltt_usertrace_fast_cleanup",
    "thread_trace_info",
};

// These two names alone are what the function-trace object must define.
const std::set<std::string> kHookNames = {"__cyg_profile_func_enter", "__cyg_profile_func_exit"};

// The library links the fast-trace names, the hooks and both facility id variables, so its export
// set is their union.
std::set<std::string> function_trace_names() {
  std::set<std::string> names = kFastTraceNames;
  names.insert(kHookNames.begin(), kHookNames.end());
  names.insert("ltt_facility_user_generic");
  names.insert("ltt_facility_user_generic_B1865E44");
  return names;
}

// Returns all the standard output the command wrote. A popen failure gives an empty string. A
// nonzero exit status fails the test but still returns what was read.
std::string command_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Defined global names nm lists, less those sanitizer builds add.
std::set<std::string> defined_names(const std::string& options, const std::string& file) {
  std::set<std::string> names;
  std::istringstream lines(command_output("/usr/bin/nm " + options + " " + file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped. The type letter is read but not checked,
    // because --defined-only already leaves out undefined names.
    if (!(fields >> address >> type >> name)) continue;
    bool sanitizer = false;
    for (const char* prefix : {"__asan", "__ubsan", "__lsan", "__sanitizer", "__odr_asan"})
      sanitizer = sanitizer || name.rfind(prefix, 0) == 0;
    if (!sanitizer) names.insert(name);
  }
  return names;
}

TEST(TracingExports, FastTraceLibraryExportsExactlyItsNames) {
  // -D reads the dynamic symbol table, so only names the shared library exports count.
  EXPECT_EQ(defined_names("-D --defined-only", FAST_TRACE_LIB), kFastTraceNames);
}

TEST(TracingExports, FastTraceObjectDefinesTheSameNames) {
  // -g lists only the object's external symbols, for comparison with the library's exports.
  EXPECT_EQ(defined_names("-g --defined-only", FAST_TRACE_OBJECT), kFastTraceNames);
}

TEST(TracingExports, FunctionTraceLibraryCarriesFastTraceHooksAndFacility) {
  EXPECT_EQ(defined_names("-D --defined-only", FUNCTION_TRACE_LIB), function_trace_names());
}

TEST(TracingExports, FunctionTraceObjectHoldsTheHooksAlone) {
  EXPECT_EQ(defined_names("-g --defined-only", FUNCTION_TRACE_OBJECT), kHookNames);
  // It needs fast-trace and the facility variable from elsewhere.
  std::set<std::string> undefined;
  std::istringstream lines(command_output(std::string("/usr/bin/nm -u ") + FUNCTION_TRACE_OBJECT));
  // nm -u prints a type letter and a name on each line, so reading pairs collects the undefined
  // names.
  for (std::string type, name; lines >> type >> name;) undefined.insert(name);
  for (const char* name :
       {"thread_trace_info", "ltt_thread_init", "ltt_usertrace_fast_buffer_switch",
        "ltt_facility_user_generic_B1865E44"}) {
    EXPECT_EQ(undefined.count(name), 1u) << name;
  }
}

TEST(TracingExports, SharedLibrariesAreNamedAsDelivered) {
  struct Case {
    const char* file;
    const char* soname;
  };
  const Case cases[] = {{FAST_TRACE_LIB, "libfast-trace.so"},
                        {FUNCTION_TRACE_LIB, "libfunction-trace.so"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The dynamic section printed by readelf -d must hold the SONAME entry in the form "Library
    // soname: [name]".
    EXPECT_NE(command_output(std::string("/usr/bin/readelf -d ") + c.file)
                  .find(std::string("Library soname: [") + c.soname + "]"),
              std::string::npos);
  }
}

}  // namespace
