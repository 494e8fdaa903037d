// Taking and restoring the screen list as plain values: the checkpoint
// writes it out and, after an engine restart, puts it back.
#include <cstring>
#include <new>

#include "screen_mgr.h"

namespace {

screen_mgr::screen_info* new_node(const std::string& filename, const std::string& id) {
  char* name = strdup(filename.c_str());
  char* copy = strdup(id.c_str());
  if (name == nullptr || copy == nullptr) {
    free(name);
    free(copy);
    throw std::bad_alloc();
  }
  auto* node = new screen_mgr::screen_info;
  node->filename = name;
  node->screenid = copy;
  return node;
}

}  // namespace

screen_mgr::snapshot screen_mgr::takeSnapshot() {
  CHECKED_LOCK(screen_mgr_mutex);
  snapshot state;
  long index = 0;
  for (screen_info* node = screen_head; node != nullptr; node = node->next, ++index) {
    state.list.emplace_back(node->filename, node->screenid);
    if (node == screen_curr) state.current = index;
    if (node == screen_insert) state.insert = index;
  }
  if (screen_exit == nullptr) return state;
  state.has_exit = true;
  state.exit_file = screen_exit->filename;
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
    for (const auto& [file, id] : state.list) nodes.push_back(new_node(file, id));
    if (state.has_exit) nodes.push_back(new_node(state.exit_file, ""));
    for (const auto& [file, id] : state.behind_exit) nodes.push_back(new_node(file, id));
  } catch (const std::bad_alloc&) {
    for (screen_info* node : nodes) {
      node->destruct();
      delete node;
    }
    throw;
  }
  size_t list_size = state.list.size();
  // Links the list, and the exit screen with what hangs behind it, as two chains.
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (i == list_size) continue;
    nodes[i - 1]->next = nodes[i];
    nodes[i]->prev = nodes[i - 1];
  }
  auto at = [&nodes](long index) -> screen_info* {
    return index >= 0 && static_cast<size_t>(index) < nodes.size() ? nodes[index] : nullptr;
  };
  CHECKED_LOCK(screen_mgr_mutex);
  freeChainLocked(screen_exit, nullptr);
  freeChainLocked(screen_head, nullptr);
  screen_head = list_size > 0 ? nodes[0] : nullptr;
  screen_exit = state.has_exit ? nodes[list_size] : nullptr;
  screen_curr = at(state.current);
  screen_insert = at(state.insert);
}
