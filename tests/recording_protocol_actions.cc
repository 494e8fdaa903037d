/*
 * Stands in for each protocol action with a function that appends one string to a shared list: the
 * action's name, and for actions given text, a space and then that text. A test clears
 * recorded_actions(), runs a tokenizer, then reads the list to see which actions were asked for,
 * with what text and in what order. Every action goes through one of the record overloads into a
 * single function-local static vector.
 */
#include "recording_protocol_actions.h"

#include <cstddef>

#include "protocol_actions.h"

// The vector is a function-local static, so it exists before the first action runs and every
// caller shares it; nothing here clears it, so entries pile up until a caller clears it.
std::vector<std::string>& recorded_actions() {
  static std::vector<std::string> calls;
  return calls;
}

namespace {

void record(const char* name) { recorded_actions().push_back(name); }

// A C string stops at its first NUL byte, as the engine's actions see it.
void record(const char* name, const char* text) {
  recorded_actions().push_back(std::string(name) + " " + text);
}

// Copies exactly `length` bytes, so a NUL inside the text is kept: on_html_env("A=\0", 3) records
// "on_html_env A=\0", 15 characters.
void record(const char* name, const char* text, size_t length) {
  recorded_actions().push_back(std::string(name) + " " + std::string(text, length));
}

}  // namespace

// Actions without text record only their name.
void on_client_open() { record("on_client_open"); }
void on_html_open() { record("on_html_open"); }
void on_html_open_end() { record("on_html_open_end"); }
void on_quit() { record("on_quit"); }
void on_screen_open() { record("on_screen_open"); }
void on_screen_status() { record("on_screen_status"); }
void on_screen_remove_to_end() { record("on_screen_remove_to_end"); }
void on_variable_open() { record("on_variable_open"); }
void on_variable_close() { record("on_variable_close"); }
void on_var_debug() { record("on_var_debug"); }
void on_automate_open() { record("on_automate_open"); }
void on_automate_start() { record("on_automate_start"); }
void on_automate_stop() { record("on_automate_stop"); }
void on_automate_go() { record("on_automate_go"); }
void on_automate_status() { record("on_automate_status"); }
void on_automate_report() { record("on_automate_report"); }
void on_automate_last() { record("on_automate_last"); }
void on_daemon_open() { record("on_daemon_open"); }
void on_daemon_start_open() { record("on_daemon_start_open"); }
void on_daemon_start_close() { record("on_daemon_start_close"); }
// Each one-text action records "name text"; on_ppid("4242") adds "on_ppid 4242".
void on_ppid(const char* digits) { record("on_ppid", digits); }
void on_html_post(const char* text) { record("on_html_post", text); }
void on_screen_add_end(const char* line) { record("on_screen_add_end", line); }
void on_screen_insert_next(const char* line) { record("on_screen_insert_next", line); }
void on_screen_add_after(const char* line) { record("on_screen_add_after", line); }
void on_screen_set_finish(const char* line) { record("on_screen_set_finish", line); }
void on_screen_set_id(const char* line) { record("on_screen_set_id", line); }
void on_var_delete(const char* line) { record("on_var_delete", line); }
void on_var_find(const char* line) { record("on_var_find", line); }
void on_var_get(const char* line) { record("on_var_get", line); }
void on_var_put_name(const char* name) { record("on_var_put_name", name); }
void on_var_put_value(const char* line) { record("on_var_put_value", line); }
void on_var_save(const char* line) { record("on_var_save", line); }
void on_var_load(const char* line) { record("on_var_load", line); }
void on_daemon_arg(const char* line) { record("on_daemon_arg", line); }
void on_daemon_status(const char* line) { record("on_daemon_status", line); }
void on_daemon_kill(const char* line) { record("on_daemon_kill", line); }
// Only the html actions take a length, so only their records keep bytes after a NUL.
void on_html_method(const char* quoted, size_t length) { record("on_html_method", quoted, length); }
void on_html_arg(const char* line, size_t length) { record("on_html_arg", line, length); }
void on_html_env(const char* line, size_t length) { record("on_html_env", line, length); }
