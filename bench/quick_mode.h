// The benchmark runner's quick mode and kept inputs, read from the
// environment that bench/run_benchmarks.py sets for every program:
// KDL_BENCH_QUICK=1 asks for shorter runs (fewer iterations, shorter minimum
// times) and KDL_BENCH_INPUT_DIR names a directory where large generated
// inputs may be kept for the next run of the program.
#ifndef KDL_BENCH_QUICK_MODE_H_
#define KDL_BENCH_QUICK_MODE_H_

#include <stdlib.h>
#include <string.h>

#include <string>

inline bool bench_quick() {
  const char* quick = getenv("KDL_BENCH_QUICK");
  return quick != nullptr && strcmp(quick, "1") == 0;
}

// `full` in a normal run, `quick` in quick mode: iteration counts and
// minimum times.
template <typename T>
T bench_quick_or(T full, T quick) {
  return bench_quick() ? quick : full;
}

// The directory for kept inputs, or "" when each run makes its own.
inline std::string bench_input_dir() {
  const char* dir = getenv("KDL_BENCH_INPUT_DIR");
  return dir != nullptr ? dir : "";
}

#endif  // KDL_BENCH_QUICK_MODE_H_
