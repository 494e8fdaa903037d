// What html-gateway does in front of the engine when the installer is served
// to another machine: one paired browser session at a time, and only posts
// that come from the installer's own pages. Everything is read from the CGI
// environment the web server sets (HTTP_HOST, HTTP_COOKIE, HTTP_ORIGIN,
// HTTP_REFERER, REMOTE_ADDR). Codes, cookies and tokens are never written
// anywhere but to the browser.
#ifndef KDL_CLIENTS_REMOTE_GUARD_H_
#define KDL_CLIENTS_REMOTE_GUARD_H_

#include <string>

// The session cookie's name.
extern const char kSessionCookie[];

class RemoteGuard {
 public:
  // `state_dir`: the pairing folder (see pairing_state.h); `origin`: the
  // address served, "https://ADDRESS:PORT".
  RemoteGuard(std::string state_dir, std::string origin)
      : state_dir_(std::move(state_dir)), origin_(std::move(origin)) {}
  RemoteGuard(const RemoteGuard&) = delete;
  RemoteGuard& operator=(const RemoteGuard&) = delete;

  // Decides on one request (`body` is null for a request without one).
  // Returns true when the request goes on to the engine: then `*body` has the
  // form token taken out and `*token` holds the token to put into the forms of
  // the reply (add_form_tokens). Returns false when it has answered on
  // standard output itself: the pairing page (no valid session; a wrong code
  // or paused pairing says so), the redirect to the installer with the new
  // session's cookie (right code), or a 403 page (a Host that is not the
  // address served; a post with another Origin or Referer, or without the
  // session's token). A refused request reaches neither the engine nor the
  // pairing state beyond the count of wrong codes.
  bool admit(const std::string& method, std::string* body, std::string* token);

  // Sends `request` to the engine as run_exchange does, with the reply's
  // forms given `token`, and exits with the exchange's status.
  [[noreturn]] static void relay(const std::string& request, const std::string& token,
                                 const char* connect_msg);

 private:
  bool host_is_served() const;
  bool post_is_from_origin() const;
  bool try_pairing(const std::string& body);
  static std::string session_cookie();

  std::string state_dir_;
  std::string origin_;
};

#endif  // KDL_CLIENTS_REMOTE_GUARD_H_
