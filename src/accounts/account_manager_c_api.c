/* Compiled as C: the account manager header must serve C callers as well as
 * C++. */
#include "account_manager.h"

int am_c_api_line_type(const char* line) { return CheckConfigType(line); }

uint32_t am_c_api_conflict(uint32_t flags) {
  CheckErrorActions(&flags);
  return flags;
}
