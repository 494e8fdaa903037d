// The engine checkpoint (option -c FILE): the screen list with its position
// and finish screen, the screen ids and the variable store, kept in a file so
// that an engine started again after a crash or a kill goes on where the
// last one stood. Background programs are not part of it: after a restart
// the engine no longer knows them.
//
// The file is replaced atomically (a temporary file in the same folder,
// flushed to disk, renamed over it) with mode 0600, since it holds what was
// typed into password fields; see checkpoint_format.h for its content.
#ifndef KDL_ENGINE_CHECKPOINT_H_
#define KDL_ENGINE_CHECKPOINT_H_

#include <string>

class state_mgr;

// Turns checkpointing on for the engine's state manager `state` and restores
// the state from `path` when that file exists, with a log line saying so. A
// file that cannot be read or is not a whole checkpoint of this version is
// refused with a log line and renamed to "<path>.refused" (".refused.1" and
// on when taken); the engine then starts fresh. Called once, at start-up,
// before any client is served.
void checkpoint_start(const std::string& path, state_mgr* state);

// Writes the checkpoint when the state differs from the one written last.
// Does nothing when checkpointing is off. Safe from any thread; takes the
// screen and variable locks, so none of them may be held by the caller.
void checkpoint_save();

// Where a refused checkpoint `path` is moved: the first free name of
// "<path>.refused", "<path>.refused.1", ... (empty when none is free).
std::string checkpoint_refused_name(const std::string& path);

#endif  // KDL_ENGINE_CHECKPOINT_H_
