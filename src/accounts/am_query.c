/* The reading side of the account manager: queries, checks and the stored
 * digest-authentication values. */
#include <crypt.h>
#include <stdio.h>
#include <string.h>

#include "account_manager.h"
#include "am_internal.h"

static const AM_PE* find_entry(const char* name, const AM_PE* first) {
  for (const AM_PE* e = first; e != NULL; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return NULL;
}

/* Scans `file` for the lines of `name` and extracts column 1 of the last one
 * into `destination` (AM_QUERY_ITEM_SIZE bytes). Returns the extraction result
 * as GetPassword does; *matched tells whether any line was the user's. */
static int scan_column1(const char* name, FILE* file, char* destination, int* matched) {
  rewind(file);
  clearerr(file);
  *matched = 0;
  int result = 0;
  char line[AM_FILE_LINE_SIZE];
  char column[AM_FILE_LINE_SIZE];
  int at_line_start = 1;
  while (fgets(line, sizeof line, file) != NULL) {
    const int head = at_line_start;
    at_line_start = strchr(line, '\n') != NULL;
    if (!head || !am_column0_is(line, name, column)) continue;
    *matched = 1;
    result = ExtractColumn(line, column, 1);
    if (result == 1 || !am_copy_field(destination, AM_QUERY_ITEM_SIZE, column)) {
      destination[0] = '\0';
      result = 1;
    }
  }
  return result;
}

int GetPassword(const char* name, FILE* file, char* destination) {
  if (file == NULL) return -1;
  int matched;
  return scan_column1(name, file, destination, &matched);
}

/* Column 1 of the user's line in `path`: the GetPassword result, or -1 when
 * the file is not configured or cannot be opened. */
static int fetch_column1(const char* path, const char* name, char* destination, int* matched) {
  *matched = 0;
  if (path[0] == '\0') return -1;
  FILE* file = fopen(path, "re");
  if (file == NULL) return -1;
  const int result = scan_column1(name, file, destination, matched);
  fclose(file);
  return result;
}

/* The privilege that LookupFromConf would choose for `uid`, or null. */
static const AM_Privilege* privilege_of(const char* uid, const AM_Privilege* first) {
  const int group = am_number(uid) / 100;
  for (const AM_Privilege* p = first; p != NULL; p = p->next)
    if (am_number(p->uid_base) / 100 == group) return p;
  return NULL;
}

/* The salt of a stored crypt text: for an MD5 crypt text ("$1$", up to 8
 * salt characters, "$") everything up to the third "$"; for any other kind
 * the first six characters. Writes at most 12 characters and a terminator. */
static void salt_of(const char* stored, char salt[13]) {
  size_t n = strnlen(stored, 6);
  if (strncmp(stored, "$1$", 3) == 0) {
    const char* end = memchr(stored + 3, '$', strnlen(stored + 3, 9));
    if (end != NULL) n = (size_t)(end - stored) + 1;
  }
  memcpy(salt, stored, n);
  salt[n] = '\0';
}

/* The crypt text of `password` with the salt of `stored` equals `stored`.
 * An empty stored text matches nothing. */
static int crypt_matches(const char* password, const char* stored) {
  if (stored[0] == '\0') return 0;
  char salt[13];
  salt_of(stored, salt);
  const char* crypted = crypt(password, salt);
  return crypted != NULL && strcmp(crypted, stored) == 0;
}

int AM_Query(const char* name, const char* check_value, uint32_t flags, const AM_Config* config) {
  if (name == NULL || config == NULL) return -1;
  const AM_PE* entry = find_entry(name, config->entries);
  if (entry == NULL) return -1;
  const uint32_t item = flags & 0xfc00;
  const uint32_t mode = flags & 0x300;
  int result = -1;
  /* Starts empty and is printed only when the fetch found the item: text of
   * an earlier user or call never reaches the output. */
  char text[AM_QUERY_ITEM_SIZE] = "";
  int found = 0;
  const AM_Privilege* privilege;

  switch (item) {
    case AM_Q_PRIVILEGE:
    case AM_Q_GROUP:
      result = 0;
      privilege = privilege_of(entry->uid, config->privileges);
      if (privilege != NULL) {
        strcpy(text, item == AM_Q_PRIVILEGE ? privilege->name : privilege->groups);
        found = 1;
      }
      break;
    case AM_Q_PASSWD:
      result = fetch_column1(config->password_file, name, text, &found);
      break;
    case AM_Q_PLAINPASS:
      result = fetch_column1(config->plain_password_file, name, text, &found);
      break;
    case AM_Q_INDEX:
      printf("%d\n", GetIndexFromName(name, config->entries));
      break;
    default:
      break;
  }

  if (mode == AM_ACT_CHECK) {
    if (found && item == AM_Q_GROUP)
      result = strstr(text, check_value) != NULL;
    else if (found && (item == AM_Q_PRIVILEGE || item == AM_Q_PLAINPASS))
      result = strcmp(text, check_value) == 0;
    else if (found && item == AM_Q_PASSWD)
      result = crypt_matches(check_value, text);
    fputs(result == 1 ? "yes\n" : "no\n", stdout);
  } else if (mode == AM_ACT_QUERY && result == 0 && found) {
    printf("%s\n", text);
  }
  return result;
}

int AM_CheckDigestPass(const char* name, const char* digest, const AM_Config* config) {
  if (name == NULL || digest == NULL || config == NULL) return -1;
  const AM_PE* entry = find_entry(name, config->entries);
  if (entry == NULL) return -1;
  /* No early exit at the first difference: how long the comparison takes
   * tells nothing about how much of a guessed value was right. */
  const unsigned char* stored = (const unsigned char*)entry->digest;
  const unsigned char* given = (const unsigned char*)digest;
  /* A user without a digest value cannot log in with any text, the empty
   * one included: an empty value sorts before every other. */
  if (stored[0] == '\0') return -1;
  int sign = 0;
  for (size_t i = 0;; ++i) {
    const int difference = (stored[i] > given[i]) - (stored[i] < given[i]);
    sign += (sign == 0) * difference;
    if (stored[i] == '\0' || given[i] == '\0') break;
  }
  return sign;
}

int AM_GetDigestPass(const char* name, char* destination, const AM_Config* config) {
  if (name == NULL || config == NULL) return -1;
  const AM_PE* entry = find_entry(name, config->entries);
  if (entry == NULL) return -1;
  const size_t length = strnlen(entry->digest, AM_DIGEST_PASS_SIZE);
  memcpy(destination, entry->digest, length);
  memset(destination + length, 0, AM_DIGEST_PASS_SIZE - length);
  return 1;
}
