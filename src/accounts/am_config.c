/* Configuration file, password-file loading, the entry list and the option
 * parser of the account manager. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "account_manager.h"
#include "am_internal.h"

const char accountmgr_rcsid[] = "$Id: 1.0.0.2 account Aug 26 2008 10:00:00 $";

/* ---- Configuration file ------------------------------------------------ */

int CheckConfigType(const char* line) {
  /* Only the first character decides; an empty line, like any value line, yields 0 and is ignored
     by AM_ParseConfigFile's loop. */
  switch (line[0]) {
    case '#':
      return AM_LINE_REMARK;
    case '<':
      return AM_LINE_SECTION;
    case '[':
      return AM_LINE_PRIVILEGE;
    default:
      return 0;
  }
}

/* The next non-remark line; *cut tells whether it was longer than the buffer. */
static int next_value_line(FILE* file, char* buffer, int* cut) {
  /* Remark lines are skipped; -1 comes back when am_read_line fails, such as at the end of the
     file. */
  do {
    if (am_read_line(file, buffer, AM_CONFIG_LINE_SIZE, cut) != 0) return -1;
  } while (CheckConfigType(buffer) == AM_LINE_REMARK);
  return 0;
}

/* Keeps the same skipping but drops the flag for a cut line. */
int SkipRemarkerAndGetNextLine(FILE* file, char* buffer) {
  int cut;
  return next_value_line(file, buffer, &cut);
}

/* Ends the string at the first CR or LF: "abc\r\nx" becomes "abc". */
void CleanLine(char* string) { string[strcspn(string, "\r\n")] = '\0'; }

/* Every CR and LF up to the terminator is zeroed, so the visible string ends at the first one, as
   with CleanLine. */
void RemoveCRLF(char* string) {
  for (char* p = string; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') *p = '\0';
}

/* Maps a section tag to where its value lives in AM_Config and how many bytes it may take,
   terminator included. */
struct section_tag {
  const char* tag;
  size_t offset;
  size_t capacity;
};

/* The sizeof operand is never evaluated, so the null pointer only supplies the member's array
   size. */
#define AM_SECTION(tag, field) \
  { tag, offsetof(AM_Config, field), sizeof(((AM_Config*)0)->field) }

static const struct section_tag kSections[] = {
    AM_SECTION("<version>", version),
    AM_SECTION("<temporary directory>", temp_dir),
    AM_SECTION("<user tool>", user_tool),
    AM_SECTION("<password>", password_file),
    AM_SECTION("<group>", group_file),
    AM_SECTION("<plain password>", plain_password_file),
    AM_SECTION("<group ID of users>", users_group_id),
};

int ParseFiles(AM_Config* config, char* buffer, FILE* file) {
  const struct section_tag* section = NULL;
  /* The tag is matched as a prefix of the line, so text after the closing '>' is allowed; the
     first matching entry wins. */
  for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; ++i) {
    if (strncmp(buffer, kSections[i].tag, strlen(kSections[i].tag)) == 0) {
      section = &kSections[i];
      break;
    }
  }
  int cut = 0;
  /* The value line is consumed even for an unknown tag, so it is never read as a section or
     privilege line; at end of file the value becomes empty. */
  if (next_value_line(file, buffer, &cut) != 0) buffer[0] = '\0';
  if (section == NULL) return 1;
  CleanLine(buffer);
  /* Example: for "<group>" this points at config->group_file, with capacity sizeof group_file. */
  char* field = (char*)config + section->offset;
  /* A cut or over-long value would name another file or directory: store
   * nothing rather than a wrong value, and say so. */
  if (cut || !am_copy_field(field, section->capacity, buffer)) {
    field[0] = '\0';
    am_fail(config, "the setting %s is longer than %zu characters", section->tag,
            section->capacity - 1);
    return -1;
  }
  return 0;
}

int CopyPrivilege(char* destination, const char* line) {
  /* Skips the opening '['; copies at most 128 characters, stopping at ']' or the end, and returns
     1 only when ']' closed the name: "[admin]" gives "admin" and 1. */
  const char* p = line + 1;
  size_t n = 0;
  while (n < 128 && p[n] != '\0' && p[n] != ']') ++n;
  memcpy(destination, p, n);
  destination[n] = '\0';
  return p[n] == ']';
}

int ParsePrivilege(AM_Config* config, char* buffer, FILE* file) {
  if (config == NULL || buffer == NULL || file == NULL) return -1;
  AM_Privilege privilege;
  memset(&privilege, 0, sizeof privilege);
  char name[AM_PRIVILEGE_LINE_SIZE];
  /* The result is ignored, so a name without ']' is still taken as written. */
  CopyPrivilege(name, buffer);
  CleanLine(name);
  int name_fits = AM_COPY(privilege.name, name);

  int cut_base, cut_groups;
  /* Both value lines are read even when the name is refused, so the file position ends after the
     privilege's three lines and parsing continues with the next section. */
  if (next_value_line(file, buffer, &cut_base) != 0) return -1;
  CleanLine(buffer);
  int base_fits = !cut_base && AM_COPY(privilege.uid_base, buffer);
  if (next_value_line(file, buffer, &cut_groups) != 0) return -1;
  CleanLine(buffer);
  int groups_fit = !cut_groups && AM_COPY(privilege.groups, buffer);
  /* Only the first field that does not fit is reported, in the order name, UID base, group list. */
  if (!name_fits)
    am_fail(config, "the privilege name [%.31s...] is longer than %zu characters", name,
            sizeof privilege.name - 1);
  else if (!base_fits)
    am_fail(config, "the UID base of privilege [%s] is longer than %zu characters", privilege.name,
            sizeof privilege.uid_base - 1);
  else if (!groups_fit)
    am_fail(config, "the group list of privilege [%s] is longer than %zu characters",
            privilege.name, sizeof privilege.groups - 1);
  /* A refused privilege adds nothing to the list. */
  if (!name_fits || !base_fits || !groups_fit) return -1;

  AM_Privilege* record = malloc(sizeof *record);
  if (record == NULL) return -1;
  *record = privilege;
  /* Appended at the tail to keep file order; LookupFromConf takes the first privilege whose UID
     base matches. */
  AM_Privilege** tail = &config->privileges;
  while (*tail != NULL) tail = &(*tail)->next;
  *tail = record;
  return 0;
}

int AM_ParseConfigFile(AM_Config* config) {
  if (config == NULL) return -1;
  /* The "e" mode flag opens the file close-on-exec, so programs the manager starts do not inherit
     it. */
  FILE* file = fopen(config->config_file, "re");
  if (file == NULL) {
    am_fail(config, "cannot read the configuration file %s: %s", config->config_file,
            strerror(errno));
    return -1;
  }
  char line[AM_CONFIG_LINE_SIZE];
  char first_error[AM_ERROR_SIZE] = "";
  int cut;
  config->error[0] = '\0';
  while (am_read_line(file, line, sizeof line, &cut) == 0) {
    /* Cleared before each line, so any message afterwards belongs to that line alone. */
    config->error[0] = '\0';
    switch (CheckConfigType(line)) {
      case AM_LINE_SECTION:
        ParseFiles(config, line, file);
        break;
      case AM_LINE_PRIVILEGE:
        ParsePrivilege(config, line, file);
        break;
      default:
        break;
    }
    /* The whole file is read all the same; the first refusal is reported. */
    if (first_error[0] == '\0') memcpy(first_error, config->error, sizeof first_error);
  }
  fclose(file);
  /* config->error ends holding the first refusal, and any refusal makes the whole parse fail,
     though earlier and later settings were still stored. */
  memcpy(config->error, first_error, sizeof first_error);
  return first_error[0] == '\0' ? 0 : -1;
}

/* ---- Columns and lookups ----------------------------------------------- */

int ExtractColumn(const char* line, char* destination, int n) {
  /* n is a zero-based column: "alice:x:1203:..." with n 2 gives "1203" and 0. The result is 1 when
     the column is missing, empty or not followed by ':'. */
  if (n < 0) return 1;
  const char* start = line;
  for (int i = 0; i < n; ++i) {
    start = strchr(start, ':');
    if (start == NULL) return 1;
    ++start;
  }
  const char* end = strchr(start, ':');
  /* A column needs a ':' after it, so the last field of a line is never extracted. */
  if (end == NULL) return 1;
  size_t length = (size_t)(end - start);
  memcpy(destination, start, length);
  destination[length] = '\0';
  return length == 0;
}

static const AM_PE* find_entry(const char* name, const AM_PE* first) {
  for (const AM_PE* e = first; e != NULL; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return NULL;
}

/* The sub-ID is the UID's last two decimal digits: UID 1203 gives 3. */
static int sub_id_of(const AM_PE* entry) { return am_number(entry->uid) % 100; }

int HasTheUser(const char* name, const AM_PE* first) {
  if (name == NULL) return -1;
  return find_entry(name, first) != NULL;
}

int HasTheID(int sub_id, const AM_PE* first) {
  if (sub_id < 0) return -1;
  for (const AM_PE* e = first; e != NULL; e = e->next)
    if (sub_id_of(e) == sub_id) return 1;
  return 0;
}

int GetIndexFromName(const char* name, const AM_PE* first) {
  const AM_PE* e = find_entry(name, first);
  return e != NULL ? sub_id_of(e) : -1;
}

/* A privilege matches when its UID base has the same hundreds as the UID: 1203 matches a base of
   1200 or 1250 (both 12). With no match the destination is left untouched; the result is always 0. */
int LookupFromConf(const char* uid, const AM_Privilege* first, char* destination, int mode) {
  const int group = am_number(uid) / 100;
  for (const AM_Privilege* p = first; p != NULL; p = p->next) {
    if (am_number(p->uid_base) / 100 == group) {
      strcpy(destination, mode == AM_LOOKUP_NAME ? p->name : p->groups);
      break;
    }
  }
  return 0;
}

int GetInform(const char* name, const AM_PE* first, const AM_Privilege* privileges,
              char* destination, int mode) {
  /* -1 only when the name is not in the list; otherwise the lookup's 0. */
  const AM_PE* e = find_entry(name, first);
  if (e == NULL) return -1;
  return LookupFromConf(e->uid, privileges, destination, mode);
}

/* ---- Password file and entry list -------------------------------------- */

/* Fills `entry` from one password-file line: 1, or 0 when the line makes no
 * entry. Fields are cleared first so that a reused record keeps nothing of
 * the line it held before. */
static int entry_from_line(AM_PE* entry, const char* line) {
  char column[AM_FILE_LINE_SIZE];
  /* The link is saved across the memset so a reused record stays in its list. */
  AM_PE* next = entry->next;
  memset(entry, 0, sizeof *entry);
  entry->next = next;
  /* The name (column 0) is required; the UID (column 2) and digest (column 4) may be missing or
     empty, leaving the field empty, but a value too long for its field drops the whole line. */
  if (ExtractColumn(line, column, 0) != 0 || !AM_COPY(entry->name, column)) return 0;
  if (ExtractColumn(line, column, 2) == 0 && !AM_COPY(entry->uid, column)) return 0;
  if (ExtractColumn(line, column, 4) == 0 && !AM_COPY(entry->digest, column)) return 0;
  return 1;
}

int AM_ParsePasswordFile(AM_Config* config) {
  if (config == NULL) return -1;
  FILE* file = fopen(config->password_file, "re");
  if (file == NULL) return -1;
  /* Existing records are overwritten in place before new ones are allocated, so reloading into a
     used config reuses its list. */
  AM_PE** slot = &config->entries;
  AM_PE parsed;
  char line[AM_FILE_LINE_SIZE];
  int at_line_start = 1;
  int result = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    /* fgets splits a line longer than the buffer into pieces; only the first piece is parsed and
       later pieces are skipped until a newline ends the line. */
    const int head = at_line_start;
    at_line_start = strchr(line, '\n') != NULL;
    /* Set before entry_from_line, which keeps this link, so a skipped line leaves no stale pointer
       in parsed. */
    parsed.next = NULL;
    if (!head || !entry_from_line(&parsed, line)) continue;
    if (*slot == NULL) {
      *slot = calloc(1, sizeof **slot);
      if (*slot == NULL) {
        result = -1;
        break;
      }
    }
    /* The whole-struct copy below replaces the link too, so the record's own next is carried over
       to keep the rest of the list. */
    parsed.next = (*slot)->next;
    **slot = parsed;
    slot = &(*slot)->next;
  }
  fclose(file);
  /* Records left from an earlier, longer load. */
  if (*slot != NULL) AM_ReleasePE(*slot);
  *slot = NULL;
  return result;
}

int AM_ReleasePE(AM_PE* first) {
  /* An empty list gives -1; otherwise each record is freed and the result is 0. */
  if (first == NULL) return -1;
  while (first != NULL) {
    AM_PE* next = first->next;
    free(first);
    first = next;
  }
  return 0;
}

int UserListAdd(const AM_Param* param, AM_PE* first) {
  /* An empty list is refused, since the new record is linked after the last one; a name already
     present is refused too. */
  if (param == NULL || first == NULL) return -1;
  AM_PE* last = first;
  for (AM_PE* e = first; e != NULL; e = e->next) {
    if (strcmp(e->name, param->name) == 0) return -1;
    last = e;
  }
  AM_PE* entry = calloc(1, sizeof *entry);
  if (entry == NULL) return -1;
  AM_COPY(entry->name, param->name);
  AM_COPY(entry->uid, param->uid);
  AM_COPY(entry->digest, param->digest);
  last->next = entry;
  return 0;
}

int UserListDel(const AM_Param* param, AM_PE** head) {
  if (param == NULL || head == NULL) return -1;
  /* Walking the link pointers lets removing the first record update the caller's head; only the
     first record with the name goes, and -1 means none had it. */
  for (AM_PE** slot = head; *slot != NULL; slot = &(*slot)->next) {
    if (strcmp((*slot)->name, param->name) == 0) {
      AM_PE* gone = *slot;
      *slot = gone->next;
      free(gone);
      return 0;
    }
  }
  return -1;
}

int UserListUpdate(const AM_Param* param, AM_PE* first, int item) {
  if (param == NULL) return -1;
  AM_PE* e = (AM_PE*)find_entry(param->name, first);
  if (e == NULL) return -1;
  /* item 0 replaces the UID, 1 the digest and 2 renames to new_name; 1 means stored, -1 an unknown
     name, a value too long or an unknown item. */
  switch (item) {
    case 0:
      return AM_COPY(e->uid, param->uid) ? 1 : -1;
    case 1:
      return AM_COPY(e->digest, param->digest) ? 1 : -1;
    case 2:
      return AM_COPY(e->name, param->new_name) ? 1 : -1;
    default:
      return -1;
  }
}

/* ---- Options ----------------------------------------------------------- */

void CheckErrorActions(uint32_t* flags) {
  const uint32_t f = *flags;
  const uint32_t changes = AM_ACT_ADD | AM_ACT_DELETE | AM_ACT_EDIT_PASSWD | AM_ACT_EDIT_PRIVILEGE;
  const uint32_t checks = AM_ACT_CHECK | AM_Q_GROUP | AM_Q_PRIVILEGE | AM_Q_PASSWD | AM_Q_PLAINPASS;
  const uint32_t edits = AM_ACT_EDIT_PASSWD | AM_ACT_EDIT_PRIVILEGE;
  /* Any conflicting mix clears every flag: an add, delete or password or privilege edit together
     with -b or a group, privilege, passwd or plainpass query, or add with delete, or add or delete
     with one of those edits. Example: -a -b gives 0. */
  if (((f & changes) && (f & checks)) || ((f & AM_ACT_ADD) && (f & AM_ACT_DELETE)) ||
      ((f & AM_ACT_ADD) && (f & edits)) || ((f & AM_ACT_DELETE) && (f & edits)))
    *flags = 0;
}

static uint32_t query_item(const char* value) {
  static const struct {
    const char* name;
    uint32_t flag;
  } kItems[] = {{"privilege", AM_Q_PRIVILEGE}, {"group", AM_Q_GROUP},       {"passwd", AM_Q_PASSWD},
                {"plainpass", AM_Q_PLAINPASS}, {"username", AM_Q_USERNAME}, {"index", AM_Q_INDEX}};
  for (size_t i = 0; i < sizeof kItems / sizeof kItems[0]; ++i)
    if (strcmp(value, kItems[i].name) == 0) return kItems[i].flag;
  /* An unknown item adds no item flag, though -q still sets AM_ACT_QUERY. */
  return 0;
}

static uint32_t edit_action(const char* value) {
  if (strcmp(value, "privilege") == 0) return AM_ACT_EDIT_PRIVILEGE;
  if (strcmp(value, "passwd") == 0) return AM_ACT_EDIT_PASSWD;
  if (strcmp(value, "username") == 0) return AM_ACT_EDIT_USERNAME;
  /* An unknown value adds nothing. */
  return 0;
}

/* Copies an option's value into its field, or refuses it naming the option. */
static int option_value(AM_Config* config, char letter, char* field, size_t capacity,
                        const char* value) {
  if (am_copy_field(field, capacity, value)) return 1;
  am_fail(config, "the value of -%c is longer than %zu characters", letter, capacity - 1);
  return 0;
}

/* sizeof(field) gives the capacity only because every field passed is an array member. */
#define AM_OPTION(field) option_value(config, letter, (field), sizeof(field), value)

/* Applies option `letter` with `value` (null for options without one).
 * Returns 0 when the value is refused, with the message in config->error. */
static int apply_option(char letter, const char* value, uint32_t* flags, AM_Param* param,
                        AM_Config* config) {
  int number;
  switch (letter) {
    case 'a':
      *flags |= AM_ACT_ADD;
      return 1;
    case 'd':
      *flags |= AM_ACT_DELETE;
      return 1;
    case 'E':
      *flags |= AM_ACT_E;
      return 1;
    case 'u':
      *flags |= AM_ACT_U;
      return 1;
    case 'b':
      *flags |= AM_ACT_CHECK;
      return AM_OPTION(param->check_value);
    case 'e':
      *flags |= edit_action(value);
      return 1;
    case 'f':
      return AM_OPTION(config->password_file);
    case 'g':
      return AM_OPTION(config->group_file);
    case 'i':
      if (!am_strict_number(value, &number)) {
        am_fail(config, "the value of -i is not a decimal integer: %s", value);
        return 0;
      }
      param->index = number;
      return 1;
    case 'n':
      return AM_OPTION(param->name);
    case 'p':
    case 'x':
      return AM_OPTION(param->password);
    case 'q':
      *flags |= query_item(value) | AM_ACT_QUERY;
      return 1;
    case 'r':
      return AM_OPTION(param->privilege);
    case 's':
      if (am_strict_number(value, &number) && number >= 0 && number <= 3)
        *flags = AM_ACT_LEVEL << number;
      return 1;
    case 't':
      return AM_OPTION(config->user_tool);
    default:
      /* Unknown letters are ignored. */
      return 1;
  }
}

/* 'c' is not listed: its value was taken in the first pass, and in the second a value not starting
   with '-' is skipped as a non-option. */
static int takes_value(char letter) { return strchr("befginpqrstx", letter) != NULL; }

uint32_t AM_ParamParse(int argc, char* const argv[], AM_Param* param, AM_Config* config) {
  uint32_t flags = 0;
  config->error[0] = '\0';
  param->index = -1;
  param->name[0] = '\0';

  for (int i = 1; i < argc; ++i) {
    /* The configuration file must be known before it is parsed, so -c is found first; only its
       first occurrence counts. */
    if (strcmp(argv[i], "-c") == 0) {
      if (i + 1 < argc &&
          !option_value(config, 'c', config->config_file, sizeof config->config_file, argv[i + 1]))
        return 0;
      break;
    }
  }
  /* The file is read before the other options, so -f, -g and -t override its settings. */
  if (AM_ParseConfigFile(config) != 0) return 0;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    /* Arguments not starting with '-', and a lone "-", are skipped; only the second character
       counts, so "-abc" acts as -a. */
    if (arg[0] != '-' || arg[1] == '\0') continue;
    const char letter = arg[1];
    if (!takes_value(letter)) {
      apply_option(letter, NULL, &flags, param, config);
      continue;
    }
    if (i + 1 >= argc) break; /* a value option with no value left is ignored */
    /* A refused value stops parsing with 0, the message left in config->error. */
    if (!apply_option(letter, argv[++i], &flags, param, config)) return 0;
  }
  /* -b drops the query action, but any query item bits stay and can still conflict below. */
  if (flags & AM_ACT_CHECK) flags &= ~AM_ACT_QUERY;
  CheckErrorActions(&flags);
  return flags;
}
