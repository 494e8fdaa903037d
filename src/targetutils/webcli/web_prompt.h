// Asks the person at the terminal for a user name and a password.
#ifndef KDL_WEBCLI_WEB_PROMPT_H_
#define KDL_WEBCLI_WEB_PROMPT_H_

#include <string>

// Writes "User name for realm \"REALM\" at HOST: " on the controlling
// terminal and reads a line, then "Password: " and reads a line with echo
// turned off. Both lines are read from the terminal itself, not from
// standard input, which may carry a document. Returns false when there is
// no terminal or the input ends before both lines.
bool prompt_credentials(const std::string& realm, const std::string& host, std::string* user,
                        std::string* password);

#endif  // KDL_WEBCLI_WEB_PROMPT_H_
