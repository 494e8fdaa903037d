// Taking and restoring the variable store as plain values: the checkpoint
// writes it out and, after an engine restart, puts it back.
#include "engine_var.h"

engine_var::snapshot engine_var::takeSnapshot() {
  CHECKED_LOCK(engine_var_mutex);
  return snapshot{variables, secrets, lastFormKey, client_set};
}

void engine_var::restoreSnapshot(const snapshot& state) {
  CHECKED_LOCK(engine_var_mutex);
  variables = state.variables;
  secrets = state.secrets;
  lastFormKey = state.last_form_key;
  client_set = state.client_set;
}
