/*
 * Holds the process-wide state of the exchange being served, and the slot that owns whatever the
 * current block is building. Each setter empties the slot before switching kinds, so one kind's
 * object never survives under another, and the take functions hand ownership out and mark the slot
 * empty. Running out of memory ends the engine with status 2.
 */
#include "exchange_state.h"

#include <cstdlib>
#include <cstring>

#include "html_access_data.h"
#include "trace.h"

cinterface interType = UNKNOWN;
client_request_slot client_request;
long client_pid = 0;
int daemon_argc = 0;
std::string client_resp;
bool client_pages_only = false;
bool client_refused = false;
request_limits client_limits;
request_log_budget client_log_budget;

namespace {

// Out of memory for a protocol item ends the engine, as for page requests.
[[noreturn]] void out_of_memory() {
  TRACE_FN(kTraceError | kTraceFunction, "Out of memory!\n");
  exit(2);
}

void* checked_realloc(void* p, size_t size) {
  void* grown = realloc(p, size);
  if (grown == nullptr) out_of_memory();
  return grown;
}

}  // namespace

client_request_slot::client_request_slot() = default;

client_request_slot::~client_request_slot() = default;

void client_request_slot::clear() {
  html_.reset();
  var_key_.clear();
  argv_.reset();
  argc_ = 0;
  kind_ = none;
}

void client_request_slot::set_html(html_access_data* request) {
  clear();
  html_.reset(request);
  kind_ = htmlacc;
}

html_access_data* client_request_slot::take_html() {
  if (kind_ != htmlacc) return nullptr;
  kind_ = none;
  return html_.release();
}

void client_request_slot::set_var_key(const char* name) {
  // A second name in the same block only replaces the string.
  if (kind_ != varacc_key) clear();
  var_key_ = name;
  kind_ = varacc_key;
}

void client_request_slot::start_daemon_argv() {
  clear();
  // The vector starts as a single null slot, so it is terminated even with no arguments.
  argv_.reset(static_cast<char**>(checked_realloc(nullptr, sizeof(char*))));
  argv_[0] = nullptr;
  kind_ = daemon_argv;
}

void client_request_slot::add_daemon_arg(const char* arg) {
  // Arguments that arrive while no vector is being built are dropped.
  if (kind_ != daemon_argv) return;
  char* copy = strdup(arg);
  if (copy == nullptr) out_of_memory();
  // realloc has taken the old vector over (or the engine has ended).
  char** grown = static_cast<char**>(checked_realloc(argv_.release(), (argc_ + 2) * sizeof(char*)));
  argv_.reset(grown);
  argv_[argc_++] = copy;
  argv_[argc_] = nullptr;
}

char** client_request_slot::take_daemon_argv() {
  if (kind_ != daemon_argv) return nullptr;
  // The count goes with the array, so a later vector starts again at 0.
  argc_ = 0;
  kind_ = none;
  return argv_.release();
}
