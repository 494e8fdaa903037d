// The table of web-cli's options and the loop that reads argv through it.
//
// An argument is looked up in the table in order and the first row that
// matches wins. Exact rows come before the two prefix rows ("-auth..." and
// "-v..."), so that "-validate" and "-version" are never taken for the "-v"
// trace prefix. Methods match in any case.

#include "web_cli_options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// The value of an option that takes one: the next argument unless it is
// missing or is itself an option. Advances `*i` past a value it takes.
char* take_value(int argc, char** argv, int* i) {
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

// What one run of the parser knows besides the options it fills.
struct parse_state {
  const std::string& base;
  web_cli_options* opts;
  bool form;  // "-form" was read: later plain arguments are form fields
};

enum class match_kind {
  kExact,        // the whole argument, case counts
  kExactNoCase,  // the whole argument, any case (the methods)
  kPrefix,       // the argument starts with the name; the rest is the setter's
};

enum class value_kind {
  kNone,      // takes no value
  kOptional,  // the next argument unless it is missing or an option; else null
  kRequired,  // as kOptional, but parsing stops when it is missing
};

// Stores what one option says. `arg` is the option as given, `value` its
// value or null. Returns false when parsing stops after this option.
using option_setter = bool (*)(parse_state* st, const char* arg, char* value);

struct option_row {
  const char* name;
  match_kind match;
  value_kind value;
  option_setter set;
};

// Sets a method; one function per method so that the table rows stay plain.
template <web_method M>
bool set_method(parse_state* st, const char*, char*) {
  st->opts->method = M;
  return true;
}

template <unsigned Flag>
bool set_flag(parse_state* st, const char*, char*) {
  st->opts->flags |= Flag;
  return true;
}

bool set_help(parse_state* st, const char*, char*) {
  st->opts->help = true;
  return true;
}

// "-hops"/"-maxforwards": 0 without a value; a bad or negative value is
// taken and ignored.
bool set_max_forwards(parse_state* st, const char*, char* value) {
  long number = 0;
  if (value == nullptr)
    st->opts->max_forwards = 0;
  else if (parse_long(value, &number) && number >= 0)
    st->opts->max_forwards = number;
  return true;
}

// The table; see the comment at the top of the file for why the order holds.
const option_row kOptions[] = {
    {"-", match_kind::kExact, value_kind::kNone, set_flag<kWebFromStdin>},
    {"-?", match_kind::kExact, value_kind::kNone, set_help},
    {"-help", match_kind::kExact, value_kind::kNone, set_help},
    {"-n", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) {
       st->opts->interactive = false;
       return true;
     }},
    {"-form", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) { return st->form = true; }},
    {"-from", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       st->opts->has_from = true;
       st->opts->from_type = value ? value : "text/html";
       return true;
     }},
    {"-to", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       st->opts->to_type = value ? value : "*/*";
       return true;
     }},
    {"-dest", match_kind::kExact, value_kind::kRequired,
     [](parse_state* st, const char*, char* value) {
       st->opts->dest = resolve_address(st->base, value);
       return true;
     }},
    {"-source", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) { return st->opts->source = true; }},
    {"-l", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       st->opts->has_log = true;
       st->opts->log_file = value ? value : "web-cli.log";
       return true;
     }},
    {"-hops", match_kind::kExact, value_kind::kOptional, set_max_forwards},
    {"-maxforwards", match_kind::kExact, value_kind::kOptional, set_max_forwards},
    {"-r", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       st->opts->has_rules = true;
       st->opts->rules_file = value ? value : "web-cli.conf";
       return true;
     }},
    {"-o", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       st->opts->has_output = true;
       st->opts->output_file = value ? value : "web-cli.out";
       return true;
     }},
    {"-timeout", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       long number = 0;
       if (value != nullptr && parse_long(value, &number) && number > 0)
         st->opts->timeout_ms = number > LONG_MAX / 1000 ? LONG_MAX : number * 1000;
       return true;
     }},
    {"-single", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) { return st->opts->single = true; }},
    {"-cl", match_kind::kExact, value_kind::kNone, set_flag<kWebCountLength>},
    {"-version", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) {
       st->opts->version = true;
       return false;
     }},
    {"-q", match_kind::kExact, value_kind::kNone, set_flag<kWebQuiet>},
    {"-cache", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) { return st->opts->cache = true; }},
    {"-cacheroot", match_kind::kExact, value_kind::kOptional,
     [](parse_state* st, const char*, char* value) {
       if (value != nullptr) {
         st->opts->has_cache_root = true;
         st->opts->cache_root = value;
       }
       return true;
     }},
    {"-flush", match_kind::kExact, value_kind::kNone,
     [](parse_state* st, const char*, char*) { return st->opts->flush = true; }},
    {"-validate", match_kind::kExact, value_kind::kNone, set_flag<kWebValidate>},
    {"-endvalidate", match_kind::kExact, value_kind::kNone, set_flag<kWebEndValidate>},
    {"-nocache", match_kind::kExact, value_kind::kNone, set_flag<kWebNoCache>},
    {"-get", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kGet>},
    {"-head", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kHead>},
    {"-delete", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kDelete>},
    {"-post", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kPost>},
    {"-put", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kPut>},
    {"-options", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kOptions>},
    {"-trace", match_kind::kExactNoCase, value_kind::kNone, set_method<web_method::kTrace>},
    // Prefix rows last.
    {"-auth", match_kind::kPrefix, value_kind::kRequired,
     [](parse_state* st, const char*, char* value) {
       read_credentials(value, &st->opts->auth);
       return true;
     }},
    {"-v", match_kind::kPrefix, value_kind::kNone,
     [](parse_state* st, const char* arg, char*) {
       st->opts->trace = true;
       st->opts->trace_letters = arg + 2;
       return true;
     }},
};

bool matches(const option_row& row, const char* arg) {
  switch (row.match) {
    case match_kind::kExact:
      return strcmp(arg, row.name) == 0;
    case match_kind::kExactNoCase:
      return strcasecmp(arg, row.name) == 0;
    case match_kind::kPrefix:
      return strncmp(arg, row.name, strlen(row.name)) == 0;
  }
  return false;
}

const option_row* find_option(const char* arg) {
  for (const option_row& row : kOptions)
    if (matches(row, arg)) return &row;
  return nullptr;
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
  parse_state st{base, opts, false};
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (arg[0] != '-') {
      add_plain_argument(base, arg, st.form, opts);
      continue;
    }
    const option_row* row = find_option(arg);
    if (row == nullptr) {
      if (!(opts->flags & kWebQuiet) && messages != nullptr) {
        fprintf(messages, "Bad Argument (%s)\n", arg);
        fflush(messages);
      }
      continue;
    }
    char* value = row->value == value_kind::kNone ? nullptr : take_value(argc, argv, &i);
    if (row->value == value_kind::kRequired && value == nullptr) return;
    if (!row->set(&st, arg, value)) return;
  }
}
