/*
 * Keeps the installer screens as a doubly linked list of heap nodes starting at screen_head, plus
 * a separate exit node that can carry its own chain of nodes linked behind it, and moves the
 * current and insertion pointers across both chains. Every public method holds the one static
 * mutex for its body and calls the Locked helpers, which assume that lock. Nodes are made by
 * new_screen and freed only through delete_screen, so a node's strings go with it. Movement falls
 * from the end of the list onto the exit node and from there into its chain. takeSnapshot and
 * restoreSnapshot flatten both chains into one index sequence and rebuild them from it.
 */
#include "screen_mgr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "trace.h"
#include "unique_fd.h"

// Static, so every screen_mgr instance shares this one lock even though each instance has its own
// pointers.
engine_mutex screen_mgr::screen_mgr_mutex;

namespace {

// A fresh screen: its own copies of the name and the id, unlinked. Nothing is
// left allocated when a copy fails.
screen_mgr::screen_info* new_screen(const char* filename, const char* screen_id = "") {
  // Both copies stay owned here until new succeeds, so a failed strdup or a throwing new frees
  // whatever was already copied.
  unique_malloc<char> name(strdup(filename));
  unique_malloc<char> id(strdup(screen_id));
  if (name == nullptr || id == nullptr) throw std::bad_alloc();
  auto* node = new screen_mgr::screen_info;
  node->filename = name.release();
  node->screenid = id.release();
  // prev and next keep their null defaults; linking is left to the caller.
  return node;
}

// Pointers that neighbours hold to the node are not cleared, so callers either detach it first or
// free its whole chain.
void delete_screen(screen_mgr::screen_info* node) {
  node->destruct();
  delete node;
}

// Links `node` directly behind `anchor`, ahead of whatever followed it.
void link_behind(screen_mgr::screen_info* anchor, screen_mgr::screen_info* node) {
  // With a and b linked, link_behind(a, n) gives a, n, b in both directions; when a was last, n
  // becomes last and no back link is written.
  node->prev = anchor;
  node->next = anchor->next;
  if (node->next != nullptr) node->next->prev = node;
  anchor->next = node;
}

}  // namespace

// Nulling after free makes a second destruct call free null, which does nothing.
void screen_mgr::screen_info::destruct() {
  free(filename);
  filename = nullptr;
  free(screenid);
  screenid = nullptr;
}

screen_mgr::~screen_mgr() {
  CHECKED_LOCK(screen_mgr_mutex);
  // Screens inserted while the exit screen was current hang behind it.
  freeChainLocked(screen_exit, nullptr);
  screen_exit = nullptr;
  screen_curr = nullptr;
  screen_insert = nullptr;
  freeChainLocked(screen_head, nullptr);
  screen_head = nullptr;
}

// Walks from the head to the last node. The exit chain is never reached, because the last list
// node's next is null.
void screen_mgr::appendLocked(screen_info* node) {
  if (screen_head == nullptr) {
    screen_head = node;
    return;
  }
  screen_info* last = screen_head;
  while (last->next != nullptr) last = last->next;
  link_behind(last, node);
}

// next is read before the node is deleted. Only screen_insert is patched; screen_curr and the link
// that led into node are the caller's to reset.
void screen_mgr::freeChainLocked(screen_info* node, screen_info* replacement) {
  while (node != nullptr) {
    screen_info* following = node->next;
    if (node == screen_insert) screen_insert = replacement;
    delete_screen(node);
    node = following;
  }
}

void screen_mgr::addScreen(const char* filename) {
  CHECKED_LOCK(screen_mgr_mutex);
  TRACE_FN(kTraceFunction | kTraceFlow, "%s\n", filename);
  screen_info* node = new_screen(filename);
  appendLocked(node);
  // The new node becomes the insertion point even at the end of the list, so a following addNext
  // links behind it.
  screen_insert = node;
}

void screen_mgr::setExit(const char* filename) {
  CHECKED_LOCK(screen_mgr_mutex);
  TRACE_FN(kTraceFunction | kTraceFlow, "%s\n", filename);
  screen_info* node = new_screen(filename);
  screen_info* old = screen_exit;
  if (old != nullptr) {
    // Whatever referred to the old exit screen now refers to its successor,
    // so that no position outlives the node and inserted screens survive.
    node->next = old->next;
    if (node->next != nullptr) node->next->prev = node;
    if (screen_curr == old) screen_curr = node;
    if (screen_insert == old) screen_insert = node;
    // old->prev is not carried over: the exit node always has a null prev, because nothing links
    // it behind a list node.
    delete_screen(old);
  }
  screen_exit = node;
}

void screen_mgr::insertNext(const char* filename) {
  TRACE_FN(kTraceFunction | kTraceFlow, "%s\n", filename);
  // A named guard, so the lock can be released before the hand-off below.
  checked_lock guard(&screen_mgr_mutex, __PRETTY_FUNCTION__, __LINE__);
  // Example: in s1 s2 with no current screen the anchor is s1 and the result is s1 t1 s2. When the
  // exit node is current, the new node goes into the exit chain.
  screen_info* anchor = screen_curr != nullptr ? screen_curr : screen_head;
  if (anchor == nullptr) {
    // addScreen takes the (non-recursive) mutex itself.
    guard.unlock();
    // Another thread can add screens between the unlock and this call; the screen is then appended
    // after them.
    addScreen(filename);
    return;
  }
  screen_info* node = new_screen(filename);
  link_behind(anchor, node);
  screen_insert = node;
}

void screen_mgr::addNext(const char* filename) {
  CHECKED_LOCK(screen_mgr_mutex);
  TRACE_FN(kTraceFunction | kTraceFlow, "%s\n", filename);
  screen_info* node = new_screen(filename);
  // Null on a fresh manager, and after a freed insertion point was replaced by a null current
  // screen.
  if (screen_insert == nullptr) {
    appendLocked(node);
  } else {
    // Example: with t1 as the insertion point in s1 t1 s2, addNext(t2) gives s1 t1 t2 s2. t2
    // becomes the point, so the next addNext lands after t2.
    link_behind(screen_insert, node);
  }
  screen_insert = node;
}

void screen_mgr::removetoEnd() {
  CHECKED_LOCK(screen_mgr_mutex);
  TRACE_FN(kTraceFunction | kTraceFlow, "\n");
  screen_info* doomed;
  if (screen_curr == nullptr) {
    // Before the first screen every list screen lies ahead of the position.
    doomed = screen_head;
    screen_head = nullptr;
  } else {
    // When the exit node is current, this cuts only its chain and leaves the list untouched.
    doomed = screen_curr->next;
    screen_curr->next = nullptr;
  }
  // screen_curr is never inside doomed, so it is a valid replacement for a freed insertion point.
  freeChainLocked(doomed, screen_curr);
}

const char* screen_mgr::getNext() {
  CHECKED_LOCK(screen_mgr_mutex);
  screen_info* candidate = screen_curr != nullptr ? screen_curr->next : screen_head;
  // From the last list screen, or from the last node behind the exit, the candidate is null and
  // falls to the exit node. With no exit, screen_curr becomes null and the next call starts again
  // at the head.
  if (candidate == nullptr) candidate = screen_exit;
  screen_curr = candidate;
  return candidate != nullptr ? candidate->filename : nullptr;
}

const char* screen_mgr::getCurr() {
  CHECKED_LOCK(screen_mgr_mutex);
  screen_info* candidate = screen_curr;
  if (candidate == nullptr) candidate = screen_head;
  if (candidate == nullptr) candidate = screen_exit;
  // The fallback is stored, so a following getNext continues after it instead of giving the head
  // again.
  screen_curr = candidate;
  return candidate != nullptr ? candidate->filename : nullptr;
}

const char* screen_mgr::getPrev() {
  CHECKED_LOCK(screen_mgr_mutex);
  screen_info* candidate = screen_curr != nullptr ? screen_curr : screen_head;
  // The head and the exit node have null prev, so the position stays put on them; a node behind
  // the exit steps back toward it.
  if (candidate != nullptr && candidate->prev != nullptr) candidate = candidate->prev;
  screen_curr = candidate;
  return candidate != nullptr ? candidate->filename : nullptr;
}

bool screen_mgr::isExit() {
  CHECKED_LOCK(screen_mgr_mutex);
  return screen_curr != nullptr && screen_curr == screen_exit;
}

std::string screen_mgr::getStatus() {
  CHECKED_LOCK(screen_mgr_mutex);
  std::string status;
  for (screen_info* node = screen_head; node != nullptr; node = node->next) {
    if (node == screen_curr) status += "* ";
    status += node->filename;
    status += " (";
    status += node->screenid;
    status += ")\n";
  }
  // Nodes linked behind the exit node are not listed.
  if (screen_exit == nullptr) {
    status += "(none)\n";
  } else {
    if (screen_exit == screen_curr) status += "* ";
    status += screen_exit->filename;
    status += " ()\n";
  }
  return status;
}

void screen_mgr::setScreenID(const char* id) {
  // Locked: the page flow names screens from worker threads while the main
  // thread reads the ids for the status reply.
  CHECKED_LOCK(screen_mgr_mutex);
  if (screen_curr == nullptr) return;
  unique_malloc<char> copy(strdup(id));
  // The copy is made before the swap, so a failed allocation leaves the old id in place.
  if (copy == nullptr) throw std::bad_alloc();
  // The replaced id is freed on return.
  unique_malloc<char> replaced(std::exchange(screen_curr->screenid, copy.release()));
}

std::vector<std::pair<std::string, std::string>> screen_mgr::listScreens() {
  CHECKED_LOCK(screen_mgr_mutex);
  std::vector<std::pair<std::string, std::string>> screens;
  for (screen_info* node = screen_head; node != nullptr; node = node->next)
    screens.emplace_back(node->filename, node->screenid);
  return screens;
}

void screen_mgr::setTitle(const std::string& file, const std::string& title) {
  // Checked before locking, since it reads no shared state.
  if (title.empty()) return;
  CHECKED_LOCK(screen_mgr_mutex);
  titles_[file] = title;
}

std::map<std::string, std::string> screen_mgr::titles() {
  CHECKED_LOCK(screen_mgr_mutex);
  // Returns a copy made under the lock, so callers read it without holding the mutex.
  return titles_;
}

// The checkpoint writes the screens out and, after an engine restart, puts
// them back.
screen_mgr::snapshot screen_mgr::takeSnapshot() {
  CHECKED_LOCK(screen_mgr_mutex);
  snapshot state;
  // One index runs over the list, the exit node and its chain. For list s1 s2, exit sx and t1
  // behind it, the indices are s1=0, s2=1, sx=2, t1=3.
  long index = 0;
  for (screen_info* node = screen_head; node != nullptr; node = node->next, ++index) {
    state.list.emplace_back(node->filename, node->screenid);
    if (node == screen_curr) state.current = index;
    if (node == screen_insert) state.insert = index;
  }
  if (screen_exit == nullptr) return state;
  state.has_exit = true;
  state.exit_file = screen_exit->filename;
  // Here index equals list.size(), the index that names the exit node.
  if (screen_curr == screen_exit) state.current = index;
  if (screen_insert == screen_exit) state.insert = index;
  for (screen_info* node = screen_exit->next; node != nullptr; node = node->next) {
    ++index;
    state.behind_exit.emplace_back(node->filename, node->screenid);
    if (node == screen_curr) state.current = index;
    if (node == screen_insert) state.insert = index;
  }
  return state;
}

void screen_mgr::restoreSnapshot(const snapshot& state) {
  // Built apart first, so that running out of memory leaves the list as it was.
  std::vector<screen_info*> nodes;
  try {
    // nodes follows the snapshot's index order, so a position picks its node directly.
    for (const auto& [file, id] : state.list) nodes.push_back(new_screen(file.c_str(), id.c_str()));
    if (state.has_exit) nodes.push_back(new_screen(state.exit_file.c_str(), ""));
    for (const auto& [file, id] : state.behind_exit)
      nodes.push_back(new_screen(file.c_str(), id.c_str()));
  } catch (const std::bad_alloc&) {
    for (screen_info* node : nodes) delete_screen(node);
    throw;
  }
  size_t list_size = state.list.size();
  // Links the list, and the exit screen with what hangs behind it, as two chains.
  for (size_t i = 1; i < nodes.size(); ++i) {
    // Skipping this i leaves the last list node's next and the exit node's prev null, which keeps
    // the two chains apart.
    if (i == list_size) continue;
    nodes[i - 1]->next = nodes[i];
    nodes[i]->prev = nodes[i - 1];
  }
  // -1 and out-of-range positions give null instead of reading past nodes.
  auto at = [&nodes](long index) -> screen_info* {
    return index >= 0 && static_cast<size_t>(index) < nodes.size() ? nodes[index] : nullptr;
  };
  // The lock is taken only after every allocation, so nothing under it can throw bad_alloc.
  CHECKED_LOCK(screen_mgr_mutex);
  freeChainLocked(screen_exit, nullptr);
  freeChainLocked(screen_head, nullptr);
  screen_head = list_size > 0 ? nodes[0] : nullptr;
  screen_exit = state.has_exit ? nodes[list_size] : nullptr;
  screen_curr = at(state.current);
  screen_insert = at(state.insert);
}
