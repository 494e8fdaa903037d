/*
 * Keeps the engine's screen and variable state in a file across restarts. At start-up it removes
 * copies left by unfinished writes, then restores the state from the file if it decodes, or moves
 * a bad file aside and starts fresh. Afterwards each save encodes the current state and replaces
 * the file only when the text differs from the text last written or restored. The path, the
 * registered state manager and that text are shared under one mutex. Saving does nothing until
 * checkpoint_start registers a non-null state.
 */
#include "checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "atomic_file.h"
#include "checkpoint_format.h"
#include "engine_mutex.h"
#include "regular_file.h"
#include "state_mgr.h"
#include "trace.h"
#include "unique_fd.h"

namespace {

// A checkpoint bigger than this is not one this engine wrote.
constexpr size_t kMaxCheckpointSize = 256 << 20;

// Guards the three below and orders the writes: the file always holds the
// newest state written.
engine_mutex checkpoint_mutex;
std::string checkpoint_path GUARDED_BY(checkpoint_mutex);
// Text last written or restored; empty when there is none, and since encoded text always starts
// with the magic line, the next save then always writes.
std::string last_written GUARDED_BY(checkpoint_mutex);
state_mgr* checkpoint_state GUARDED_BY(checkpoint_mutex) = nullptr;

// The whole file; false with the reason when it cannot be read. Whatever
// lies at the path, the read never blocks and never ends up elsewhere.
bool read_file(const std::string& path, std::string* text, std::string* error) {
  char* data = nullptr;
  size_t size = 0;
  char why[256];
  // On failure `why` holds the reason; on success the buffer is handed to unique_malloc, which
  // releases it when the function returns, after it has been copied into `text`.
  if (kdl_read_regular_file(path.c_str(), kMaxCheckpointSize, &data, &size, why, sizeof why) != 0) {
    *error = why;
    return false;
  }
  const unique_malloc<char> owned(data);
  text->assign(data, size);
  return true;
}

std::string current_state_text(state_mgr* state) {
  return encode_checkpoint(state->screen()->takeSnapshot(), state->variable()->takeSnapshot());
}

void refuse(const std::string& path, const std::string& reason) {
  std::string aside = checkpoint_refused_name(path);
  // An empty name means no free slot; the rename is skipped, the file stays where it is, and the
  // next successful save replaces it.
  if (!aside.empty() && rename(path.c_str(), aside.c_str()) == 0) {
    trace_line("Checkpoint %s refused: %s. Set aside as %s; starting fresh.\n", path.c_str(),
               reason.c_str(), aside.c_str());
  } else {
    trace_line(
        "Checkpoint %s refused: %s. It could not be set aside (%s); starting fresh, and "
        "the next write replaces it.\n",
        path.c_str(), reason.c_str(), aside.empty() ? "no free name" : strerror(errno));
  }
}

void log_restored(const std::string& path, const screen_mgr::snapshot& screens,
                  const engine_var::snapshot& vars) {
  std::string current = "before the first screen";
  size_t list_size = screens.list.size();
  // Indexes count the list screens first, then the finish screen at list_size, then the screens
  // behind it: with 3 list screens, current 4 names behind_exit[0]. A negative current keeps the
  // "before the first screen" text.
  if (screens.current >= 0 && static_cast<size_t>(screens.current) < list_size) {
    current = screens.list[screens.current].first;
  } else if (screens.current >= 0 && static_cast<size_t>(screens.current) == list_size) {
    current = screens.exit_file + " (the finish screen)";
  } else if (screens.current >= 0) {
    current = screens.behind_exit[screens.current - list_size - 1].first;
  }
  trace_line(
      "Checkpoint %s restored: %zu screens, current %s, finish screen %s, %zu variables. "
      "Background programs are not restored: those started before the restart are no "
      "longer known to the engine.\n",
      path.c_str(), list_size, current.c_str(),
      screens.has_exit ? screens.exit_file.c_str() : "(none)", vars.variables.size());
}

}  // namespace

std::string checkpoint_refused_name(const std::string& path) {
  // Tries ".refused", ".refused.1", and so on up to ".refused.999". A name counts as free only
  // when lstat fails with ENOENT, so a dangling link or a path that cannot be examined is never
  // taken.
  for (int n = 0; n < 1000; ++n) {
    std::string name = path + ".refused" + (n == 0 ? "" : "." + std::to_string(n));
    struct stat info;
    if (lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
  }
  return "";
}

void checkpoint_start(const std::string& path, state_mgr* state) {
  CHECKED_LOCK(checkpoint_mutex);
  checkpoint_path = path;
  checkpoint_state = state;
  // A write killed halfway leaves its new copy, with every password in it.
  for (const std::string& copy : remove_abandoned_copies(path))
    trace_line("Checkpoint %s: removed %s, left by a write that did not finish.\n", path.c_str(),
               copy.c_str());
  // lstat rather than stat, so a dangling symbolic link at the path counts as present and is then
  // refused; only ENOENT means there is no checkpoint yet.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    trace_line("Checkpoint %s does not exist yet: starting fresh.\n", path.c_str());
    last_written.clear();
    return;
  }
  std::string text, error;
  screen_mgr::snapshot screens;
  engine_var::snapshot vars;
  // The failing step fills `error`, and the state manager is left untouched, so the engine starts
  // from its fresh state.
  if (!read_file(path, &text, &error) || !decode_checkpoint(text, &screens, &vars, &error)) {
    refuse(path, error);
    last_written.clear();
    return;
  }
  state->screen()->restoreSnapshot(screens);
  state->variable()->restoreSnapshot(vars);
  // Remembering the restored text lets the first save skip the write when nothing has changed
  // since the restart.
  last_written = text;
  log_restored(path, screens, vars);
}

void checkpoint_save() {
  CHECKED_LOCK(checkpoint_mutex);
  // No state has been registered yet, or checkpoint_start was given a null one.
  if (checkpoint_state == nullptr) return;
  std::string text = current_state_text(checkpoint_state);
  // Unchanged state means no write at all, so the file, its mode and its folder stay as they are.
  if (text == last_written) return;
  std::string error;
  // On failure last_written keeps the old text, so the next save with the same state tries again.
  if (!replace_file_atomically(checkpoint_path, text, &error)) {
    TRACE(kTraceError, "Unable to write the checkpoint %s: %s\n", checkpoint_path.c_str(),
          error.c_str());
    return;
  }
  last_written = std::move(text);
}
