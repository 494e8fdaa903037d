/*
 * Reads a whole file, discarding any partial bytes when the read fails.
 */
#include "test_files.h"

#include "kdl_io.h"

std::string read_file(const std::string& path) {
  std::string bytes;
  if (!kdl_read_file(path.c_str(), &bytes)) bytes.clear();
  return bytes;
}
