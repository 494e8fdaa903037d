// One exchange with a server, or with a local file, through libcurl.
#ifndef KDL_WEBCLI_WEB_TRANSFER_H_
#define KDL_WEBCLI_WEB_TRANSFER_H_

#include <curl/curl.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "web_sink.h"
#include "web_trace.h"

// The program's version, "5.4.0".
extern const char kWebCliVersion[];

// What to send.
struct web_exchange {
  std::string url;
  std::string method = "GET";        // GET, HEAD, POST, PUT, DELETE, OPTIONS or TRACE
  std::vector<std::string> headers;  // extra "Name: value" lines
  // The cache's validators ("If-None-Match: ...", "If-Modified-Since: ..."),
  // sent after `headers`; kept apart so that they can be dropped alone.
  std::vector<std::string> conditions;
  std::string accept = "*/*";
  const std::string* post_body = nullptr;  // POST: the body (the caller keeps it alive)
  std::string post_type;                   // POST: its media type
  FILE* upload = nullptr;                  // PUT: the document, read from its start
  long long upload_size = 0;
  std::string proxy;  // "" for the default (the environment's proxy settings)
  bool follow_redirects = true;
  bool decode = true;  // undo content codings (gzip, deflate, ...)
  // Credentials, sent only when `auth_scheme` is CURLAUTH_BASIC or
  // CURLAUTH_DIGEST.
  std::string user, password;
  unsigned long auth_scheme = 0;
  // The request is abandoned when no byte moves for this long (connecting
  // included).
  long idle_timeout_ms = 20000;
  // true: one blocking call does the whole transfer; false: the client's own
  // event loop drives it.
  bool blocking = false;
  // Gets the body of an answer with a 2xx status (or of a successful
  // transfer of another protocol); the bodies of other answers are dropped.
  web_body_sink* sink = nullptr;
};

// What came back.
struct web_response {
  // The status of the last HTTP answer; 200 after a successful transfer of
  // another protocol; 0 when no answer came (see `failed`).
  long status = 0;
  std::string reason;        // the reason phrase of the last HTTP answer
  std::string header_block;  // its status line and header lines, each ending in "\n"
  std::vector<std::pair<std::string, std::string>> headers;  // the same, split
  std::string effective_url;                                 // after redirections
  long long body_bytes = 0;                                  // bytes given to the sink
  bool failed = false;                                       // the transfer did not complete
  bool timed_out = false;  // ... because nothing moved for the idle timeout
  std::string error;       // the library's text for a failure

  // The value of the first header called `name` (any case); "" when absent.
  std::string header(const char* name) const;
  // Every value of the headers called `name`.
  std::vector<std::string> all_headers(const char* name) const;
};

struct web_exchange_state;

class web_client {
 public:
  // `trace` must outlive the client.
  explicit web_client(const web_trace* trace);
  ~web_client();
  web_client(const web_client&) = delete;
  web_client& operator=(const web_client&) = delete;

  // False when the library could not make its handles.
  bool ok() const { return easy_ != nullptr && multi_ != nullptr; }
  // Runs one exchange. Connections stay open for the next one.
  web_response perform(const web_exchange& exchange);

  // "web-cli/5.4.0 libcurl/x.y.z", sent as the User-Agent.
  static std::string agent();

 private:
  curl_slist* configure(const web_exchange& exchange, web_exchange_state* st);
  CURLcode run_event_loop(web_exchange_state* st);

  const web_trace* trace_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

#endif  // KDL_WEBCLI_WEB_TRANSFER_H_
