// Which of the arguments and environment entries that a peer sends with a
// page request reach the screen programs. Screen programs run as the
// engine's user, so what a peer may put in their environment is what it may
// make them do: a peer admitted for page requests only (the web server's
// account, for html-gateway) passes only the names the gateway forwards; a
// fully admitted peer passes any name but the loader's (LD_*) and PATH.
// Every value and argument is bounded in length and holds no line break or
// NUL, and their number is bounded.
#ifndef KDL_ENGINE_PAGE_ENTRY_FILTER_H_
#define KDL_ENGINE_PAGE_ENTRY_FILTER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "request_limits.h"

class page_entry_filter {
 public:
  enum verdict {
    taken,
    not_forwarded,   // a name the web gateway does not forward (pages only)
    loader_or_path,  // LD_* or PATH
    repeated,        // a forwarded name already taken in this request (pages only)
    too_long,        // a value or argument over the length limit
    control_byte,    // a value or argument holding a CR, LF or NUL byte
    too_many,        // beyond the number of entries or arguments allowed
  };

  // The names html-gateway forwards, in its order.
  static constexpr const char* kForwardedNames[] = {
      "HTTP_USER_AGENT", "HTTP_ACCEPT_LANGUAGE", "REMOTE_ADDR", "SERVER_SOFTWARE", "QUERY_STRING"};

  // Starts a new page request of a peer admitted for pages only, or fully.
  void start(bool pages_only, const request_limits& limits);

  // Whether the environment entry `entry` ("NAME=value"; it may hold NUL
  // bytes, hence the view) joins the request. A taken entry is counted.
  verdict check_env(std::string_view entry);

  // Whether the argument `arg` joins the request. A taken one is counted.
  verdict check_arg(std::string_view arg);

  // Why an entry or argument with this verdict is dropped, for the log.
  std::string reason(verdict v) const;

  // The name of `entry` as the log may show it: the text before its "=",
  // cut to 64 bytes, other than printable ASCII as \xHH. Never any of the
  // value; an entry without "=" has no name and shows as "(no name)".
  static std::string printable_name(std::string_view entry);

 private:
  verdict check_value(std::string_view value) const;

  bool pages_only_ = true;
  request_limits limits_;
  int envs_taken_ = 0;
  int args_taken_ = 0;
  unsigned forwarded_taken_ = 0;  // one bit per forwarded name
};

#endif  // KDL_ENGINE_PAGE_ENTRY_FILTER_H_
