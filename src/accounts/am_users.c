/* Adding, deleting and editing users: UID allocation, crypt salts, the
 * appends and the rewrites of the three account files. */
#define _GNU_SOURCE /* O_CLOEXEC, O_NOFOLLOW */
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "account_manager.h"
#include "am_internal.h"
#include "md5_digest.h"

static const char kRealm[] = ":streaming_server:";

/* ---- UIDs and names ---------------------------------------------------- */

static int sub_id_of(const AM_PE* entry) { return am_number(entry->uid) % 100; }

int FindUIDOfPrivilege(const AM_Config* config, const char* privilege) {
  for (const AM_Privilege* p = config->privileges; p != NULL; p = p->next)
    if (strcmp(p->name, privilege) == 0) return am_number(p->uid_base);
  return -1;
}

/* UIDs are kept as at most 4 decimal digits (the uid fields). */
static int uid_fits(int uid) { return uid >= 0 && uid <= 9999; }

int GetFreeUID(const AM_Param* param, const AM_Config* config) {
  const int base = FindUIDOfPrivilege(config, param->privilege);
  if (base <= 0) return -1;
  char used[100] = {0};
  for (const AM_PE* e = config->entries; e != NULL; e = e->next) {
    const int sub_id = sub_id_of(e);
    if (sub_id >= 0) used[sub_id] = 1;
  }
  for (int sub_id = 0; sub_id < 100; ++sub_id)
    if (!used[sub_id]) return uid_fits(base + sub_id) ? base + sub_id : -1;
  return -1;
}

/* Writes `uid` as decimal text into param->uid: 1, or 0 when it does not fit. */
static int set_uid_text(AM_Param* param, int uid) {
  if (!uid_fits(uid)) return 0;
  /* The modulo changes nothing; it shows the compiler the checked range. */
  snprintf(param->uid, sizeof param->uid, "%d", uid % 10000);
  return 1;
}

int ChangePID(AM_Param* param, const AM_Config* config) {
  const int base = FindUIDOfPrivilege(config, param->privilege);
  if (base <= 0 || param->index < 0 || param->index > 99) return -1;
  return set_uid_text(param, base + param->index) ? base : -1;
}

int GetUserNameFromID(AM_Param* param, const AM_PE* first) {
  if (param->index < 0) return -1;
  for (const AM_PE* e = first; e != NULL; e = e->next) {
    if (sub_id_of(e) == param->index) {
      AM_COPY(param->name, e->name);
      return am_number(e->uid);
    }
  }
  return -1;
}

int GetSubUIDFromName(const AM_Param* param, const AM_PE* first) {
  return GetIndexFromName(param->name, first);
}

/* A name written into the files: a colon or line end would add columns or
 * lines, a comma or space would add members to group lines. */
static int is_valid_name(const char* name) {
  if (name[0] == '\0') return 0;
  for (const unsigned char* p = (const unsigned char*)name; *p != '\0'; ++p)
    if (*p < 0x20 || *p == 0x7f || *p == ':' || *p == ',' || *p == ' ') return 0;
  return 1;
}

/* The plain-password file keeps the password as a column of its own. */
static int is_valid_password(const AM_Param* param, const AM_Config* config) {
  return config->plain_password_file[0] == '\0' || strpbrk(param->password, ":\r\n") == NULL;
}

/* ---- Salts, crypt text and digest value -------------------------------- */

char i64c(int i) {
  if (i <= 0) return '.';
  if (i == 1) return '/';
  if (i <= 11) return (char)('0' + i - 2);
  if (i <= 37) return (char)('A' + i - 12);
  if (i <= 62) return (char)('a' + i - 38);
  return 'z';
}

char* crypt_make_salt(void) {
  static unsigned int x;
  static char salt[7];
  x += (unsigned int)time(NULL) + (unsigned int)getpid() + (unsigned int)clock();
  salt[0] = '$';
  salt[1] = '1';
  salt[2] = '$';
  salt[3] = i64c((int)(((x >> 18) ^ (x >> 6)) & 63));
  salt[4] = i64c((int)(((x >> 12) ^ x) & 63));
  salt[5] = '$';
  salt[6] = '\0';
  return salt;
}

/* Fills param->crypted and param->digest from name and password: 1, or 0
 * when crypt fails (the change is refused then). */
static int make_secrets(AM_Param* param) {
  const char* crypted = crypt(param->password, crypt_make_salt());
  /* Failures come back as null or as a text starting with "*". */
  if (crypted == NULL || crypted[0] == '*' || !AM_COPY(param->crypted, crypted)) return 0;
  EncryptionUtl_MD5(param->digest, param->name, kRealm, param->password, (char*)NULL);
  return 1;
}

/* ---- Appends ----------------------------------------------------------- */

/* Opens a file for appending, created with mode 0600 when missing. When its
 * last line lacks a line end, one is written first, so the appended line
 * never joins it. Null on failure. */
static FILE* open_for_append(const char* path) {
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return NULL;
  struct stat st;
  char last = '\n';
  if (fstat(fd, &st) != 0 || (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) ||
      (last != '\n' && write(fd, "\n", 1) != 1)) {
    close(fd);
    return NULL;
  }
  FILE* file = fdopen(fd, "a");
  if (file == NULL) close(fd);
  return file;
}

int AddUserEncry(const AM_Param* param, const AM_Config* config, int uid) {
  FILE* file = open_for_append(config->password_file);
  if (file == NULL) return -1;
  const int written = fprintf(file, "%s:%s:%d:%s:%s:/tmp:/bin/bash\n", param->name, param->crypted,
                              uid, config->users_group_id, param->digest);
  const int closed = fclose(file);
  return written < 0 ? -1 : closed;
}

int AddUserPlain(const AM_Param* param, const AM_Config* config) {
  FILE* file = open_for_append(config->plain_password_file);
  if (file == NULL) return -1;
  const int written = fprintf(file, "%s:%s:GECOS\n", param->name, param->password);
  const int closed = fclose(file);
  return written < 0 || closed != 0 ? -1 : 0;
}

/* ---- Temporary copies -------------------------------------------------- */

/* Creates the first free "DIR/tmpNNN" exclusively: the directory may be
 * shared, and a name planted there by someone else (a file, or a link to
 * another file) must never be written through. Returns the open descriptor
 * (read and write) with the name in `name`, or -1. */
static int create_temp_copy(const char* dir, char* name) {
  char base[AM_TEMP_NAME_SIZE];
  if (!AM_COPY(base, dir)) return -1;
  const size_t length = strlen(base);
  if (length > 0 && base[length - 1] == '/') base[length - 1] = '\0';
  for (int n = 0; n < 999; ++n) {
    if (snprintf(name, AM_TEMP_NAME_SIZE, "%s/tmp%03d", base, n) >= AM_TEMP_NAME_SIZE) return -1;
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int GetNotInUseFileName(const char* dir, char* destination) {
  const int fd = create_temp_copy(dir, destination);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

/* fsync where the file supports it: the copy must be on disk before the file
 * is truncated, and the file before the copy is removed. */
static int sync_file(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

/* Copies `path` into `fd` and rewinds `fd`: 1, or 0 on any failure. */
static int copy_file_into(const char* path, int fd) {
  const int source = open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return 0;
  char buffer[65536];
  ssize_t n;
  int ok = 1;
  while (ok && ((n = read(source, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) ok = write_all(fd, buffer, (size_t)n);
  if (n < 0) ok = 0;
  close(source);
  return ok && sync_file(fd) && lseek(fd, 0, SEEK_SET) == 0;
}

/* ---- File rewrites ----------------------------------------------------- */

/* Edits one line in place (the buffer holds AM_EDIT_LINE_SIZE bytes) and
 * returns 1 to keep it, 0 to drop it. `complete` is 0 for the first part of a
 * line longer than the read limit, whose rest follows unchanged (or is
 * dropped with it). */
typedef int (*line_editor)(char* line, int complete, const void* context);

/* A line read from `in` is complete when it ends in a line end or the file
 * ends right after it. */
static int line_is_complete(const char* line, FILE* in) {
  const size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') return 1;
  const int c = getc(in);
  if (c == EOF) return 1;
  ungetc(c, in);
  return 0;
}

/* Writes `in` to `out` line by line through `edit`: 1, or 0 when reading or
 * writing failed. */
static int copy_lines(FILE* in, FILE* out, line_editor edit, const void* context) {
  char line[AM_EDIT_LINE_SIZE];
  int at_line_start = 1;
  int keep = 1;
  while (fgets(line, AM_FILE_LINE_SIZE, in) != NULL) {
    if (at_line_start) keep = edit(line, line_is_complete(line, in), context);
    at_line_start = strchr(line, '\n') != NULL;
    if (keep && fputs(line, out) == EOF) return 0;
  }
  return !ferror(in);
}

/* The common rewrite: copy `path` to a fresh temporary file in `dir`, then
 * write it back over `path` (which keeps its identity, owner and mode) line
 * by line through `edit`. When writing fails part-way, the temporary copy is
 * the only complete version: it is kept and named in `kept`. */
static int rewrite_file(const char* path, const char* dir, line_editor edit, const void* context,
                        char* kept) {
  char temp[AM_TEMP_NAME_SIZE];
  kept[0] = '\0';
  const int temp_fd = create_temp_copy(dir, temp);
  if (temp_fd < 0) return AM_ERR_NO_TEMP;
  FILE* in = NULL;
  if (!copy_file_into(path, temp_fd) || (in = fdopen(temp_fd, "r")) == NULL) {
    close(temp_fd);
    unlink(temp);
    return AM_ERR_COPY;
  }
  const int out_fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out_fd < 0) {
    fclose(in);
    unlink(temp);
    return AM_ERR_OPEN;
  }
  FILE* out = fdopen(out_fd, "w");
  int ok = out != NULL && copy_lines(in, out, edit, context);
  if (out != NULL) {
    ok = fflush(out) == 0 && ok;
    ok = ok && sync_file(out_fd);
    ok = fclose(out) == 0 && ok;
  } else {
    close(out_fd);
  }
  fclose(in);
  if (!ok) {
    memcpy(kept, temp, sizeof temp);
    return AM_ERR_INCOMPLETE;
  }
  unlink(temp);
  return AM_REWRITE_OK;
}

static int drop_user_line(char* line, int complete, const void* context) {
  (void)complete;
  char column[AM_EDIT_LINE_SIZE];
  return ExtractColumn(line, column, 0) == 0 && strcmp(column, (const char*)context) != 0;
}

struct column_change {
  const char* name;
  const char* value;
  int column;
  const char* digest; /* also replaces column 4 when not null */
};

static int change_user_line(char* line, int complete, const void* context) {
  const struct column_change* change = context;
  char column[AM_EDIT_LINE_SIZE];
  if (complete && am_column0_is(line, change->name, column)) {
    ChangeItemInLine(line, change->value, change->column);
    if (change->digest != NULL) ChangeItemInLine(line, change->digest, 4);
  }
  return 1;
}

struct group_change {
  int mode;
  const char* name;
  const char* new_name;
  const char* groups;
};

static int change_group_line(char* line, int complete, const void* context) {
  const struct group_change* change = context;
  if (!complete) return 1;
  switch (change->mode) {
    case AM_GROUP_ADD:
      AddUserInGroupLine(change->name, change->groups, line);
      break;
    case AM_GROUP_DELETE:
      DelUserInGroupLine(change->name, line);
      break;
    case AM_GROUP_RENAME:
      RepUserInGroupLine(change->name, change->new_name, line);
      break;
  }
  return 1;
}

static int delete_lines(const AM_Param* param, const char* dir, const char* file, char* kept) {
  return rewrite_file(file, dir, drop_user_line, param->name, kept);
}

static int change_lines(const char* file, const AM_Param* param, const char* value, const char* dir,
                        int mode, char* kept) {
  const struct column_change change = {param->name, value, mode & 0xff,
                                       (mode & 0x100) ? param->digest : NULL};
  return rewrite_file(file, dir, change_user_line, &change, kept);
}

static int change_groups(const AM_Param* param, const AM_Config* config, int mode, char* kept) {
  char groups[AM_QUERY_ITEM_SIZE] = "";
  if (mode == AM_GROUP_ADD)
    LookupFromConf(param->uid, config->privileges, groups, AM_LOOKUP_GROUPS);
  const struct group_change change = {mode, param->name, param->new_name, groups};
  return rewrite_file(config->group_file, config->temp_dir, change_group_line, &change, kept);
}

int DeleteUser(const AM_Param* param, const char* dir, const char* file) {
  char kept[AM_TEMP_NAME_SIZE];
  return delete_lines(param, dir, file, kept);
}

int ChangeItem(const char* file, const AM_Param* param, const char* value, const char* dir,
               int mode) {
  char kept[AM_TEMP_NAME_SIZE];
  return change_lines(file, param, value, dir, mode, kept);
}

int AddDelUserInGroup(const AM_Param* param, const AM_Config* config, int mode) {
  char kept[AM_TEMP_NAME_SIZE];
  return change_groups(param, config, mode, kept);
}

/* ---- AM_UserAddDel ----------------------------------------------------- */

/* Only an incomplete rewrite stops the sequence: a file that could not be
 * opened or copied is left as it was and the other steps still run. */
#define AM_STOP_IF_INCOMPLETE(call)                            \
  do {                                                         \
    if ((call) == AM_ERR_INCOMPLETE) return AM_ERR_INCOMPLETE; \
  } while (0)

static int add_user(AM_Param* param, AM_Config* config) {
  if (!is_valid_name(param->name) || !is_valid_password(param, config)) return 0;
  const int uid = GetFreeUID(param, config);
  if (uid < 0 || !set_uid_text(param, uid)) return 0;
  /* Computed before anything is written, so that a failing crypt changes
   * nothing. */
  if (!make_secrets(param)) return 0;
  if (config->plain_password_file[0] != '\0') AddUserPlain(param, config);
  AddUserEncry(param, config, uid);
  if (config->entries == NULL) {
    config->entries = calloc(1, sizeof *config->entries);
    if (config->entries != NULL) {
      AM_COPY(config->entries->name, param->name);
      AM_COPY(config->entries->uid, param->uid);
      AM_COPY(config->entries->digest, param->digest);
    }
  } else {
    UserListAdd(param, config->entries);
  }
  AM_STOP_IF_INCOMPLETE(change_groups(param, config, AM_GROUP_ADD, config->kept_copy));
  return 0;
}

static int delete_user(AM_Param* param, AM_Config* config) {
  AM_STOP_IF_INCOMPLETE(
      delete_lines(param, config->temp_dir, config->password_file, config->kept_copy));
  UserListDel(param, &config->entries);
  AM_STOP_IF_INCOMPLETE(change_groups(param, config, AM_GROUP_DELETE, config->kept_copy));
  if (config->plain_password_file[0] != '\0')
    AM_STOP_IF_INCOMPLETE(
        delete_lines(param, config->temp_dir, config->plain_password_file, config->kept_copy));
  return 0;
}

/* The user with sub-ID param->index takes the name given on the command line.
 * Skipped when no user has that sub-ID or the new name is invalid or taken. */
static int rename_user(AM_Param* param, AM_Config* config) {
  AM_Param probe = *param;
  if (!is_valid_name(param->name) || GetUserNameFromID(&probe, config->entries) < 0 ||
      HasTheUser(param->name, config->entries) == 1)
    return 0;
  AM_COPY(param->new_name, param->name);
  GetUserNameFromID(param, config->entries);
  if (config->plain_password_file[0] != '\0')
    AM_STOP_IF_INCOMPLETE(change_lines(config->plain_password_file, param, param->new_name,
                                       config->temp_dir, 0, config->kept_copy));
  AM_STOP_IF_INCOMPLETE(change_lines(config->password_file, param, param->new_name,
                                     config->temp_dir, 0, config->kept_copy));
  AM_STOP_IF_INCOMPLETE(change_groups(param, config, AM_GROUP_RENAME, config->kept_copy));
  UserListUpdate(param, config->entries, 2);
  return 0;
}

/* Skipped when the user cannot be identified or the privilege is unknown. */
static int change_privilege(AM_Param* param, AM_Config* config) {
  if (param->index >= 0) {
    if (GetUserNameFromID(param, config->entries) < 0) return 0;
  } else {
    param->index = GetSubUIDFromName(param, config->entries);
    if (param->index < 0) return 0;
  }
  if (ChangePID(param, config) < 0) return 0;
  AM_STOP_IF_INCOMPLETE(change_lines(config->password_file, param, param->uid, config->temp_dir, 2,
                                     config->kept_copy));
  AM_STOP_IF_INCOMPLETE(change_groups(param, config, AM_GROUP_DELETE, config->kept_copy));
  AM_STOP_IF_INCOMPLETE(change_groups(param, config, AM_GROUP_ADD, config->kept_copy));
  UserListUpdate(param, config->entries, 0);
  return 0;
}

static int change_password(AM_Param* param, AM_Config* config) {
  if (param->index >= 0) GetUserNameFromID(param, config->entries);
  if (!is_valid_password(param, config)) return 0;
  if (param->password[0] == '\0')
    param->crypted[0] = param->digest[0] = '\0';
  else if (!make_secrets(param))
    return 0;
  if (config->plain_password_file[0] != '\0')
    AM_STOP_IF_INCOMPLETE(change_lines(config->plain_password_file, param, param->password,
                                       config->temp_dir, 1, config->kept_copy));
  AM_STOP_IF_INCOMPLETE(change_lines(config->password_file, param, param->crypted, config->temp_dir,
                                     0x101, config->kept_copy));
  UserListUpdate(param, config->entries, 1);
  return 0;
}

static int edit_user(AM_Param* param, AM_Config* config, uint32_t flags) {
  if (flags & AM_ACT_EDIT_USERNAME) AM_STOP_IF_INCOMPLETE(rename_user(param, config));
  if (flags & AM_ACT_EDIT_PRIVILEGE) AM_STOP_IF_INCOMPLETE(change_privilege(param, config));
  if (flags & AM_ACT_EDIT_PASSWD) AM_STOP_IF_INCOMPLETE(change_password(param, config));
  return 0;
}

int AM_UserAddDel(AM_Param* param, AM_Config* config, uint32_t flags) {
  const uint32_t edits = AM_ACT_EDIT_USERNAME | AM_ACT_EDIT_PRIVILEGE | AM_ACT_EDIT_PASSWD;
  config->kept_copy[0] = '\0';
  const int exists =
      HasTheUser(param->name, config->entries) == 1 || HasTheID(param->index, config->entries) == 1;
  int result = 0;
  if ((flags & AM_ACT_ADD) && !exists)
    result = add_user(param, config);
  else if ((flags & AM_ACT_DELETE) && exists)
    result = delete_user(param, config);
  else if ((flags & edits) && exists)
    result = edit_user(param, config, flags);
  param->index = -1;
  return result;
}
