// Whole-file reads for tests.
#ifndef KDL_TESTSUPPORT_TEST_FILES_H_
#define KDL_TESTSUPPORT_TEST_FILES_H_

#include <string>

// Returns a file's bytes, or the empty string when it cannot be read.
std::string read_file(const std::string& path);

#endif  // KDL_TESTSUPPORT_TEST_FILES_H_
