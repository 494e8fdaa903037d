// Replacing a file whole, so that a reader, a kill or a full disk never sees
// or leaves a half-written file.
#ifndef KDL_ENGINE_ATOMIC_FILE_H_
#define KDL_ENGINE_ATOMIC_FILE_H_

#include <string>
#include <vector>

// Writes `text` to a new file created exclusively beside `path` (mode 0600,
// owned by the calling user, never through a symbolic link), flushes it to
// disk and renames it over `path`. Returns true when `path` now holds `text`.
// Returns false with a message in `*err` when `path` is a symbolic link or
// not a regular file, or any step fails; `path` is then as it was and the new
// file is removed.
bool replace_file_atomically(const std::string& path, const std::string& text, std::string* err);

// Removes what replaces of `path` that were killed halfway left behind: the
// files beside it named as replace_file_atomically names its new file
// (".NAME." and six letters or digits, where NAME is the last part of
// `path`) that are regular files owned by the calling user, readable and
// writable by that user alone. Anything else of such a name (a link, a
// folder, a file of another user or with wider rights) stays. Returns the
// full names removed. Must not run while a replace of `path` is under way.
std::vector<std::string> remove_abandoned_copies(const std::string& path);

#endif  // KDL_ENGINE_ATOMIC_FILE_H_
