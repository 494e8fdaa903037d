/*
 * Checks each CGI request to html-gateway when the installer is served to another machine, and
 * answers refused or unpaired requests itself on standard output. admit checks the Host, then, for
 * a request with a body, its Origin or Referer, then looks the cookie up in the pairing folder
 * under its lock. Without a session it shows the pairing page, or sends a posted code on to
 * try_pairing. An admitted request gets a form token derived from its cookie, which every post
 * must carry back. relay then runs the engine exchange in a forked child and adds that token to
 * the reply's forms.
 */
#include "remote_guard.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_client.h"
#include "form_token.h"
#include "kdl_io.h"
#include "pairing_state.h"
#include "secret_text.h"
#include "unique_fd.h"

const char kSessionCookie[] = "kdl_session";

namespace {

// Both %s take the title, once in the title element and once in the h1, so page() passes it twice.
const char kPageHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>%s - KDL Embedded Linux Installer</title>\n"
    "<link rel=\"stylesheet\" href=\"/style/installer.css\">\n</head>\n<body class=\"main\">\n"
    "<header class=\"topbar\">\n<span class=\"logo\">KDL</span>\n"
    "<span class=\"product\">KDL Embedded Linux <b>Installer</b></span>\n</header>\n"
    "<div class=\"layout\">\n<main class=\"panel\">\n<h1>%s</h1>\n";
const char kPageTail[] = "</main>\n</div>\n</body>\n</html>\n";

std::string env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? "" : value;
}

void write_out(const std::string& text) { kdl_write_all(STDOUT_FILENO, text.data(), text.size()); }

std::string page(const char* status, const char* title, const std::string& content) {
  // Formatted length is the format's length minus the two 2-character %s markers plus the title
  // twice; sizeof also counts the NUL, so the buffer always has room.
  std::string head(sizeof kPageHead + 2 * strlen(title), '\0');
  // Trims to the length snprintf reports, dropping the NUL and the spare bytes.
  head.resize(static_cast<size_t>(snprintf(head.data(), head.size(), kPageHead, title, title)));
  return std::string("Status: ") + status +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n" + head +
         content + kPageTail;
}

// A null alert gives the plain form. The alert is inserted as raw HTML; every caller here passes a
// fixed sentence.
void pairing_page(const char* status, const char* alert) {
  std::string content;
  if (alert != nullptr)
    content += std::string("<div class=\"alert\" role=\"alert\">") + alert + "</div>\n";
  content +=
      "<p>This installer is paired with one browser at a time. Type the pairing code that the "
      "installer's console shows.</p>\n"
      "<form name=\"pairing\" method=\"post\" action=\"/install\">\n"
      "<label for=\"code\">Pairing code</label>\n"
      "<input type=\"text\" id=\"code\" name=\"code\" autocomplete=\"off\" "
      "autocapitalize=\"characters\" "
      "spellcheck=\"false\" required autofocus>\n"
      "<div class=\"buttons\"><input type=\"submit\" name=\"pair\" value=\"Pair\"></div>\n"
      "</form>\n";
  write_out(page(status, "Pair this browser", content));
}

// Like alert, `why` goes into the page unescaped; each caller passes a fixed sentence.
void refused_page(const char* why) {
  write_out(page("403 Forbidden", "Request refused",
                 std::string("<p>") + why +
                     " Nothing was changed.</p>\n"
                     "<p><a class=\"button\" href=\"/install\">Back to the installer</a></p>\n"));
}

// The value of field `name` of the URL-encoded `body`, decoded.
std::string form_value(const std::string& body, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& field : form_fields(body)) {
    // The prefix includes "=", so "code" matches "code=..." but not "codes=...". The first
    // matching field wins.
    if (field.compare(0, prefix.size(), prefix) != 0) continue;
    std::string out;
    for (size_t i = prefix.size(); i < field.size(); ++i) {
      if (field[i] == '+') {
        out += ' ';
      } else if (field[i] == '%' && i + 2 < field.size() && isxdigit(field[i + 1]) &&
                 isxdigit(field[i + 2])) {
        out += static_cast<char>(strtol(field.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += field[i];
      }
    }
    return out;
  }
  // A missing field and an empty one both give "", and admit treats both as no code.
  return "";
}

}  // namespace

// With HTTP_COOKIE "a=1; kdl_session=abc", leading spaces and semicolons are skipped before each
// cookie, "a=1" does not start with "kdl_session=", and "abc" is returned. The first match wins,
// and "" means no session cookie.
std::string RemoteGuard::session_cookie() {
  const std::string cookies = env("HTTP_COOKIE");
  const std::string prefix = std::string(kSessionCookie) + "=";
  size_t at = 0;
  while (at < cookies.size()) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    if (cookies.compare(at, prefix.size(), prefix) == 0) {
      return cookies.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end;
  }
  return "";
}

// A browser leaves the port out of Host for the scheme's own port.
bool RemoteGuard::host_is_served() const {
  const std::string served = origin_.substr(origin_.find("//") + 2);
  const std::string host = env("HTTP_HOST");
  if (host == served) return true;
  const std::string default_port = ":443";
  return served.size() > default_port.size() &&
         served.compare(served.size() - default_port.size(), default_port.size(), default_port) ==
             0 &&
         host == served.substr(0, served.size() - default_port.size());
}

bool RemoteGuard::post_is_from_origin() const {
  const char* origin = getenv("HTTP_ORIGIN");
  // When an Origin header is present, only an exact match passes. Only without one is the Referer
  // checked, and it must start with origin_ plus "/", so a host that merely begins with the same
  // text fails. With neither header the Referer is "" and the post is refused.
  if (origin != nullptr) return origin_ == origin;
  const std::string referer = env("HTTP_REFERER");
  return referer.compare(0, origin_.size() + 1, origin_ + "/") == 0;
}

bool RemoteGuard::try_pairing(const std::string& body) {
  PairingState state(state_dir_);
  std::string err;
  std::string cookie;
  // When the lock cannot be taken the code is never tried, so no wrong code is counted without the
  // lock.
  PairingState::Result result = state.lock(&err)
                                    ? state.pair(form_value(body, "code"), &cookie, &err)
                                    : PairingState::Result::kFailed;
  switch (result) {
    case PairingState::Result::kPaired:
      fprintf(stderr, "html-gateway: browser at %s paired\n", env("REMOTE_ADDR").c_str());
      // A 303 makes the browser fetch /install with GET, and that request already carries the new
      // cookie. With Secure the cookie goes only over https, with HttpOnly scripts cannot read it,
      // and with SameSite=Strict it is not sent on cross-site requests.
      write_out(std::string(
                    "Status: 303 See Other\r\nLocation: /install\r\nCache-Control: no-store\r\n") +
                "Set-Cookie: " + kSessionCookie + "=" + cookie +
                "; HttpOnly; Secure; SameSite=Strict; Path=/\r\n\r\n");
      return true;
    case PairingState::Result::kWrongCode:
      fprintf(stderr, "html-gateway: wrong pairing code from %s\n", env("REMOTE_ADDR").c_str());
      pairing_page("403 Forbidden",
                   "That is not the pairing code. Check the code on the installer's console.");
      return false;
    case PairingState::Result::kPaused:
      fprintf(stderr, "html-gateway: pairing attempt from %s while pairing is paused\n",
              env("REMOTE_ADDR").c_str());
      pairing_page("403 Forbidden",
                   "Too many wrong codes: pairing is paused for a minute. Try again later.");
      return false;
    case PairingState::Result::kFailed:
      break;
  }
  fprintf(stderr, "html-gateway: pairing failed: %s\n", err.c_str());
  pairing_page("500 Internal Server Error",
               "The installer could not pair this browser; see its log.");
  return false;
}

bool RemoteGuard::admit(const std::string& method, std::string* body, std::string* token) {
  // The Host is checked before anything else, so a request to another address never touches the
  // pairing state.
  if (!host_is_served()) {
    refused_page("This address is not the one the installer serves.");
    return false;
  }
  // A cross-origin post is refused before pairing, so a form on another site cannot submit codes
  // or count wrong ones.
  if (body != nullptr && !post_is_from_origin()) {
    fprintf(stderr, "html-gateway: refused a post from another origin (from %s)\n",
            env("REMOTE_ADDR").c_str());
    refused_page("The form did not come from this installer.");
    return false;
  }
  const std::string cookie = session_cookie();
  bool in_session;
  {
    PairingState state(state_dir_);
    std::string err;
    in_session = state.lock(&err) && state.is_session(cookie);
  }
  if (!in_session) {
    // Only a request whose method starts with "POST" and that has a non-empty code field tries
    // pairing; anything else without a session gets the empty pairing page with 200.
    if (body != nullptr && method.compare(0, 4, "POST") == 0 &&
        !form_value(*body, "code").empty()) {
      try_pairing(*body);
    } else {
      pairing_page("200 OK", nullptr);
    }
    return false;
  }
  *token = sha256_hex(std::string("form token\n") + cookie);
  if (body == nullptr) return true;
  std::string rest;
  std::string sent;
  // same_secret takes equal time wherever texts of equal length differ; a missing token fails here
  // too.
  if (!take_form_token(*body, &rest, &sent) || !same_secret(sent, *token)) {
    fprintf(stderr, "html-gateway: refused a post without this session's form token (from %s)\n",
            env("REMOTE_ADDR").c_str());
    refused_page("The form did not carry this session's token.");
    return false;
  }
  *body = rest;
  return true;
}

void RemoteGuard::relay(const std::string& request, const std::string& token,
                        const char* connect_msg) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program execed later. The dup2 copy on standard output has
  // the flag cleared, so the child's output still reaches the parent.
  if (pipe2(fds, O_CLOEXEC) != 0) printerror("html-gateway: pipe failed", -1, errno);
  unique_fd from_child(fds[0]);
  unique_fd to_parent(fds[1]);
  // Flushing before fork keeps buffered output from being written by both processes.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) printerror("html-gateway: fork failed", -1, errno);
  if (pid == 0) {
    // The child is this single-threaded program's copy: it runs the exchange
    // with its standard output going to the parent.
    if (dup2(to_parent.get(), STDOUT_FILENO) < 0) _exit(255);
    run_exchange(connect_msg, request.data(), request.size());
  }
  // The parent closes its write end; otherwise read would never see end of file, because the pipe
  // would stay open here.
  to_parent.reset();
  std::string reply;
  char piece[65536];
  for (;;) {
    ssize_t n = read(from_child.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error ends the read; the reply is whatever arrived.
    if (n <= 0) break;
    reply.append(piece, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Tokens go into the forms only of a reply from a child that exited 0; any other reply is
  // written unchanged.
  write_out(ok ? add_form_tokens(reply, token) : reply);
  // The gateway exits with the child's status, or 255 when the child did not exit normally (for
  // example, killed by a signal).
  exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
}
