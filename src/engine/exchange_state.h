// The state of the exchange being served: what the tokenizer has built so far
// and the reply collected for the client. Process-wide and used by the main
// thread alone, one exchange at a time.
#ifndef KDL_ENGINE_EXCHANGE_STATE_H_
#define KDL_ENGINE_EXCHANGE_STATE_H_

#include <memory>
#include <string>

#include "request_limits.h"
#include "request_log_budget.h"
#include "unique_fd.h"

class html_access_data;

// Request kinds. The last block opened in an exchange decides the kind.
enum cinterface {
  UNKNOWN = 0,
  HTML_ACCESS = 1,
  SCREEN_ACCESS = 2,
  VAR_ACCESS = 3,
  QUIT = 4,
  AUTOMATE = 5,
  DAEMON = 6,
};

// The one object the current block is building: a page request, the current
// variable name, or a background program's argument vector. It owns what it
// holds, and holds at most one kind at a time: opening any block, and a
// "<client>" tag, release the previous object, so a request that mixes block
// kinds can never hand one kind's object to another's user, nor leak it.
class client_request_slot {
 public:
  enum kind { none, htmlacc, varacc_key, daemon_argv };

  client_request_slot();
  ~client_request_slot();
  client_request_slot(const client_request_slot&) = delete;
  client_request_slot& operator=(const client_request_slot&) = delete;

  kind holds() const { return kind_; }
  void clear();

  // Page request. set_html takes ownership; take_html hands it over (null
  // when the slot holds no page request) and leaves the slot empty.
  void set_html(html_access_data* request);
  html_access_data* html() const { return kind_ == htmlacc ? html_.get() : nullptr; }
  html_access_data* take_html();

  // Current variable name; null when there is none.
  void set_var_key(const char* name);
  const std::string* var_key() const { return kind_ == varacc_key ? &var_key_ : nullptr; }

  // Background program vector: a malloc'd array of strdup'd strings that
  // always ends with a null slot. take_daemon_argv hands the array over
  // (null when the slot holds none).
  void start_daemon_argv();
  void add_daemon_arg(const char* arg);
  char** take_daemon_argv();

 private:
  kind kind_ = none;
  std::unique_ptr<html_access_data> html_;
  std::string var_key_;
  unique_argv argv_;
  int argc_ = 0;
};

extern cinterface interType;
extern client_request_slot client_request;
extern long client_pid;
extern int daemon_argc;
extern std::string client_resp;
// Set for the exchange of a peer admitted for page requests only; then any
// other block sets client_refused and nothing of it is carried out.
extern bool client_pages_only;
extern bool client_refused;
// The limits of the exchange's peer (its page request's arguments and
// environment).
extern request_limits client_limits;
// The lines the exchange may have logged about what its peer sent.
extern request_log_budget client_log_budget;

#endif  // KDL_ENGINE_EXCHANGE_STATE_H_
