// The engine checkpoint's file format: the screen list and the variable store
// as text that survives any byte in a name or value.
//
//   KDL engine checkpoint 1
//   list <n>:<file> <n>:<id>          one per list screen, in order
//   exit <n>:<file>                   the finish screen, when set
//   behind-exit <n>:<file> <n>:<id>   screens linked behind the finish screen
//   current <index>                   -1: before the first screen
//   insert <index>                    -1: no insertion point
//   var <n>:<name> <n>:<value>        one per variable
//   secret <n>:<name>                 variables that hold passwords
//   form-key <n>:<key>                the form posts are read against
//   client-set <n>:<name>             variables set by a client, not a form
//                                     (optional: older checkpoints lack it)
//   end <hash>                        FNV-1a 64 of every byte before this line
//
// <n>:<text> is the byte count in decimal, a colon and that many bytes, so
// names and values need no escaping. Indexes count the list screens, then
// the finish screen, then the screens behind it. A file that lacks its end
// line, whose hash does not match or that breaks any rule is refused whole.
#ifndef KDL_ENGINE_CHECKPOINT_FORMAT_H_
#define KDL_ENGINE_CHECKPOINT_FORMAT_H_

#include <string>

#include "engine_var.h"
#include "screen_mgr.h"

// The first line of every checkpoint of this version, line end included.
extern const char kCheckpointMagic[];

std::string encode_checkpoint(const screen_mgr::snapshot& screens,
                              const engine_var::snapshot& variables);

// Fills both snapshots from `text`. Returns false with a reason in `error`
// (one line, no line end) when the text is not a whole, valid checkpoint of
// this version; the snapshots are then unspecified.
bool decode_checkpoint(const std::string& text, screen_mgr::snapshot* screens,
                       engine_var::snapshot* variables, std::string* error);

#endif  // KDL_ENGINE_CHECKPOINT_FORMAT_H_
