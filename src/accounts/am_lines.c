/* In-place edits of single lines: a column of a password-file line, and the
 * member list of a group-file line. */
#include <string.h>

#include "account_manager.h"

/* Item separators of member lists and privilege group lists. */
static const char kSeparators[] = ", ";

/* Replaces column n (0-based, colon-separated) in place: the column needs a colon after it, so the
   last column is never changed. For example, "bob:x:10\n" with n=1 and value "yy" becomes
   "bob:yy:10\n". */
int ChangeItemInLine(char* line, const char* value, int n) {
  if (n < 0) return -1;
  char* start = line;
  for (int i = 0; i < n; ++i) {
    start = strchr(start, ':');
    if (start == NULL) return -1;
    ++start;
  }
  char* end = strchr(start, ':');
  if (end == NULL) return -1;
  const size_t prefix = (size_t)(start - line);
  const size_t value_length = strlen(value);
  const size_t rest = strlen(end);
  /* The terminator needs a byte too, hence >=. On -1 the line is left as it was. */
  if (prefix + value_length + rest >= AM_EDIT_LINE_SIZE) return -1;
  /* The tail moves first, since a longer value would overwrite it. */
  memmove(start + value_length, end, rest + 1);
  memcpy(start, value, value_length);
  return 0;
}

/* A name that can stand as one item of a list: a separator or line end in it
 * would make it match, or become, several items. */
static int is_item(const char* name) {
  return name[0] != '\0' && name[strcspn(name, ", \r\n")] == '\0';
}

/* Returns a pointer into `list` at a whole-item match. For example, in "alice,al" the name "al"
   first hits inside "alice" (followed by 'i'), then resumes after the comma and matches there. */
char* NameInNames(const char* list, const char* name) {
  if (!is_item(name)) return NULL;
  const size_t length = strlen(name);
  const char* p = list;
  for (;;) {
    const char* found = strstr(p, name);
    if (found == NULL) return NULL;
    const int starts = found == list || found[-1] == ',' || found[-1] == ' ';
    const char after = found[length];
    if (starts && (after == '\0' || strchr(", \r\n", after) != NULL)) return (char*)found;
    const char* separator = strpbrk(found, kSeparators);
    if (separator == NULL) return NULL;
    p = separator + 1;
  }
}

/* The member list of a group line: the text after its third colon, or null. */
static char* member_list(const char* line) {
  const char* p = line;
  for (int i = 0; i < 3; ++i) {
    p = strchr(p, ':');
    if (p == NULL) return NULL;
    ++p;
  }
  return (char*)p;
}

char* NameInGroups(const char* line, const char* name) {
  const char* members = member_list(line);
  return members != NULL ? NameInNames(members, name) : NULL;
}

/* Removes only the name's characters and leaves its separators. "a,b,c" without b becomes "a,,c",
   which DelUserInGroupLine then tidies. */
int RemoveName(const char* name, char* line) {
  char* found = NameInGroups(line, name);
  if (found == NULL) return -1;
  const size_t length = strlen(name);
  memmove(found, found + length, strlen(found + length) + 1);
  return 0;
}

/* Drops every space in the whole line, not only in the member list. */
void RemoveSpace(char* line) {
  char* out = line;
  for (const char* in = line; *in != '\0'; ++in)
    if (*in != ' ') *out++ = *in;
  *out = '\0';
}

/* A comma is dropped before another comma, a line end or the string end, or right after a colon.
   `i` stays put after a removal, so runs collapse: ":,a,,\n" becomes ":a\n". */
void RemoveRedundantComma(char* line) {
  size_t i = 0;
  while (line[i] != '\0') {
    const char next = line[i + 1];
    const int redundant = line[i] == ',' && (next == ',' || next == '\r' || next == '\n' ||
                                             next == '\0' || (i > 0 && line[i - 1] == ':'));
    if (redundant)
      memmove(line + i, line + i + 1, strlen(line + i + 1) + 1);
    else
      ++i;
  }
}

int DelUserInGroupLine(const char* name, char* line) {
  const int removed = RemoveName(name, line);
  RemoveSpace(line);
  RemoveRedundantComma(line);
  return removed;
}

/* Returns 0 when nothing is added: a bad name, no member list, a group (column 0) not in `groups`,
   or an existing member. */
int AddUserInGroupLine(const char* name, const char* groups, char* line) {
  if (!is_item(name) || member_list(line) == NULL) return 0;
  char group[AM_EDIT_LINE_SIZE];
  const char* colon = strchr(line, ':');
  const size_t group_length = (size_t)(colon - line);
  memcpy(group, line, group_length);
  group[group_length] = '\0';
  if (NameInNames(groups, group) == NULL || NameInGroups(line, name) != NULL) return 0;

  /* Any "\r\n" is rewritten as a plain "\n". */
  const size_t length = strcspn(line, "\r\n");
  /* One byte for the comma and one for the line end. */
  if (length + 1 + strlen(name) + 1 >= AM_EDIT_LINE_SIZE) return -1;
  line[length] = '\0';
  /* A list that ends at its colon takes no comma: "g:x:1:" becomes "g:x:1:bob\n". */
  const int empty_list = length > 0 && line[length - 1] == ':';
  if (!empty_list) strcat(line, ",");
  strcat(line, name);
  strcat(line, "\n");
  return 1;
}

/* Returns 1 when replaced, 0 when the name is not a member, and -1 when the result would not fit
   (the line is unchanged). */
int RepUserInGroupLine(const char* old_name, const char* new_name, char* line) {
  char* found = NameInGroups(line, old_name);
  if (found == NULL) return 0;
  const size_t old_length = strlen(old_name);
  const size_t new_length = strlen(new_name);
  const size_t rest = strlen(found + old_length);
  if ((size_t)(found - line) + new_length + rest >= AM_EDIT_LINE_SIZE) return -1;
  memmove(found + new_length, found + old_length, rest + 1);
  memcpy(found, new_name, new_length);
  return 1;
}
