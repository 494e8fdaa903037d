#include "web_cli_options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

struct method_name {
  const char* option;
  web_method method;
};

const method_name kMethods[] = {
    {"-get", web_method::kGet},       {"-head", web_method::kHead},
    {"-delete", web_method::kDelete}, {"-post", web_method::kPost},
    {"-put", web_method::kPut},       {"-options", web_method::kOptions},
    {"-trace", web_method::kTrace},
};

// The value of an option that takes one: the next argument unless it is
// missing or is itself an option. Advances `*i` past a value it takes.
const char* take_value(int argc, char** argv, int* i) {
  if (*i + 1 < argc && argv[*i + 1][0] != '-') return argv[++*i];
  return nullptr;
}

// A whole decimal number; false for anything else (empty, signs of junk,
// out of range).
bool parse_long(const char* text, long* value) {
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// "user:password@realm". The realm follows the last "@" so that a password
// may hold one. The password is blanked in place once copied.
void read_credentials(char* text, web_credentials* auth) {
  char* colon = strchr(text, ':');
  if (colon == nullptr) return;
  auth->has_user = true;
  auth->user.assign(text, colon - text);
  char* password = colon + 1;
  char* at = strrchr(password, '@');
  if (at == nullptr) return;
  auth->has_password = true;
  auth->password.assign(password, at - password);
  auth->has_realm = true;
  auth->realm = at + 1;
  memset(password, '*', at - password);
}

void add_plain_argument(const std::string& base, const char* arg, bool form,
                        web_cli_options* opts) {
  if (!opts->address_given) {
    opts->address_given = true;
    // Resolved, "" would name the working directory.
    if (arg[0] != '\0') opts->address = resolve_address(base, arg);
  } else if (form) {
    const char* eq = strchr(arg, '=');
    if (eq == nullptr)
      opts->fields.emplace_back(arg, "");
    else
      opts->fields.emplace_back(std::string(arg, eq - arg), eq + 1);
  } else {
    std::string keyword = strip(arg);
    if (!keyword.empty()) opts->keywords.push_back(query_escape(keyword));
  }
}

bool set_method(const char* arg, web_cli_options* opts) {
  for (const method_name& m : kMethods) {
    if (strcasecmp(arg, m.option) == 0) {
      opts->method = m.method;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* web_method_name(web_method method) {
  switch (method) {
    case web_method::kGet:
      return "GET";
    case web_method::kHead:
      return "HEAD";
    case web_method::kPost:
      return "POST";
    case web_method::kPut:
      return "PUT";
    case web_method::kDelete:
      return "DELETE";
    case web_method::kOptions:
      return "OPTIONS";
    case web_method::kTrace:
      return "TRACE";
  }
  return "GET";
}

void parse_web_cli_args(int argc, char** argv, const std::string& base, web_cli_options* opts,
                        FILE* messages) {
  bool form = false;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] != '-') {
      add_plain_argument(base, arg, form, opts);
      continue;
    }
    const char* value = nullptr;
    long number = 0;
    // Exact options first, in a fixed order, so that "-validate" and
    // "-version" are never taken for the "-v" trace prefix.
    if (strcmp(arg, "-") == 0) {
      opts->flags |= kWebFromStdin;
    } else if (strcmp(arg, "-?") == 0 || strcmp(arg, "-help") == 0) {
      opts->help = true;
    } else if (strcmp(arg, "-n") == 0) {
      opts->interactive = false;
    } else if (strcmp(arg, "-form") == 0) {
      form = true;
    } else if (strcmp(arg, "-from") == 0) {
      value = take_value(argc, argv, &i);
      opts->has_from = true;
      opts->from_type = value ? value : "text/html";
    } else if (strcmp(arg, "-to") == 0) {
      value = take_value(argc, argv, &i);
      opts->to_type = value ? value : "*/*";
    } else if (strcmp(arg, "-dest") == 0) {
      value = take_value(argc, argv, &i);
      if (value == nullptr) return;
      opts->dest = resolve_address(base, value);
    } else if (strcmp(arg, "-source") == 0) {
      opts->source = true;
    } else if (strcmp(arg, "-l") == 0) {
      value = take_value(argc, argv, &i);
      opts->has_log = true;
      opts->log_file = value ? value : "web-cli.log";
    } else if (strcmp(arg, "-hops") == 0 || strcmp(arg, "-maxforwards") == 0) {
      value = take_value(argc, argv, &i);
      if (value == nullptr)
        opts->max_forwards = 0;
      else if (parse_long(value, &number) && number >= 0)
        opts->max_forwards = number;
    } else if (strncmp(arg, "-auth", 5) == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '-') return;
      read_credentials(argv[++i], &opts->auth);
    } else if (strcmp(arg, "-r") == 0) {
      value = take_value(argc, argv, &i);
      opts->has_rules = true;
      opts->rules_file = value ? value : "web-cli.conf";
    } else if (strcmp(arg, "-o") == 0) {
      value = take_value(argc, argv, &i);
      opts->has_output = true;
      opts->output_file = value ? value : "web-cli.out";
    } else if (strcmp(arg, "-timeout") == 0) {
      value = take_value(argc, argv, &i);
      if (value != nullptr && parse_long(value, &number) && number > 0)
        opts->timeout_ms = number > LONG_MAX / 1000 ? LONG_MAX : number * 1000;
    } else if (strcmp(arg, "-single") == 0) {
      opts->single = true;
    } else if (strcmp(arg, "-cl") == 0) {
      opts->flags |= kWebCountLength;
    } else if (strcmp(arg, "-version") == 0) {
      opts->version = true;
      return;
    } else if (strcmp(arg, "-q") == 0) {
      opts->flags |= kWebQuiet;
    } else if (strcmp(arg, "-cache") == 0) {
      opts->cache = true;
    } else if (strcmp(arg, "-cacheroot") == 0) {
      value = take_value(argc, argv, &i);
      if (value != nullptr) {
        opts->has_cache_root = true;
        opts->cache_root = value;
      }
    } else if (strcmp(arg, "-flush") == 0) {
      opts->flush = true;
    } else if (strcmp(arg, "-validate") == 0) {
      opts->flags |= kWebValidate;
    } else if (strcmp(arg, "-endvalidate") == 0) {
      opts->flags |= kWebEndValidate;
    } else if (strcmp(arg, "-nocache") == 0) {
      opts->flags |= kWebNoCache;
    } else if (strncmp(arg, "-v", 2) == 0) {
      opts->trace = true;
      opts->trace_letters = arg + 2;
    } else if (!set_method(arg, opts)) {
      if (!(opts->flags & kWebQuiet) && messages != nullptr) {
        fprintf(messages, "Bad Argument (%s)\n", arg);
        fflush(messages);
      }
    }
  }
}
