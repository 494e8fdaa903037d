// automate-client: switches the install engine's unattended mode on and off
// and reports on it.
//
//   automate-client --start    route browser requests to automation
//   automate-client --go       the same, and start walking the screens now
//   automate-client --stop     back to the interactive page flow (the
//                              automation thread ends after its current step)
//   automate-client --status   the automation status lines
//   automate-client --last     the last page automation produced
#include <cstdio>
#include <cstring>
#include <string>

#include "client_request.h"

namespace {

struct command {
  const char* option;
  const char* tag;
};

const command kCommands[] = {
    {"--start", "<start/>"}, {"--go", "<go/>"},     {"--stop", "<stop/>"},
    {"--status", "<status/>"}, {"--last", "<last/>"},
};

void usage(const char* prog, FILE* out) {
  fprintf(out, "%s: --start | --go | --stop | --status | --last\n", prog);
  fputs("--start   Route browser requests to automation\n", out);
  fputs("--go      Enable automation and start walking the screens\n", out);
  fputs("--stop    Disable automation after the current step\n", out);
  fputs("--status  Print the automation status\n", out);
  fputs("--last    Print the last page automation produced\n", out);
  fputs("\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = program_name(argc, argv, "automate-client");
  if (argc == 2 && is_help_option(argv[1])) {
    usage(prog, stdout);
    return 0;
  }
  if (argc == 2) {
    for (const command& c : kCommands) {
      if (strcmp(argv[1], c.option) == 0)
        run_client_block(std::string("<automate>\n") + c.tag + "\n</automate>\n");
    }
  }
  usage(prog, stderr);
  return 255;
}
