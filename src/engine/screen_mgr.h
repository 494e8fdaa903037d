// The installer's screen sequence: an ordered, doubly linked list of screen
// programs, one exit (finish) screen that always comes after the list, a
// current position and an insertion point for screens added "after".
//
// Clients reshape the list at run time (add at the end, insert behind the
// current screen, add behind the last insertion, cut behind the current
// screen, replace the exit screen); the page flow and automation move the
// current position forward and backward. One instance lives inside the state
// manager for the life of the engine.
#ifndef KDL_ENGINE_SCREEN_MGR_H_
#define KDL_ENGINE_SCREEN_MGR_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_mutex.h"
#include "thread_annotations.h"

class screen_mgr {
 public:
  // One screen. Owns its two strings (malloc'ed copies, released by
  // destruct()); the node itself is deleted by the screen_mgr that linked it.
  struct screen_info {
    char* filename = nullptr;  // the screen program's file name, as given
    char* screenid = nullptr;  // "" until setScreenID names it
    screen_info* prev = nullptr;
    screen_info* next = nullptr;
    int display = 0;  // carried for other parts; unused here

    // Frees `filename` and `screenid` (each when not null) and nulls them.
    void destruct();
  };

  screen_mgr() = default;
  // Frees the exit screen (with any screens linked behind it) and every list
  // screen, under the lock.
  virtual ~screen_mgr();

  screen_mgr(const screen_mgr&) = delete;
  screen_mgr& operator=(const screen_mgr&) = delete;

  // All `filename`/`id` arguments must be non-null; they are copied. Every
  // operation takes screen_mgr_mutex for its whole run (insertNext drops it
  // before handing over to addScreen) and takes no other lock meanwhile.
  // Operations that copy a string throw std::bad_alloc when memory runs out,
  // leaving the screens unchanged.

  // Appends a screen after the last list screen; it becomes the insertion
  // point. The current position does not move.
  void addScreen(const char* filename) EXCLUDES(screen_mgr_mutex);

  // Makes `filename` the exit screen, freeing the previous one. The new exit
  // screen takes the old one's place: it becomes current (or the insertion
  // point) when the old one was, and screens linked behind the old one are
  // moved behind it.
  void setExit(const char* filename) EXCLUDES(screen_mgr_mutex);

  // Links a screen directly behind the current screen (behind the first
  // screen when there is no current one; behind the exit screen, outside the
  // list, when that is current); it becomes the insertion point. On an empty
  // list with no current screen this is addScreen.
  void insertNext(const char* filename) EXCLUDES(screen_mgr_mutex);

  // Links a screen directly behind the insertion point, so a run of addNext
  // calls keeps its order; it becomes the insertion point. With no insertion
  // point it appends at the end of the list like addScreen.
  void addNext(const char* filename) EXCLUDES(screen_mgr_mutex);

  // Frees every screen behind the current one. With no current screen the
  // whole list is freed; the exit screen stays. A removed insertion point is
  // replaced by the current screen (null when there is none).
  void removetoEnd() EXCLUDES(screen_mgr_mutex);

  // Movement. Each makes its result the current screen and returns its file
  // name, or null when there is no such screen. A returned name is owned by
  // the screen and stays valid until that screen is removed (removetoEnd,
  // setExit, destruction).
  //
  // getNext: the screen after the current one (the first screen when there is
  // none); after the last list screen the exit screen, which repeats. With no
  // exit screen, past the end it returns null and the position goes back to
  // before the first screen.
  const char* getNext() EXCLUDES(screen_mgr_mutex);
  // getCurr: the current screen, else the first screen, else the exit screen.
  const char* getCurr() EXCLUDES(screen_mgr_mutex);
  // getPrev: the screen before the current one, or the first screen when there
  // is no current one; stays put on the first list screen and on the exit
  // screen.
  const char* getPrev() EXCLUDES(screen_mgr_mutex);

  // True exactly when the exit screen exists and is the current screen.
  bool isExit() EXCLUDES(screen_mgr_mutex);

  // One line per list screen, "[* ]<file> (<id>)\n" ("* " marks the current
  // one), then the exit screen's line "[* ]<file> ()\n", or "(none)\n" when no
  // exit screen is set.
  std::string getStatus() EXCLUDES(screen_mgr_mutex);

  // Replaces the current screen's id by a copy of `id`; nothing happens when
  // there is no current screen.
  void setScreenID(const char* id) EXCLUDES(screen_mgr_mutex);

  // Copies of (file name, id) of every list screen in list order; the exit
  // screen is not included.
  std::vector<std::pair<std::string, std::string>> listScreens() EXCLUDES(screen_mgr_mutex);

  // The whole screen state as plain values, for the checkpoint. Positions
  // index `list` and then `behind_exit`
  // as one sequence (the exit screen sits between them); -1 is none.
  struct snapshot {
    std::vector<std::pair<std::string, std::string>> list;  // (file, id) in order
    bool has_exit = false;
    std::string exit_file;
    std::vector<std::pair<std::string, std::string>> behind_exit;  // linked after the exit
    long current = -1;  // list.size() names the exit screen
    long insert = -1;
  };
  snapshot takeSnapshot() EXCLUDES(screen_mgr_mutex);
  // Replaces every screen and both positions by those of `state`, which
  // must be consistent (positions in range, an exit screen when a position
  // or a screen behind it needs one).
  void restoreSnapshot(const snapshot& state) EXCLUDES(screen_mgr_mutex);

  // The title a screen's page showed last, by the screen's file name, for
  // the automation progress page and status. Not part of the snapshot: an
  // engine restarted from a checkpoint learns them again as pages are shown.
  // An empty `title` leaves the one known.
  void setTitle(const std::string& file, const std::string& title) EXCLUDES(screen_mgr_mutex);
  std::map<std::string, std::string> titles() EXCLUDES(screen_mgr_mutex);

 private:
  // Guards the four pointers below and every node reachable from them.
  static engine_mutex screen_mgr_mutex;

  void appendLocked(screen_info* node) REQUIRES(screen_mgr_mutex);
  // Frees `node` and every screen after it; a freed insertion point becomes
  // `replacement`.
  void freeChainLocked(screen_info* node, screen_info* replacement) REQUIRES(screen_mgr_mutex);

  screen_info* screen_head GUARDED_BY(screen_mgr_mutex) = nullptr;    // null: empty list
  screen_info* screen_curr GUARDED_BY(screen_mgr_mutex) = nullptr;    // null: before the first
  screen_info* screen_exit GUARDED_BY(screen_mgr_mutex) = nullptr;    // not part of the list
  screen_info* screen_insert GUARDED_BY(screen_mgr_mutex) = nullptr;  // last added/inserted
  std::map<std::string, std::string> titles_ GUARDED_BY(screen_mgr_mutex);
};

#endif  // KDL_ENGINE_SCREEN_MGR_H_
