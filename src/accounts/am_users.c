/* Adding, deleting and editing users: UID allocation, crypt salts, the
 * appends and the rewrites of the three account files.
 *
 * This library is C, where the owners of unique_fd.h do not exist: each
 * descriptor and stream is closed by hand on every path that leaves. */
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
#include "am_replace.h"
#include "kdl_io.h"
#include "md5_digest.h"
#include "regular_file.h"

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
 * never joins it. Null on failure, also when the file is a symbolic link or
 * anything else that is no regular file: nothing is written through a link. */
static FILE* open_for_append(const char* path) {
  int fd = kdl_open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0600, NULL, 0);
  if (fd < 0) return NULL;
  struct stat st;
  char last = '\n';
  if (fstat(fd, &st) != 0 || (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) ||
      (last != '\n' && kdl_write_all(fd, "\n", 1) != 0)) {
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

/* ---- Line editors ------------------------------------------------------ */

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

/* ---- Staged rewrites --------------------------------------------------- */

static int stage_delete(struct account_change* change, const AM_Param* param, const char* file) {
  return stage_file(change, file, drop_user_line, param->name, NULL);
}

static int stage_column(struct account_change* change, const char* file, const AM_Param* param,
                        const char* value, int mode) {
  const struct column_change edit = {param->name, value, mode & 0xff,
                                     (mode & 0x100) ? param->digest : NULL};
  return stage_file(change, file, change_user_line, &edit, NULL);
}

static int stage_groups(struct account_change* change, const AM_Param* param,
                        const AM_Config* config, int mode) {
  if (config->group_file[0] == '\0') {
    change_fail(change, "no group file is configured");
    return AM_ERR_COPY;
  }
  char groups[AM_QUERY_ITEM_SIZE] = "";
  if (mode == AM_GROUP_ADD)
    LookupFromConf(param->uid, config->privileges, groups, AM_LOOKUP_GROUPS);
  const struct group_change edit = {mode, param->name, param->new_name, groups};
  return stage_file(change, config->group_file, change_group_line, &edit, NULL);
}

/* Commits a one-file change staged by `result`, or drops it. */
static int finish_single(struct account_change* change, int result) {
  if (result != AM_REWRITE_OK) {
    change_abort(change);
    return result;
  }
  return change_commit(change);
}

int DeleteUser(const AM_Param* param, const char* dir, const char* file) {
  (void)dir;
  char error[AM_ERROR_SIZE];
  struct account_change change;
  change_begin_unlocked(&change, error);
  return finish_single(&change, stage_delete(&change, param, file));
}

int ChangeItem(const char* file, const AM_Param* param, const char* value, const char* dir,
               int mode) {
  (void)dir;
  char error[AM_ERROR_SIZE];
  struct account_change change;
  change_begin_unlocked(&change, error);
  return finish_single(&change, stage_column(&change, file, param, value, mode));
}

int AddDelUserInGroup(const AM_Param* param, const AM_Config* config, int mode) {
  char error[AM_ERROR_SIZE];
  struct account_change change;
  change_begin_unlocked(&change, error);
  return finish_single(&change, stage_groups(&change, param, config, mode));
}

/* ---- AM_UserAddDel ----------------------------------------------------- */

/* Each step below stages its files and returns 1, or 0 with the message in
 * config->error; nothing is renamed until every step has succeeded. */
#define AM_STAGE(call)                     \
  do {                                     \
    if ((call) != AM_REWRITE_OK) return 0; \
  } while (0)

static int refuse(AM_Config* config, const char* format, const char* value) {
  am_fail(config, format, value);
  return 0;
}

static int check_name(AM_Config* config, const char* name) {
  if (is_valid_name(name)) return 1;
  return refuse(config,
                "refused name (empty, or holding \":\", \",\", a space or a control character): "
                "%s",
                name);
}

static int check_password(AM_Config* config, const AM_Param* param) {
  if (is_valid_password(param, config)) return 1;
  /* The password itself is not shown: it is a secret. */
  return refuse(config, "refused password of %s: it holds \":\" or a line end", param->name);
}

static int compute_secrets(AM_Config* config, AM_Param* param) {
  if (make_secrets(param)) return 1;
  return refuse(config, "cannot compute the crypt text of the password of %s", param->name);
}

/* Puts the name of the user with sub-ID param->index into param->name. */
static int name_from_index(AM_Config* config, AM_Param* param) {
  if (GetUserNameFromID(param, config->entries) >= 0) return 1;
  am_fail(config, "no user with sub-ID %d", param->index);
  return 0;
}

static int add_user(struct account_change* change, AM_Param* param, AM_Config* config) {
  if (!check_name(config, param->name) || !check_password(config, param)) return 0;
  const int uid = GetFreeUID(param, config);
  if (uid < 0 || !set_uid_text(param, uid))
    return refuse(config, "no free UID in privilege: %s", param->privilege);
  if (!compute_secrets(config, param)) return 0;
  char line[AM_FILE_LINE_SIZE];
  if (config->plain_password_file[0] != '\0') {
    snprintf(line, sizeof line, "%s:%s:GECOS\n", param->name, param->password);
    AM_STAGE(stage_file(change, config->plain_password_file, NULL, NULL, line));
  }
  snprintf(line, sizeof line, "%s:%s:%d:%s:%s:/tmp:/bin/bash\n", param->name, param->crypted, uid,
           config->users_group_id, param->digest);
  AM_STAGE(stage_file(change, config->password_file, NULL, NULL, line));
  AM_STAGE(stage_groups(change, param, config, AM_GROUP_ADD));
  return 1;
}

static int delete_user(struct account_change* change, AM_Param* param, AM_Config* config) {
  AM_STAGE(stage_delete(change, param, config->password_file));
  AM_STAGE(stage_groups(change, param, config, AM_GROUP_DELETE));
  if (config->plain_password_file[0] != '\0')
    AM_STAGE(stage_delete(change, param, config->plain_password_file));
  return 1;
}

/* The user with sub-ID param->index takes the name given on the command
 * line. The entry list follows at once, so that later edits find the user
 * under the new name. */
static int rename_user(struct account_change* change, AM_Param* param, AM_Config* config) {
  if (!check_name(config, param->name)) return 0;
  if (param->index < 0) return refuse(config, "%s", "a rename needs the sub-ID (-i) of the user");
  AM_Param probe = *param;
  if (!name_from_index(config, &probe)) return 0;
  if (HasTheUser(param->name, config->entries) == 1)
    return refuse(config, "name taken: %s", param->name);
  AM_COPY(param->new_name, param->name);
  AM_COPY(param->name, probe.name);
  if (config->plain_password_file[0] != '\0')
    AM_STAGE(stage_column(change, config->plain_password_file, param, param->new_name, 0));
  AM_STAGE(stage_column(change, config->password_file, param, param->new_name, 0));
  AM_STAGE(stage_groups(change, param, config, AM_GROUP_RENAME));
  UserListUpdate(param, config->entries, 2);
  AM_COPY(param->name, param->new_name);
  return 1;
}

static int change_privilege(struct account_change* change, AM_Param* param, AM_Config* config) {
  if (param->index >= 0) {
    if (!name_from_index(config, param)) return 0;
  } else {
    param->index = GetSubUIDFromName(param, config->entries);
  }
  if (ChangePID(param, config) < 0)
    return refuse(config, "unknown privilege: %s", param->privilege);
  AM_STAGE(stage_column(change, config->password_file, param, param->uid, 2));
  AM_STAGE(stage_groups(change, param, config, AM_GROUP_DELETE));
  AM_STAGE(stage_groups(change, param, config, AM_GROUP_ADD));
  UserListUpdate(param, config->entries, 0);
  return 1;
}

static int change_password(struct account_change* change, AM_Param* param, AM_Config* config) {
  if (param->index >= 0 && !name_from_index(config, param)) return 0;
  if (!check_password(config, param)) return 0;
  if (param->password[0] == '\0')
    param->crypted[0] = param->digest[0] = '\0';
  else if (!compute_secrets(config, param))
    return 0;
  if (config->plain_password_file[0] != '\0')
    AM_STAGE(stage_column(change, config->plain_password_file, param, param->password, 1));
  AM_STAGE(stage_column(change, config->password_file, param, param->crypted, 0x101));
  UserListUpdate(param, config->entries, 1);
  return 1;
}

static int edit_user(struct account_change* change, AM_Param* param, AM_Config* config,
                     uint32_t flags) {
  return (!(flags & AM_ACT_EDIT_USERNAME) || rename_user(change, param, config)) &&
         (!(flags & AM_ACT_EDIT_PRIVILEGE) || change_privilege(change, param, config)) &&
         (!(flags & AM_ACT_EDIT_PASSWD) || change_password(change, param, config));
}

/* Stages the change `flags` ask for: 1 (also when they ask for none), or 0
 * with the message in config->error. */
static int stage_change(struct account_change* change, AM_Param* param, AM_Config* config,
                        uint32_t flags) {
  const int exists =
      HasTheUser(param->name, config->entries) == 1 || HasTheID(param->index, config->entries) == 1;
  if (flags & AM_ACT_ADD)
    return exists ? refuse(config, "user exists: %s", param->name)
                  : add_user(change, param, config);
  if (!exists && param->index >= 0) {
    am_fail(config, "no user with sub-ID %d", param->index);
    return 0;
  }
  if (!exists) return refuse(config, "no such user: %s", param->name);
  if (flags & AM_ACT_DELETE) return delete_user(change, param, config);
  return edit_user(change, param, config, flags);
}

int AM_UserAddDel(AM_Param* param, AM_Config* config, uint32_t flags) {
  const uint32_t changes = AM_ACT_ADD | AM_ACT_DELETE | AM_ACT_EDIT_USERNAME |
                           AM_ACT_EDIT_PRIVILEGE | AM_ACT_EDIT_PASSWD;
  config->error[0] = '\0';
  if (!(flags & changes)) {
    param->index = -1;
    return 0;
  }
  struct account_change change;
  int ok = change_begin(&change, config);
  if (ok && AM_ParsePasswordFile(config) != 0) {
    am_fail(config, "cannot read the password file %s: %s", config->password_file, strerror(errno));
    ok = 0;
  }
  if (ok && stage_change(&change, param, config, flags)) {
    ok = change_commit(&change) == AM_REWRITE_OK;
  } else {
    change_abort(&change);
    ok = 0;
  }
  /* The list mirrors the password file again (after a failure it may hold
   * edits that were never written). The file is always complete, so no lock
   * is needed to read it. */
  AM_ParsePasswordFile(config);
  param->index = -1;
  return ok ? 0 : -1;
}
