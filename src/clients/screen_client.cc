// screen-client: reshapes and lists the installer's screen sequence through
// the install engine.
//
//   screen-client -a|-i screen...    add at the end / insert after the current
//   screen-client -f screen | -n id  set the finish screen / the current id
//   screen-client -l | -r            list the screens / remove future screens
#include <cstdio>
#include <string>

#include "client_request.h"

namespace {

void usage(const char* prog, FILE* out) {
  fprintf(out, "%s: option screen1 [screen2] [...] [screenN]\n", prog);
  fputs("option:\n", out);
  fputs("-a   Add screen(s) to the end of the existing set of screens\n", out);
  fputs("-i   Insert screen(s) after the current screen\n", out);
  fputs("-f   Set final screen (only one screen is used)\n", out);
  fputs("-l   Get screen information\n", out);
  fputs("-r   Remove all future screens\n", out);
  fputs("-n   Set the screen name (id)\n", out);
  fputs("\n", out);
}

// Fills `body` with the screen block's contents for option letter `letter`
// and the `count` screens (or ids) in `args`. Returns 0, or 255 after a
// refused argument.
int build_for_option(char letter, const char* prog, char** args, int count, std::string* body) {
  bool ok = true;
  switch (letter) {
    case 'a':
      ok = append_item_block(body, prog, "addend", args, count);
      break;
    case 'i':
      // The first screen goes right behind the current one, the others
      // behind it in the order given.
      ok = append_item_block(body, prog, "insertnext", args, 1) &&
           (count == 1 || append_item_block(body, prog, "addafter", args + 1, count - 1));
      break;
    case 'f':
      ok = append_item_block(body, prog, "setfinish", args, 1);
      break;
    case 'n':
      ok = append_item_block(body, prog, "set_curr_screen_id", args, 1);
      break;
    case 'l':
      *body += "<status/>\n";
      break;
    case 'r':
      *body += "<removetoEnd/>\n";
      break;
    default:  // 'd': an empty block
      break;
  }
  return ok ? 0 : 255;
}

int build_body(int argc, char** argv, std::string* body) {
  const char* prog = program_name(argc, argv, "screen-client");
  if (argc >= 2 && is_help_option(argv[1])) {
    usage(prog, stdout);
    return kAskedForHelp;
  }
  // Only the second character of the first argument counts: -add acts as -a.
  char letter = argc >= 2 && argv[1][0] == '-' ? argv[1][1] : '\0';
  bool needs_argument =
      letter == 'a' || letter == 'd' || letter == 'f' || letter == 'i' || letter == 'n';
  bool stands_alone = letter == 'l' || letter == 'r';
  if (!(needs_argument && argc >= 3) && !stands_alone) {
    usage(prog, stderr);
    return 255;
  }
  return build_for_option(letter, prog, argv + 2, argc - 2, body);
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = "<screen>\n";
  int status = build_body(argc, argv, &block);
  if (status != 0) return status == kAskedForHelp ? 0 : status;
  block += "</screen>\n";
  run_client_block(block);
}
