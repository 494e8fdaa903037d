// daemon-client: starts, watches and kills background programs through the
// install engine. The ids are the engine's own (1, 2, ...), printed by
// --start, not system process ids.
//
//   daemon-client --start program [argument ...]
//   daemon-client --status id [id ...]
//   daemon-client --kill id [id ...]
#include <strings.h>

#include <cstdio>
#include <string>

#include "client_request.h"

namespace {

void usage(const char* prog, FILE* out) {
  fprintf(out, "%s [options]\n", prog);
  fputs("options:\n", out);
  fputs("  --start <path>\n", out);
  fputs("  --status <id>\n", out);
  fputs("  --kill <id>\n", out);
  fputs("\n", out);
}

// Fills `body` with the daemon block's contents. The options need no further
// argument: alone they send an empty block. Returns 0, or 255 after a usage
// error or a refused argument.
int build_body(int argc, char** argv, std::string* body) {
  const char* prog = program_name(argc, argv, "daemon-client");
  struct Option {
    const char* name;
    const char* tag;
  };
  static constexpr Option kOptions[] = {
      {"--start", "start"},
      {"--status", "status"},
      {"--kill", "kill"},
  };
  if (argc >= 2 && is_help_option(argv[1])) {
    usage(prog, stdout);
    return kAskedForHelp;
  }
  for (const Option& option : kOptions) {
    if (argc < 2 || strcasecmp(argv[1], option.name) != 0) continue;
    return append_item_block(body, prog, option.tag, argv + 2, argc - 2) ? 0 : 255;
  }
  usage(prog, stderr);
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = "<daemon>\n";
  int status = build_body(argc, argv, &block);
  if (status != 0) return status == kAskedForHelp ? 0 : status;
  block += "</daemon>\n";
  run_client_block(block);
}
