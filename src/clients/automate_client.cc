// automate-client: switches the install engine's unattended mode on and off
// and reports on it.
//
//   automate-client --start    route browser requests to automation
//   automate-client --go       the same, and start walking the screens now
//   automate-client --stop     back to the interactive page flow (the
//                              automation thread ends after its current step)
//   automate-client --status   a "Result:" line, then the automation status
//                              lines
//   automate-client --last     the last page automation produced
//   automate-client --check FILE
//                              checks the answer file FILE against the
//                              screens of the engine's list (nothing in the
//                              engine changes); exit status 1 when it finds
//                              a problem
#include <cstdio>
#include <cstring>
#include <string>

#include "answer_check.h"
#include "client_request.h"
#include "engine_client.h"
#include "screen_preview.h"
#include "trace.h"

namespace {

struct command {
  const char* option;
  const char* tag;
};

const command kCommands[] = {
    {"--start", "<start/>"},   {"--go", "<go/>"},     {"--stop", "<stop/>"},
    {"--status", "<report/>"}, {"--last", "<last/>"},
};

void usage(const char* prog, FILE* out) {
  fprintf(out, "%s: --start | --go | --stop | --status | --last | --check FILE\n", prog);
  fputs("--start   Route browser requests to automation\n", out);
  fputs("--go      Enable automation and start walking the screens\n", out);
  fputs("--stop    Disable automation after the current step\n", out);
  fputs("--status  Print the result so far (Result: ...), then the automation status\n", out);
  fputs("--last    Print the last page automation produced\n", out);
  fputs("--check FILE  Check the answer file FILE against the screens, changing nothing\n", out);
  fputs("\n", out);
}

// Prints the problems of the answer file `path` as a table; 0 when there
// are none, 1 when there are or when the check cannot be made.
int check_answers(const char* prog, const char* path) {
  debug = 0;  // the engine's own trace lines have no place in this report
  std::string error;
  engine_screens engine;
  answer_check check;
  if (!check.load(path, &error) || !read_engine_screens(installer_socket_path(), &engine, &error)) {
    fprintf(stderr, "%s: %s\n", prog, error.c_str());
    return 1;
  }
  for (const std::string& file : engine.files) check.addScreen(file, preview_screen(engine, file));
  std::vector<answer_problem> problems = check.problems();
  fputs(answer_check::table(problems).c_str(), stdout);
  const auto apart = check.setByScreen();
  fputs(answer_check::apartList(apart).c_str(), stdout);
  printf("%s: %zu screens checked, %zu problems in %s", prog, engine.files.size(), problems.size(),
         path);
  if (!apart.empty()) printf("; %zu set by a screen, not checked", apart.size());
  printf("\n");
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = program_name(argc, argv, "automate-client");
  if (argc == 2 && is_help_option(argv[1])) {
    usage(prog, stdout);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--check") == 0) return check_answers(prog, argv[2]);
  if (argc == 2) {
    for (const command& c : kCommands) {
      if (strcmp(argv[1], c.option) == 0)
        run_client_block(std::string("<automate>\n") + c.tag + "\n</automate>\n");
    }
  }
  usage(prog, stderr);
  return 255;
}
