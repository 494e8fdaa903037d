// account-admin: a thin command-line front end of the account manager. It
// hands its arguments to AM_ParamParse, loads the password file and asks for
// the change (AM_UserAddDel) or the answer (AM_Query).

#include <stdio.h>
#include <string.h>

#include <vector>

#include "account_manager.h"

namespace {

const char kUsage[] =
    "usage: account-admin -c CONFIG [-f PASSWD] [-g GROUP] ACTION\n"
    "  -a -n NAME -r PRIVILEGE -p PASSWORD  add a user\n"
    "  -d -n NAME                           delete a user\n"
    "  -e passwd -n NAME -p PASSWORD        change a password\n"
    "  -e privilege -n NAME -r PRIVILEGE    change a privilege\n"
    "  -e username -i INDEX -n NEWNAME      rename the user with sub-ID INDEX\n"
    "  -q ITEM -n NAME                      print privilege, group, passwd, plainpass or index\n"
    "  -q ITEM -n NAME -b VALUE             answer yes or no: does VALUE match the item\n"
    "-i INDEX also picks the user of -e passwd and -e privilege by sub-ID.\n"
    "A PASSWORD of \"-\" is read from the first line of standard input, which keeps it\n"
    "out of the process list.\n";

constexpr uint32_t kChanges =
    AM_ACT_ADD | AM_ACT_DELETE | AM_ACT_EDIT_PASSWD | AM_ACT_EDIT_PRIVILEGE | AM_ACT_EDIT_USERNAME;

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

// The first argument in an option's place whose letter the library does not
// know (it would skip it without a word), or null. The letters of options
// that take a value skip that value, as the library does.
const char* unknown_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    if (arg[1] != '\0' && strchr("adEu", arg[1]) != nullptr) continue;
    if (arg[1] == '\0' || strchr("bcefginpqrstx", arg[1]) == nullptr) return arg;
    ++i;
  }
  return nullptr;
}

bool has_option(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], option) == 0) return true;
  return false;
}

// Reads one line from standard input into `line` without its line end.
bool read_password(char* line, size_t size) {
  if (fgets(line, static_cast<int>(size), stdin) == nullptr) return false;
  line[strcspn(line, "\r\n")] = '\0';
  return true;
}

// The arguments, with a "-" value of -p or -x replaced by a line of standard
// input held in `password`.
bool arguments_with_password(int argc, char** argv, char* password, size_t size,
                             std::vector<char*>* args) {
  args->assign(argv, argv + argc);
  for (int i = 1; i + 1 < argc; ++i) {
    const bool is_password = strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-x") == 0;
    if (!is_password) continue;
    if (strcmp(argv[i + 1], "-") == 0) {
      if (!read_password(password, size)) return false;
      (*args)[i + 1] = password;
    }
    ++i;
  }
  args->push_back(nullptr);
  return true;
}

// AM_ParamParse found nothing to do: a refused value or setting (named in
// config.error) or no action at all.
int report_nothing_to_do(const AM_Config& config) {
  if (config.error[0] != '\0') {
    fprintf(stderr, "account-admin: %s\n", config.error);
    return 1;
  }
  fputs("account-admin: nothing to do: no action or conflicting actions\n", stderr);
  return 2;
}

int query(const AM_Param& param, const AM_Config& config, uint32_t flags) {
  if (HasTheUser(param.name, config.entries) != 1) {
    fprintf(stderr, "account-admin: no such user: %s\n", param.name);
    return 1;
  }
  AM_Query(param.name, param.check_value, flags, &config);
  return 0;
}

// The library judges the change under its lock, on the files as they stand
// then, and names what went wrong.
int change(AM_Param* param, AM_Config* config, uint32_t flags) {
  if (AM_UserAddDel(param, config, flags) != 0) {
    fprintf(stderr, "account-admin: %s\n", config->error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return fputs(kUsage, stdout) < 0 ? 1 : 0;
  if (const char* unknown = unknown_option(argc, argv)) {
    fprintf(stderr, "account-admin: unknown option %s\n", unknown);
    return usage();
  }
  if (argc < 2 || !has_option(argc, argv, "-c")) return usage();
  static char password[AM_FILE_LINE_SIZE];
  std::vector<char*> args;
  if (!arguments_with_password(argc, argv, password, sizeof password, &args)) {
    fputs("account-admin: no password on standard input\n", stderr);
    return 1;
  }

  static AM_Param param;
  static AM_Config config;
  const uint32_t flags = AM_ParamParse(argc, args.data(), &param, &config);
  if (flags == 0) return report_nothing_to_do(config);
  if (!(flags & (kChanges | AM_ACT_QUERY | AM_ACT_CHECK))) return 0;
  if (AM_ParsePasswordFile(&config) != 0) {
    fprintf(stderr, "account-admin: cannot read the password file %s: %m\n", config.password_file);
    return 1;
  }
  const int status =
      (flags & kChanges) ? change(&param, &config, flags) : query(param, config, flags);
  if (config.entries != nullptr) AM_ReleasePE(config.entries);
  memset(password, 0, sizeof password);
  memset(param.password, 0, sizeof param.password);
  return status;
}
