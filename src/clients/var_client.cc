// var-client: reads, writes, lists, deletes, saves and loads installer
// variables through the install engine.
//
//   var-client name                    print the value of `name`
//   var-client name value [name value ...]   set variables
//   var-client --find key | --delete key... | --save file | --load file | --debug
//   var-client -- name [value ...]     names that begin with "--"
//
// Any other first argument that begins with "--" is a mistyped option and is
// refused; a relative --save or --load file is taken from the client's own
// working folder (the engine runs elsewhere).
#include <strings.h>
#include <unistd.h>

#include <cerrno>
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
  fprintf(out, "%s: -- variable [value] <variable [value] ...>\n", prog);
  fputs("Names after \"--\" may begin with \"--\"; elsewhere such a name is refused.\n", out);
  fputs("A relative filename is taken from the current folder.\n", out);
  fputs("\n", out);
}

bool is_dashed(const char* arg) { return strncmp(arg, "--", 2) == 0; }

// `path` as the engine must see it: the engine works in a folder of its own,
// so a relative name is made absolute here. False after saying why.
bool absolute_path(const char* prog, const char* path, std::string* out) {
  if (path[0] == '/' || path[0] == '\0') {
    *out = path;
    return true;
  }
  std::string folder(4096, '\0');
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      fprintf(stderr, "%s: cannot tell the current folder for %s: %s\n", prog, path,
              strerror(errno));
      return false;
    }
    folder.resize(folder.size() * 2);
  }
  folder.resize(strlen(folder.c_str()));
  *out = folder + (folder == "/" ? "" : "/") + path;
  return true;
}

// One "<put>" block per complete pair from argv[first] on; a last name
// without a value is left out. A name that begins with "--" is refused unless
// `dashed_names` (the names came after "--").
bool append_puts(std::string* body, const char* prog, int argc, char** argv, int first,
                 bool dashed_names) {
  for (int i = first; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    if (!dashed_names && is_dashed(name)) {
      report_refused_item(prog, name, "begins with \"--\": such a name goes after \"--\"");
      usage(prog, stderr);
      return false;
    }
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
    if (strcmp(tag, "save") == 0 || strcmp(tag, "load") == 0) {
      any_reply_is_failure = true;
      // Judged as typed: the folder put in front must not hide a fault.
      const std::string closing_tag = std::string("</") + tag + ">";
      if (const char* why = item_line_fault(argv[2], closing_tag.c_str())) {
        report_refused_item(prog, argv[2], why);
        return 255;
      }
      std::string path;
      if (!absolute_path(prog, argv[2], &path)) return 255;
      char* item = path.data();
      return append_item_block(body, prog, tag, &item, 1) ? 0 : 255;
    }
    int blocks = option.every_argument ? argc - 2 : 1;
    for (int i = 0; i < blocks; ++i) {
      if (!append_item_block(body, prog, option.tag, argv + 2 + i, 1)) return 255;
    }
    return 0;
  }
  // "--" ends the options: every name after it is a name, even "--x".
  int names = 1;
  if (strcmp(first, "--") == 0) {
    names = 2;
  } else if (is_dashed(first)) {
    fprintf(stderr,
            "%s: unknown option %s (a variable whose name begins with \"--\" goes after \"--\")\n",
            prog, first);
    usage(prog, stderr);
    return 255;
  }
  if (argc <= names) {
    usage(prog, stderr);
    return 255;
  }
  if (argc == names + 1) return append_item_block(body, prog, "get", argv + names, 1) ? 0 : 255;
  return append_puts(body, prog, argc, argv, names, names == 2) ? 0 : 255;
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = "<variable>\n";
  int status = build_body(argc, argv, &block);
  if (status != 0) return status == kAskedForHelp ? 0 : status;
  block += "</variable>\n";
  run_client_block(block);
}
