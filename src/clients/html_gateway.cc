// html-gateway: the CGI program the web server runs for every browser
// request to the installer. It turns the CGI request into one page request
// for the install engine and copies the engine's reply, which carries its own
// header lines, to standard output.
//
// Input: REQUEST_METHOD (required), CONTENT_LENGTH (required for a method
// beginning with "POST"), the command-line arguments, the forwarded variables
// HTTP_USER_AGENT, HTTP_ACCEPT_LANGUAGE, REMOTE_ADDR, SERVER_SOFTWARE and
// QUERY_STRING, and the POST body on standard input.
//
// Everything here comes from outside (the browser, through the web server)
// and travels inside a text protocol whose tags the engine obeys, so nothing
// is sent that the engine could read as a tag: a "<" in the body goes out as
// "%3C" (and a NUL byte, which would end the engine's text, as "%00"),
// carriage returns and line feeds inside the method, an argument or a
// forwarded value become spaces, and a line that would still be a tag is
// dropped.
//
// Served to another machine, the web server also sets KDL_REMOTE_STATE (the
// pairing folder) and KDL_REMOTE_ORIGIN ("https://ADDRESS:PORT"): then only
// the paired browser session reaches the engine, and only with posts from
// the installer's own pages (remote_guard.h).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_client.h"
#include "remote_guard.h"

namespace {

const char kUsage[] =
    "Usage: html-gateway   (run by the web server as a CGI program)\n"
    "Reads REQUEST_METHOD, CONTENT_LENGTH and the POST body on standard input, asks\n"
    "the install engine (socket: KDL_INSTALLER_SOCKET, else /tmp/kdl-installer) for\n"
    "the page and writes it with its header lines on standard output.\n";

constexpr char kNoMethod[] = "No REQUEST_METHOD specified -- invalid CGI request";
constexpr char kNoContent[] = "POST Request with no CONTENT!";
constexpr char kShortContent[] = "POST Request with incomplete CONTENT!";
constexpr char kConnectMessage[] =
    "Unable to connect to the installer engine via the socket.\n"
    "This may indicate the installation process has completed, or a system error.\n"
    "Before reporting this to Keldara Technical Support try to reload the web page.\n"
    "On most browsers click the reload button, on Windows you may have to press F5.\n";

// The variables passed on to the screen programs, in the order sent.
constexpr const char* kForwarded[] = {"HTTP_USER_AGENT", "HTTP_ACCEPT_LANGUAGE", "REMOTE_ADDR",
                                      "SERVER_SOFTWARE", "QUERY_STRING"};

constexpr size_t kBodyPiece = 1023;
// A web server that keeps standard input open without sending the rest of
// the body must not hold the gateway (and its process slot) for ever.
constexpr int kBodyWaitMs = 60 * 1000;

bool is_post(const char* method) { return strncmp(method, "POST", 4) == 0; }

// CONTENT_LENGTH as a decimal number; text that is not a number, and any
// value below 1, mean no body.
size_t content_length(const char* text) {
  if (text == nullptr) return 0;
  long long n = atoll(text);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Waits until standard input has something to read (or has ended). False
// after kBodyWaitMs of silence or a failed wait.
bool wait_for_input() {
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int rc = poll(&pfd, 1, kBodyWaitMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// Reads exactly `length` bytes of body from standard input, in pieces of at
// most kBodyPiece bytes; every byte is kept. Returns false when the input
// ended, failed or stayed silent before `length` bytes arrived.
bool read_body(size_t length, std::string* body) {
  char piece[kBodyPiece];
  size_t taken = 0;
  while (taken < length) {
    size_t want = length - taken < sizeof piece ? length - taken : sizeof piece;
    if (!wait_for_input()) return false;
    ssize_t n = read(STDIN_FILENO, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    taken += static_cast<size_t>(n);
    body->append(piece, static_cast<size_t>(n));
  }
  return true;
}

// The engine reads the body up to the next "<", and a "<" that begins one of
// its tags ends the body or the whole request; it keeps the body as a C
// string, which a NUL byte would end. In a URL-encoded post "%3C" and "%00"
// decode to the same bytes, so form values arrive unchanged.
std::string escape_body(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c == '<') {
      out += "%3C";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

// Each line of the request is one item for the engine: a line break inside
// outside text would start a second item, possibly a tag.
std::string one_line(const char* text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

// Appends `line` to `body` unless the engine would read it as a tag in a
// block closed by `closing_tag`; a dropped line is named on standard error
// (the web server's error log).
void append_line(std::string* body, const std::string& line, const char* closing_tag) {
  if (!line.empty() && item_line_fault(line.c_str(), closing_tag) != nullptr) {
    fprintf(stderr, "html-gateway: dropped \"%s\": it would be read as a protocol tag\n",
            line.c_str());
    return;
  }
  *body += line;
  *body += '\n';
}

std::string build_request(const char* method, int argc, char** argv, const std::string* post) {
  std::string body = "<html_access REQUEST=\"" + one_line(method) + "\">\n";
  if (argc > 1) {
    body += "<args>\n";
    for (int i = 1; i < argc; ++i) append_line(&body, one_line(argv[i]), "</args>");
    body += "</args>\n";
  }
  body += "<env>\n";
  for (const char* name : kForwarded) {
    const char* value = getenv(name);
    if (value != nullptr) append_line(&body, std::string(name) + "=" + one_line(value), "</env>");
  }
  body += "</env>\n";
  if (post != nullptr) {
    body += "<post>";
    body += escape_body(*post);
    body += "</post>\n";
  }
  body += "</html_access>\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  error_page_on_stdout = true;
  const char* method = getenv("REQUEST_METHOD");
  // Outside a web server the arguments are options for a person at a shell.
  if (method == nullptr && argc > 1) {
    bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 255;
  }
  if (method == nullptr) printerror(kNoMethod, 0, 0);
  const char* length_text = getenv("CONTENT_LENGTH");
  const bool post = is_post(method);
  if (post && length_text == nullptr) printerror(kNoContent, 0, 0);

  // The body is read once, before the first attempt: a restarted exchange
  // sends the same body again instead of waiting for input that is gone.
  std::string body;
  if (post && !read_body(content_length(length_text), &body)) printerror(kShortContent, 0, 0);
  const char* remote_state = getenv("KDL_REMOTE_STATE");
  const char* remote_origin = getenv("KDL_REMOTE_ORIGIN");
  std::string token;
  if (remote_state != nullptr && remote_origin != nullptr) {
    RemoteGuard guard(remote_state, remote_origin);
    if (!guard.admit(method, post ? &body : nullptr, &token)) return 0;
  }
  const std::string request = build_request(method, argc, argv, post ? &body : nullptr);
  if (!token.empty()) RemoteGuard::relay(request, token, kConnectMessage);
  run_exchange(kConnectMessage, request.data(), request.size());
}
