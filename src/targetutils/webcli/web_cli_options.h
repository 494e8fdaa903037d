// The command line of web-cli, read from the first argument on into one
// record of settings.
#ifndef KDL_WEBCLI_WEB_CLI_OPTIONS_H_
#define KDL_WEBCLI_WEB_CLI_OPTIONS_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "web_address.h"

enum class web_method { kGet, kHead, kPost, kPut, kDelete, kOptions, kTrace };

// Flag bits of a run.
enum : unsigned {
  kWebFromStdin = 0x1,     // "-": the document comes from standard input
  kWebCountLength = 0x2,   // "-cl"
  kWebQuiet = 0x4,         // "-q"
  kWebValidate = 0x8,      // "-validate"
  kWebEndValidate = 0x10,  // "-endvalidate"
  kWebNoCache = 0x20,      // "-nocache"
};

// "-auth user:password@realm"; each part is set only when the argument
// holds it.
struct web_credentials {
  bool has_user = false, has_password = false, has_realm = false;
  std::string user, password, realm;
};

struct web_cli_options {
  std::string address;         // absolute; "" when none was given or it was ""
  bool address_given = false;  // a plain argument was taken as the address
  bool help = false;    // "-?" or "-help": the built-in help document instead
  std::string dest;     // absolute destination of a put; "" when none
  web_method method = web_method::kGet;
  web_form_fields fields;             // after "-form"
  std::vector<std::string> keywords;  // escaped, white space stripped
  bool has_from = false;
  std::string from_type;        // media type of the document sent
  std::string to_type = "*/*";  // requested output format
  bool source = false;          // "-source": the raw source, content codings kept
  bool has_log = false;
  std::string log_file;
  long max_forwards = -1;  // -1: no Max-Forwards header
  web_credentials auth;
  bool has_rules = false;
  std::string rules_file;
  bool has_output = false;
  std::string output_file;
  long timeout_ms = 20000;  // the event timeout
  bool single = false;      // blocking mode
  bool interactive = true;  // false after "-n"
  unsigned flags = 0;
  bool cache = false;
  bool has_cache_root = false;
  std::string cache_root;
  bool flush = false;
  bool trace = false;
  std::string trace_letters;
  bool version = false;  // "-version" was read: show the banner, do nothing else
};

// Reads argv[1..argc-1] into `opts`. Relative addresses are resolved against
// `base` (the working directory as a file address). An unknown option gets
// "Bad Argument (%s)\n" on `messages` unless "-q" came before it. Parsing
// stops at "-version", at "-dest" without an address and at "-auth" without
// a value. The password given with "-auth" is overwritten with "*" in argv so
// that process listings do not show it.
void parse_web_cli_args(int argc, char** argv, const std::string& base, web_cli_options* opts,
                        FILE* messages);

// The method's name on the wire ("GET", "HEAD", ...).
const char* web_method_name(web_method method);

#endif  // KDL_WEBCLI_WEB_CLI_OPTIONS_H_
