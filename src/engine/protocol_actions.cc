#include "protocol_actions.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "daemon_mgr.h"
#include "engine_var.h"
#include "exchange_state.h"
#include "html_access_data.h"
#include "page_entry_filter.h"
#include "screen_mgr.h"
#include "state_mgr.h"
#include "text_codec.h"
#include "trace.h"

namespace {

// A new block replaces whatever object an earlier block of the same exchange
// was building. A peer admitted for pages only that opens any other block
// has its whole exchange refused.
void open_block(cinterface kind) {
  interType = kind;
  client_request.clear();
  if (client_pages_only && kind != HTML_ACCESS) client_refused = true;
}

// False in an exchange of a peer admitted for pages only: nothing but a page
// request is carried out for it.
bool managed() { return !client_pages_only; }

const std::string* current_var_name() { return client_request.var_key(); }

// What of the current page request's arguments and environment is passed on.
page_entry_filter page_entries;

}  // namespace

void on_client_open() {
  client_resp.clear();
  client_request.clear();
}

void on_ppid(const char* digits) {
  client_pid = atol(digits);
  TRACE(kTraceTokenizer | kTraceConnection, "PPID = %s\n", digits);
}

void on_html_open() {
  open_block(HTML_ACCESS);
  client_request.set_html(new html_access_data());
  page_entries.start(client_pages_only, client_limits);
}

void on_html_method(const char* quoted, size_t length) {
  // The text may hold NUL bytes: its length comes from the scanner.
  std::string method(quoted + 1, length - 2);
  html_access_data* request = client_request.html();
  if (request != nullptr) request->setRequest(method.c_str());
}

void on_html_open_end() {
  html_access_data* request = client_request.html();
  const char* method = request != nullptr ? request->getRequest() : nullptr;
  TRACE(kTraceTokenizer, "<html_access REQUEST=\"%s\">\n", method != nullptr ? method : "");
}

void on_html_arg(const char* line, size_t length) {
  html_access_data* request = client_request.html();
  if (request == nullptr) return;
  page_entry_filter::verdict v = page_entries.check_arg(std::string_view(line, length));
  if (v == page_entry_filter::taken) {
    request->addArg(line);
  } else if (client_log_budget.take()) {
    // Never the argument itself: it is the peer's, and may be anything.
    TRACE(kTraceError, "Page request argument of %zu bytes (pid %ld) dropped: %s\n", length,
          client_pid, page_entries.reason(v).c_str());
  }
}

void on_html_env(const char* line, size_t length) {
  html_access_data* request = client_request.html();
  if (request == nullptr) return;
  const std::string_view entry(line, length);
  page_entry_filter::verdict v = page_entries.check_env(entry);
  if (v == page_entry_filter::taken) {
    request->addEnv(line);
  } else if (client_log_budget.take()) {
    // The name only: a value may hold what the peer must not see logged.
    TRACE(kTraceError, "Page request environment entry %s (pid %ld) dropped: %s\n",
          page_entry_filter::printable_name(entry).c_str(), client_pid,
          page_entries.reason(v).c_str());
  }
}

void on_html_post(const char* text) {
  if (html_access_data* request = client_request.html()) request->addPost(text);
}

void on_quit() { open_block(QUIT); }

void on_screen_open() { open_block(SCREEN_ACCESS); }
void on_screen_status() {
  if (managed()) client_resp += state_engine->screen()->getStatus();
}
void on_screen_remove_to_end() {
  if (managed()) state_engine->screen()->removetoEnd();
}
void on_screen_add_end(const char* line) {
  if (managed()) state_engine->screen()->addScreen(line);
}
void on_screen_insert_next(const char* line) {
  if (managed()) state_engine->screen()->insertNext(line);
}
void on_screen_add_after(const char* line) {
  if (managed()) state_engine->screen()->addNext(line);
}
void on_screen_set_finish(const char* line) {
  if (managed()) state_engine->screen()->setExit(line);
}
void on_screen_set_id(const char* line) {
  if (managed()) state_engine->screen()->setScreenID(line);
}

void on_variable_open() { open_block(VAR_ACCESS); }
void on_variable_close() { client_request.clear(); }
void on_var_debug() {
  if (managed()) state_engine->variable()->dumpVars();
}

void on_var_delete(const char* line) {
  if (!managed()) return;
  client_request.set_var_key(line);
  state_engine->variable()->delVar(line);
}

void on_var_find(const char* line) {
  if (!managed()) return;
  client_request.set_var_key(line);
  client_resp += state_engine->variable()->findVar(line);
}

void on_var_get(const char* line) {
  if (!managed()) return;
  client_request.set_var_key(line);
  client_resp += state_engine->variable()->getVar(line);
}

void on_var_put_name(const char* name) { client_request.set_var_key(name); }

// A put replaces the value: the store appends to a value that is already set.
void on_var_put_value(const char* line) {
  if (!managed()) return;
  const std::string* name = current_var_name();
  if (name == nullptr) return;
  state_engine->variable()->putVar(*name, elimq(line));
}

// A save or load that worked answers nothing; one that failed answers one
// line, and the trace says why.
void on_var_save(const char* line) {
  if (managed() && state_engine->variable()->write(line) != 0)
    client_resp += std::string("Error: the variables were not saved to ") + line +
                   " (the engine's log says why)\n";
}
void on_var_load(const char* line) {
  if (managed() && state_engine->variable()->read(line) != 0)
    client_resp += std::string("Error: the variables were not loaded from ") + line +
                   " (the engine's log says why)\n";
}

void on_automate_open() { open_block(AUTOMATE); }
void on_automate_start() {
  if (managed()) state_engine->enableAutomation(true);
}
void on_automate_stop() {
  if (managed()) state_engine->enableAutomation(false);
}

void on_automate_go() {
  if (!managed()) return;
  state_engine->enableAutomation(true);
  state_engine->automate()->startAutomationThread();
}

void on_automate_status() {
  if (managed()) client_resp += state_engine->automate()->getStatus();
}
void on_automate_report() {
  if (managed()) client_resp += state_engine->automate()->getReport();
}
void on_automate_last() {
  if (managed()) client_resp += state_engine->automate()->getLastScreen();
}

void on_daemon_open() { open_block(DAEMON); }

void on_daemon_start_open() {
  client_request.start_daemon_argv();
  daemon_argc = 0;
}

void on_daemon_arg(const char* line) {
  // Never started for a peer served pages only: not collected either.
  if (!managed()) return;
  client_request.add_daemon_arg(line);
  ++daemon_argc;
}

void on_daemon_start_close() {
  if (!managed()) return;
  char** argv = client_request.take_daemon_argv();
  if (argv == nullptr) return;
  client_resp += state_engine->daemon()->startDaemon(argv);
}

void on_daemon_status(const char* line) {
  if (!managed()) return;
  client_resp += state_engine->daemon()->getPidStatus(atol(line));
}

void on_daemon_kill(const char* line) {
  if (!managed()) return;
  client_resp += state_engine->daemon()->killPid(atol(line), SIGKILL);
}
