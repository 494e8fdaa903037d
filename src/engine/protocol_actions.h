// What each recognised piece of a client request does. The tokenizer calls
// exactly one of these per rule; each works on the exchange state
// (exchange_state.h) and on the managers of `state_engine`. Main thread only.
#ifndef KDL_ENGINE_PROTOCOL_ACTIONS_H_
#define KDL_ENGINE_PROTOCOL_ACTIONS_H_

#include <cstddef>

void on_client_open();
void on_ppid(const char* digits);

// Page request. `quoted` is the method with its surrounding quotes, `length`
// bytes in all (at least 2).
void on_html_open();
void on_html_method(const char* quoted, size_t length);
void on_html_open_end();
// An argument or environment line of `length` bytes (it may hold NUL
// bytes); what the peer may not pass on is dropped with a log line.
void on_html_arg(const char* line, size_t length);
void on_html_env(const char* line, size_t length);
void on_html_post(const char* text);

void on_quit();

void on_screen_open();
void on_screen_status();
void on_screen_remove_to_end();
void on_screen_add_end(const char* line);
void on_screen_insert_next(const char* line);
void on_screen_add_after(const char* line);
void on_screen_set_finish(const char* line);
void on_screen_set_id(const char* line);

void on_variable_open();
void on_variable_close();
void on_var_debug();
void on_var_delete(const char* line);
void on_var_find(const char* line);
void on_var_get(const char* line);
void on_var_put_name(const char* name);
void on_var_put_value(const char* line);
void on_var_save(const char* line);
void on_var_load(const char* line);

void on_automate_open();
void on_automate_start();
void on_automate_stop();
void on_automate_go();
void on_automate_status();
void on_automate_report();  // the result line, then the status
void on_automate_last();

void on_daemon_open();
void on_daemon_start_open();
void on_daemon_arg(const char* line);
void on_daemon_start_close();
void on_daemon_status(const char* line);
void on_daemon_kill(const char* line);

#endif  // KDL_ENGINE_PROTOCOL_ACTIONS_H_
