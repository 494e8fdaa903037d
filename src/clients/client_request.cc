/*
 * Builds the tagged item blocks that the command-line clients send and hands a finished block to
 * run_exchange. Items are checked as they are appended, and at the first refused one the block is
 * given up.
 */
#include "client_request.h"

#include <cstring>

#include "engine_client.h"

bool append_item_block(std::string* body, const char* prog, const char* tag, char* const* items,
                       int count) {
  // Built first so that each item is compared with the exact line that would end this block early.
  const std::string closing_tag = std::string("</") + tag + ">";
  *body += std::string("<") + tag + ">\n";
  for (int i = 0; i < count; ++i) {
    if (const char* why = item_line_fault(items[i], closing_tag.c_str())) {
      report_refused_item(prog, items[i], why);
      return false;
    }
    *body += items[i];
    *body += '\n';
  }
  *body += closing_tag + "\n";
  return true;
}

const char* program_name(int argc, char* const* argv, const char* fallback) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : fallback;
}

bool is_help_option(const char* arg) {
  return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

void run_client_block(const std::string& block) {
  // Names the socket actually used, which is the usual one unless
  // KDL_INSTALLER_SOCKET says otherwise.
  const std::string message = std::string("Unable to connect to the installer engine via socket ") +
                              installer_socket_path();
  // run_exchange never returns, so this function does not either.
  run_exchange(message.c_str(), block.data(), block.size());
}
