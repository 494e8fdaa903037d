// The comment block that opens a saved variable file: who saved it and when.
#ifndef KDL_ENGINE_VAR_FILE_HEADER_H_
#define KDL_ENGINE_VAR_FILE_HEADER_H_

#include <ctime>
#include <string>

// The calling process's identity in the form the `id` command prints it:
// "uid=N(name) gid=N(name) groups=N(name),...", with " euid=" and " egid="
// parts when they differ from the real ids. Read from the C library, so it
// runs no program and cannot be cut short.
std::string process_identity();

// "Thu, 17 Dec 2026 16:20:00 UTC" for `when`.
std::string utc_time_text(time_t when);

// "#\n# Install by user: <identity>\n#              on: <time>\n", then the
// "Global Data" block.
std::string var_file_header();

#endif  // KDL_ENGINE_VAR_FILE_HEADER_H_
