// One run of web-cli after its command line was read: the cache, the
// output, the log, the rules, the request with its method, credentials on
// demand, and the end of the run with its messages and exit status.
#ifndef KDL_WEBCLI_WEB_SESSION_H_
#define KDL_WEBCLI_WEB_SESSION_H_

#include <string>

#include "web_cli_options.h"

// The address under which the built-in help document is fetched and logged.
extern const char kWebHelpAddress[];

// Carries out the request that `opts` describe; `help_document` is the text
// served for "-help". Messages go to standard output (none with "-q"),
// traces to standard error. Returns the exit status: 0 when the answer's
// status is within 200 to 299, 255 otherwise (no answer, an error status,
// a request that could not be started).
int run_web_cli(const web_cli_options& opts, const std::string& help_document);

#endif  // KDL_WEBCLI_WEB_SESSION_H_
