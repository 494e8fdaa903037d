// var-client: reads, writes, lists, deletes, saves and loads installer
// variables through the install engine.
//
//   var-client name                    print the value of `name`
//   var-client name value [name value ...]   set variables
//   var-client --find key | --delete key... | --save file | --load file | --debug
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client_request.h"
#include "engine_client.h"

namespace {

void usage(const char* prog, FILE* out) {
  fprintf(out, "%s: --save filename\n", prog);
  fprintf(out, "%s: --load filename\n", prog);
  fputs("Save/Load the engine with variable from \"filename\".\n\n", out);
  fprintf(out, "%s: --find key   (an empty key \"\" lists every name)\n\n", prog);
  fprintf(out, "%s: --delete key1 <key2> ... \n\n", prog);
  fprintf(out, "%s: variable [value] <variable [value] ...>\n", prog);
  fputs("If value exists, variable will be set to that value.\n", out);
  fputs("\n", out);
}

// One "<put>" block per complete pair from argv[1] on; a last name without a
// value is left out.
bool append_puts(std::string* body, const char* prog, int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    if (const char* why = put_name_fault(name)) {
      report_refused_item(prog, name, why);
      return false;
    }
    // The value travels in double quotes, which the engine removes, so it
    // may be empty or look like a tag; only a line feed changes what is read.
    if (strchr(value, '\n') != nullptr) {
      report_refused_item(prog, value, "holds a line feed");
      return false;
    }
    *body += "<put>\n";
    *body += name;
    *body += "=\"";
    *body += value;
    *body += "\"\n</put>\n";
  }
  return true;
}

// Fills `body` with the variable block's contents. Returns 0, or the exit
// status after a usage error or a refused argument.
int build_body(int argc, char** argv, std::string* body) {
  const char* prog = program_name(argc, argv, "var-client");
  if (argc < 2) {
    usage(prog, stderr);
    return 255;
  }
  const char* first = argv[1];
  if (is_help_option(first)) {
    usage(prog, stdout);
    return kAskedForHelp;
  }
  if (strcasecmp(first, "--debug") == 0) {
    *body += "<debug/>\n";
    return 0;
  }
  // The options that name what they act on: --delete sends one block per
  // key, the others use only the first argument after the option.
  struct Option {
    const char* name;
    const char* tag;
    bool every_argument;
  };
  static constexpr Option kOptions[] = {
      {"--find", "find", false},
      {"--delete", "delete", true},
      {"--load", "load", false},
      {"--save", "save", false},
  };
  for (const Option& option : kOptions) {
    if (strcasecmp(first, option.name) != 0) continue;
    if (argc < 3) {
      usage(prog, stderr);
      return 255;
    }
    // An empty key finds every name; it travels as an empty line.
    if (strcmp(option.tag, "find") == 0 && argv[2][0] == '\0') {
      *body += "<find>\n\n</find>\n";
      return 0;
    }
    // A save or load answers nothing when it worked; the engine's answer
    // otherwise says why it failed.
    const char* tag = option.tag;
    if (strcmp(tag, "save") == 0 || strcmp(tag, "load") == 0) any_reply_is_failure = true;
    int blocks = option.every_argument ? argc - 2 : 1;
    for (int i = 0; i < blocks; ++i) {
      if (!append_item_block(body, prog, option.tag, argv + 2 + i, 1)) return 255;
    }
    return 0;
  }
  if (argc == 2) return append_item_block(body, prog, "get", argv + 1, 1) ? 0 : 255;
  return append_puts(body, prog, argc, argv) ? 0 : 255;
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = "<variable>\n";
  int status = build_body(argc, argv, &block);
  if (status != 0) return status == kAskedForHelp ? 0 : status;
  block += "</variable>\n";
  run_client_block(block);
}
