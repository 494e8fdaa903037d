#include "state_mgr.h"

state_mgr* state_engine = nullptr;

engine_mutex state_mgr::state_mgr_mutex;

state_mgr::state_mgr() : variables(&screens) {}

state_mgr::~state_mgr() = default;

html_access* state_mgr::htmlaccess() {
  CHECKED_LOCK(state_mgr_mutex);
  if (enable_automation) return &automation;
  return &html;
}

void state_mgr::enableAutomation(bool enable) {
  CHECKED_LOCK(state_mgr_mutex);
  enable_automation = enable;
}

// Read under the lock as well: the automation thread asks while the main
// thread may be switching automation off.
bool state_mgr::getAutomation() {
  CHECKED_LOCK(state_mgr_mutex);
  return enable_automation;
}
