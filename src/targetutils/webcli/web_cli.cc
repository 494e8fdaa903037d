// web-cli: fetches, posts, puts, deletes, traces or queries one address
// given on the command line, writes the result to standard output or a
// file, and tells by its exit status whether the answer was a success.
//
//   web-cli [options] address [keywords... | -form name=value...]
//
// Exit status: 0 when the answer's status is within 200 to 299, 255
// otherwise, a refused "--" option included. With no address (and none of
// "-", "-cl", "-q", "-validate", "-endvalidate", "-nocache") it prints its
// banner and exits with 0.

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "web_address.h"
#include "web_cli_options.h"
#include "web_session.h"
#include "web_transfer.h"

namespace {

// Follows "web-cli VERSION".
const char kHelp[] =
    ": a command-line web client\n"
    "\n"
    "usage: web-cli [options] address [keyword...] [-form name=value...]\n"
    "\n"
    "  address            absolute, or relative to the working directory (file)\n"
    "  keyword...         further words make a search: address?word+word\n"
    "  -form name=value   further words are form fields (sent with GET or -post)\n"
    "\n"
    "methods (the last one given counts; any case):\n"
    "  -get -head -post -put -delete -options -trace\n"
    "  -put takes the document at the address to the one given with -dest\n"
    "\n"
    "options:\n"
    "  -                  read the document from standard input\n"
    "  -?, -help          show this document\n"
    "  -n                 never prompt for user name and password\n"
    "  -from [type]       media type of the document sent (text/html)\n"
    "  -to [type]         media type asked for (*/*)\n"
    "  -dest address      destination of -put\n"
    "  -source            the raw source: content codings are kept\n"
    "  -l [file]          log requests to the file (web-cli.log)\n"
    "  -hops [n], -maxforwards [n]   Max-Forwards value (0)\n"
    "  -auth user:password@realm     credentials for that realm\n"
    "  -r [file]          rules file (web-cli.conf): map, pass, fail, proxy lines\n"
    "  -o [file]          write the result to the file (web-cli.out)\n"
    "  -timeout [s]       give up when nothing moves for s seconds (20)\n"
    "  -single            blocking mode\n"
    "  -cl                count the body instead of writing it\n"
    "  -version           show the banner\n"
    "  -q                 quiet: no messages, no prompts\n"
    "  -cache             use the persistent cache (20 MiB)\n"
    "  -cacheroot [dir]   the cache's directory\n"
    "  -flush             empty the cache first\n"
    "  -validate          validate cached copies with the server\n"
    "  -endvalidate       validate end to end, through every cache on the way\n"
    "  -nocache           reload, ignoring caches\n"
    "  -v[letters]        trace on standard error: a (application), p (protocol),\n"
    "                     i (library), c (cache), r (rules), h (authentication);\n"
    "                     none or * for all\n"
    "\n"
    "exit status: 0 for an answer from 200 to 299, 255 otherwise (a refused\n"
    "--option included)\n";

void print_banner(const char* program) {
  printf("KDL web command-line client\n");
  printf("---------------------------\n");
  printf("\tVersion %s\n", kWebCliVersion);
  printf("\tUsing libcurl %s\n", curl_version_info(CURLVERSION_NOW)->version);
  printf("\tTry \"%s -help\" for help\n\n", program);
  printf("\tDocumentation: the \"Web command-line client\" section of the KDL README\n");
  printf("\tQuestions and faults: the KDL bug tracker\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Its own options have one dash; "--help" is what people try first.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("web-cli %s%s", kWebCliVersion, kHelp);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "web-cli: unknown option %s\n%s", argv[i], kHelp + 2);
      return 255;
    }
  }
  web_cli_options opts;
  parse_web_cli_args(argc, argv, current_directory_url(), &opts, stdout);
  if (opts.version || (!opts.address_given && !opts.help && opts.flags == 0)) {
    print_banner(argc > 0 ? argv[0] : "web-cli");
    return 0;
  }
  return run_web_cli(opts, std::string("web-cli ") + kWebCliVersion + kHelp);
}
