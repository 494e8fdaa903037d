/* Account manager for the user, group and plain-password files of the
 * streaming service.
 *
 * A front end hands its argument vector to AM_ParamParse, which fills an
 * AM_Param and an AM_Config and returns action flags; it then loads the
 * password file with AM_ParsePasswordFile and calls AM_UserAddDel (changes) or
 * AM_Query (questions). Programs that authenticate streaming users call
 * AM_CheckDigestPass or AM_GetDigestPass on a loaded AM_Config.
 *
 * Files (colon-separated text):
 *   password file:       name:crypt:uid:group-id:digest:/tmp:/bin/bash
 *   plain-password file: name:password:GECOS              (optional)
 *   group file:          group:password:gid:member,member,...
 *
 * Conventions: strings are NUL-terminated and live in fixed-size fields whose
 * capacities below include the terminator. Nothing is ever written past a
 * field: a value that does not fit is refused as each function says. No
 * function prints except AM_Query. The library is not thread-safe: crypt(),
 * the salt accumulator and the records are shared without locking. The header
 * compiles as C and C++.
 */
#ifndef KDL_ACCOUNTS_ACCOUNT_MANAGER_H_
#define KDL_ACCOUNTS_ACCOUNT_MANAGER_H_

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Line types returned by CheckConfigType. */
#define AM_LINE_REMARK 0x1010030    /* begins with "#" */
#define AM_LINE_SECTION 0x1010031   /* begins with "<" */
#define AM_LINE_PRIVILEGE 0x1010032 /* begins with "[" */

/* Lookup modes of LookupFromConf and GetInform: the privilege's name, or
 * (any other value) its group list. */
#define AM_LOOKUP_NAME 0x1010010
#define AM_LOOKUP_GROUPS 0x1010011

/* Group-file edit modes of AddDelUserInGroup. */
#define AM_GROUP_ADD 0x1010020
#define AM_GROUP_DELETE 0x1010021
#define AM_GROUP_RENAME 0x1010022

/* Action flags returned by AM_ParamParse. */
#define AM_ACT_ADD 0x1u
#define AM_ACT_DELETE 0x2u
#define AM_ACT_EDIT_PASSWD 0x4u
#define AM_ACT_EDIT_PRIVILEGE 0x8u
#define AM_ACT_EDIT_USERNAME 0x10u
#define AM_ACT_CHECK 0x100u
#define AM_ACT_QUERY 0x200u
#define AM_Q_GROUP 0x400u
#define AM_Q_PRIVILEGE 0x800u
#define AM_Q_PASSWD 0x1000u
#define AM_Q_PLAINPASS 0x2000u
#define AM_Q_USERNAME 0x4000u
#define AM_Q_INDEX 0x8000u
#define AM_ACT_LEVEL 0x10000u /* "-s N" gives AM_ACT_LEVEL << N, N from 0 to 3 */
#define AM_ACT_U 0x1000000u
#define AM_ACT_E 0x2000000u

/* Line buffers. Configuration lines are read with at most 127 characters,
 * password, plain-password and group lines with at most 1439. The in-place
 * line editors need room to grow a line: their `line` argument must point to
 * a buffer of AM_EDIT_LINE_SIZE bytes. */
#define AM_CONFIG_LINE_SIZE 128
#define AM_FILE_LINE_SIZE 1440
#define AM_EDIT_LINE_SIZE 2048
/* Destination of CopyPrivilege: up to 128 characters and a terminator. */
#define AM_PRIVILEGE_LINE_SIZE 129
/* Destination of LookupFromConf, GetInform and GetPassword. */
#define AM_QUERY_ITEM_SIZE 132
/* Destination of GetNotInUseFileName. */
#define AM_TEMP_NAME_SIZE 64
/* Destination of AM_GetDigestPass. */
#define AM_DIGEST_PASS_SIZE 192

/* Results of the file rewrites (DeleteUser, ChangeItem, AddDelUserInGroup).
 * A file is only ever replaced whole: on every result but AM_REWRITE_OK it
 * is as it was, and no temporary file is left behind. */
#define AM_REWRITE_OK 0
#define AM_ERR_NO_TEMP (-2) /* no temporary file could be created beside the file */
#define AM_ERR_COPY (-3)    /* the file could not be read */
#define AM_ERR_OPEN (-4)    /* the file may not be written, or is a link or no regular file */
#define AM_ERR_WRITE (-5)   /* the new contents could not be written (a full disk) */
#define AM_ERR_REPLACE (-6) /* the new file could not be renamed over the old one */

/* Capacity of AM_Config.error. */
#define AM_ERROR_SIZE 512

/* One privilege block of the configuration file. Heap record, appended to
 * AM_Config.privileges; the library never releases these records. */
typedef struct AM_Privilege {
  char name[32];    /* text between "[" and "]" */
  char uid_base[5]; /* decimal; a UID belongs to the privilege whose base has the same
                       quotient when both are divided by 100 */
  char groups[131]; /* group names separated by "," or " " */
  struct AM_Privilege* next;
} AM_Privilege;

/* One password-file line. Heap record; released with AM_ReleasePE. */
typedef struct AM_PE {
  char name[65];    /* column 0 */
  char uid[5];      /* column 2, decimal; the sub-ID is the UID modulo 100 */
  char digest[194]; /* column 4, the digest-authentication value */
  struct AM_PE* next;
} AM_PE;

/* One run's configuration, owned by the caller, who zeroes it before first
 * use and sets config_file (or lets "-c" set it). */
typedef struct AM_Config {
  char version[32];              /* "<version>" */
  char temp_dir[32];             /* "<temporary directory>": where temporary copies go */
  char user_tool[32];            /* "<user tool>" or "-t" */
  char password_file[128];       /* "<password>" or "-f" */
  char group_file[128];          /* "<group>" or "-g" */
  char plain_password_file[128]; /* "<plain password>"; empty: not used */
  char config_file[128];         /* "-c", or set by the caller */
  char users_group_id[8];        /* "<group ID of users>": group column of new lines */
  AM_Privilege* privileges;      /* in file order */
  AM_PE* entries;                /* password-file entries, in file order */
  /* The message of a failure of AM_ParseConfigFile, AM_ParamParse or
   * AM_UserAddDel, naming the file, setting or value (one line, no line
   * end). Each of them empties it first. */
  char error[AM_ERROR_SIZE];
} AM_Config;

/* One command's parameters, owned by the caller, who zeroes it first. */
typedef struct AM_Param {
  char name[65];        /* "-n" */
  char crypted[65];     /* crypt text of the password */
  char digest[193];     /* digest-authentication value */
  char privilege[32];   /* "-r" */
  char password[65];    /* "-p" or "-x" */
  char uid[5];          /* UID, decimal */
  char check_value[32]; /* "-b" */
  char new_name[67];    /* new name of a rename */
  int index;            /* sub-ID ("-i"); -1: not given */
} AM_Param;

extern const char accountmgr_rcsid[];

/* ---- Configuration file ------------------------------------------------ */

/* AM_LINE_REMARK, AM_LINE_SECTION, AM_LINE_PRIVILEGE, or 0 for other lines. */
int CheckConfigType(const char* line);

/* Reads the next line that is not a remark into `buffer` (AM_CONFIG_LINE_SIZE
 * bytes; longer lines are cut there and the rest of that line is skipped):
 * 0; -1 at end of file. */
int SkipRemarkerAndGetNextLine(FILE* file, char* buffer);

/* `buffer` (AM_CONFIG_LINE_SIZE bytes) holds a section line; reads its value
 * line into the same buffer and stores it, without its line end, in the
 * tagged field: 0; 1 when the tag is none of the seven (the value line is
 * consumed all the same). A missing value line stores an empty value. A
 * value that does not fit its field, or was cut by the line reader, is
 * refused: the field is left empty, config->error names the setting, -1. */
int ParseFiles(AM_Config* config, char* buffer, FILE* file);

/* Copies the text after "[" up to "]" (at most 128 characters) into
 * `destination` (AM_PRIVILEGE_LINE_SIZE bytes) and terminates it: 1 when
 * "]" was found in time, else 0. */
int CopyPrivilege(char* destination, const char* line);

/* Ends the string at its first carriage return or line feed. */
void CleanLine(char* string);

/* Replaces every carriage return and line feed by a terminator. */
void RemoveCRLF(char* string);

/* `buffer` (AM_CONFIG_LINE_SIZE bytes) holds a "[" line; reads the UID base
 * and group-list lines that follow and appends a new AM_Privilege: 0. -1 when
 * an argument is absent, a value line is missing, the name (31 characters) or
 * the base (4 digits) does not fit, or memory runs out; nothing is appended
 * then. */
int ParsePrivilege(AM_Config* config, char* buffer, FILE* file);

/* Reads config->config_file: 0 after reading the whole file; -1 when `config`
 * is null, or with the message in config->error when the file cannot be
 * opened or a value was refused (the first refusal is named; the rest of the
 * file is read all the same). Privileges are appended to those already in
 * the list. */
int AM_ParseConfigFile(AM_Config* config);

/* ---- Password file and entry list -------------------------------------- */

/* Loads config->password_file into config->entries, reusing the records
 * already there and releasing those left over, so the list mirrors the file:
 * 0; -1 when `config` is null, the file cannot be opened or memory runs out.
 * A line makes no entry when its column 0 is empty or missing, when a column
 * does not fit its field, or when it continues a line longer than 1439
 * characters. Missing columns 2 and 4 leave the fields empty. */
int AM_ParsePasswordFile(AM_Config* config);

/* Releases `first` and every entry after it: 0; -1 for an empty list. */
int AM_ReleasePE(AM_PE* first);

/* 1 when an entry is named exactly `name`, 0 when none is, -1 for null. */
int HasTheUser(const char* name, const AM_PE* first);

/* 1 when an entry's UID modulo 100 equals `sub_id`, 0 when none does, -1 for a
 * negative sub-ID. */
int HasTheID(int sub_id, const AM_PE* first);

/* Copies column n (from 0) of `line`, the text between the n-th and the
 * (n+1)-th colon, into `destination`, which must hold strlen(line) + 1 bytes:
 * 0 when that text is not empty; 1 when it is empty (destination "") or the
 * line has fewer than n + 1 colons (destination unchanged). */
int ExtractColumn(const char* line, char* destination, int n);

/* Copies the name (AM_LOOKUP_NAME) or group list (any other mode) of the first
 * privilege whose base divided by 100 equals the UID divided by 100 into
 * `destination` (AM_QUERY_ITEM_SIZE bytes); unchanged when none matches. 0. */
int LookupFromConf(const char* uid, const AM_Privilege* first, char* destination, int mode);

/* LookupFromConf on the UID of the entry named `name`: 0; -1 when no entry
 * has that name. */
int GetInform(const char* name, const AM_PE* first, const AM_Privilege* privileges,
              char* destination, int mode);

/* Rewinds `file`, clears its error state and reads it; for every line whose
 * column 0 is `name`, column 1 goes into `destination` (AM_QUERY_ITEM_SIZE
 * bytes), so the last such line wins. Result: that extraction's result (0 for
 * a non-empty value, 1 for an empty or missing one or one of more than 131
 * characters, which leaves "" in the destination); 0 when no line matched
 * (destination unchanged); -1 for a null file. */
int GetPassword(const char* name, FILE* file, char* destination);

/* Appends an entry with param's name, uid and digest after `first` (which must
 * not be null): 0; -1 when an entry of that name exists, an argument is null
 * or memory runs out. */
int UserListAdd(const AM_Param* param, AM_PE* first);

/* Unlinks and releases the entry named param->name from the list at *head:
 * 0; -1 when there is none. */
int UserListDel(const AM_Param* param, AM_PE** head);

/* For the entry named param->name: item 0 copies uid, item 1 copies digest,
 * item 2 renames it to new_name. 1; -1 when no entry matches, an argument is
 * null or the new name does not fit. */
int UserListUpdate(const AM_Param* param, AM_PE* first, int item);

/* ---- Options ----------------------------------------------------------- */

/* Parses the options, after reading the configuration file named by the
 * first "-c" argument (or already in config->config_file); values given on
 * the command line override the file's.
 *   -a add  -d delete  -e passwd|privilege|username  -q ITEM (sets
 *   AM_ACT_QUERY, and the item flag for privilege, group, passwd, plainpass,
 *   username or index)  -b VALUE check  -u  -E  -s N (N 0-3: replaces the
 *   flags so far with AM_ACT_LEVEL << N)
 *   -n name  -p/-x password  -r privilege  -i sub-ID  -f password file
 *   -g group file  -t user tool
 * Arguments not starting with "-" and unknown letters are ignored; a value
 * option given last, without its value, is ignored. AM_ACT_CHECK clears
 * AM_ACT_QUERY, then CheckErrorActions applies. Returns the action flags; 0
 * when the actions conflict, or with the message in config->error when the
 * configuration file cannot be read or a value is refused (a setting or
 * option value too long for its field, an "-i" value that is not a decimal
 * integer). Sets param->index to -1 and param->name to "" first.
 */
uint32_t AM_ParamParse(int argc, char* const argv[], AM_Param* param, AM_Config* config);

/* Clears *flags when they combine conflicting actions. */
void CheckErrorActions(uint32_t* flags);

/* ---- Changes ----------------------------------------------------------- */

/* Carries out an add, a delete or edits (rename, then privilege, then
 * password) as `flags` ask, as one change: it holds the lock file
 * "PASSWORD_FILE.lock" (flock, exclusive) from reading to replacing, reloads
 * config->entries from the password file under it (so UIDs and names are
 * judged on the files as they stand), writes every new file beside the old
 * one and renames them over the old ones only when all are ready. Afterwards
 * config->entries mirrors the password file.
 * Returns 0 when the change was made or the flags ask for none. Returns -1,
 * with every file as it was and config->error naming the file or value, when
 * the change is refused or fails: the user exists (add) or does not (other
 * actions); no UID is free; a name is empty or holds ":", ",", a space or a
 * control character; a password (with a plain-password file) holds ":" or a
 * line end; a rename names no user by sub-ID or a taken name; a privilege is
 * unknown; a file cannot be locked, read or written, or its folder cannot
 * take a temporary file; the disk is full. Only a failed rename at the very
 * end (-1 too) can leave the files renamed before it changed; the message
 * says which file was not. param->index is -1 afterwards. */
int AM_UserAddDel(AM_Param* param, AM_Config* config, uint32_t flags);

/* The base of the privilege named exactly `privilege`; -1 when none. */
int FindUIDOfPrivilege(const AM_Config* config, const char* privilege);

/* A free UID for a new user of param->privilege: the base plus the smallest
 * sub-ID (0 to 99) that no entry uses; -1 when no privilege has that name,
 * its base is not positive, all sub-IDs are taken or the UID would need more
 * than 4 digits. */
int GetFreeUID(const AM_Param* param, const AM_Config* config);

/* When param->privilege is known with a positive base, writes base + index
 * into param->uid and returns the base; -1 otherwise (uid unchanged), also
 * when the index is not 0 to 99 or the UID would need more than 4 digits. */
int ChangePID(AM_Param* param, const AM_Config* config);

/* Copies the name of the first entry whose sub-ID is param->index into
 * param->name and returns its UID; -1 when none. */
int GetUserNameFromID(AM_Param* param, const AM_PE* first);

/* The sub-ID of the entry named param->name; -1 when none. */
int GetSubUIDFromName(const AM_Param* param, const AM_PE* first);

/* A salt "$1$cc$" for MD5-based crypt from an accumulator of time, process ID
 * and processor time that is kept across calls. Points to a static 7-byte
 * buffer rewritten by each call. */
char* crypt_make_salt(void);

/* Salt character: 0 or less ".", 1 "/", 2-11 digits, 12-37 "A"-"Z", 38-62
 * "a"-"y", more "z". */
char i64c(int i);

/* Creates the first free name "DIR/tmpNNN" (one trailing "/" of `dir`
 * dropped, NNN from 000 to 998) exclusively, as a new empty file of mode 0600
 * that is never an existing file or link, and writes it to `destination`
 * (AM_TEMP_NAME_SIZE bytes): 0; the caller owns the file and removes it.
 * -1 when all 999 names are taken, the directory cannot be written or the
 * name does not fit. */
int GetNotInUseFileName(const char* dir, char* destination);

/* Appends "name:crypted:UID:users_group_id:digest:/tmp:/bin/bash" to the
 * password file (created with mode 0600 when missing, a line end added first
 * when its last line lacks one): the result of closing it (0 or EOF), or -1
 * when it cannot be opened or written, or is a symbolic link or anything else
 * that is no regular file (nothing is written through a link). */
int AddUserEncry(const AM_Param* param, const AM_Config* config, int uid);

/* Appends "name:password:GECOS" to the plain-password file in the same way:
 * 0, or -1 when it cannot be opened or written. */
int AddUserPlain(const AM_Param* param, const AM_Config* config);

/* Replaces `file` whole with a copy without the lines of param->name and
 * without lines that have no non-empty column 0. The copy is made beside
 * `file` (a rename across file systems could not be atomic), so `dir` is no
 * longer used. Returns AM_REWRITE_OK or an AM_ERR_* code.
 * REQUIRES: no other change to `file` at the same time (AM_UserAddDel holds
 * the lock for its rewrites; a caller of this routine takes care of it). */
int DeleteUser(const AM_Param* param, const char* dir, const char* file);

/* Replaces `file` whole, as DeleteUser does, with a copy in which the lines
 * of param->name have column (mode & 0xff) replaced by `value` and, when
 * mode & 0x100, column 4 by param->digest. `dir` is no longer used. Results
 * as for DeleteUser. Lines longer than 1439 characters are kept as they
 * are. */
int ChangeItem(const char* file, const AM_Param* param, const char* value, const char* dir,
               int mode);

/* Replaces column n of `line` (AM_EDIT_LINE_SIZE bytes) with `value`: 0; -1
 * (line unchanged) when the column is not followed by a colon or the result
 * would not fit. */
int ChangeItemInLine(char* line, const char* value, int n);

/* Replaces the group file whole, as DeleteUser replaces its file: mode
 * AM_GROUP_ADD adds param->name to the groups of the privilege of
 * param->uid, AM_GROUP_DELETE removes it everywhere, AM_GROUP_RENAME
 * replaces it with param->new_name. Results as for DeleteUser. */
int AddDelUserInGroup(const AM_Param* param, const AM_Config* config, int mode);

/* Adds `name` to the member list of a group line (AM_EDIT_LINE_SIZE bytes)
 * when the line has a member list (three colons), its group is an item of
 * `groups` and `name` is not yet a member: 1 when added, 0 when unchanged, -1
 * when the result would not fit. */
int AddUserInGroupLine(const char* name, const char* groups, char* line);

/* RemoveName, RemoveSpace and RemoveRedundantComma on a group line, whether or
 * not `name` is a member: 0 when it was, -1 when not. */
int DelUserInGroupLine(const char* name, char* line);

/* Replaces member `old_name` of a group line (AM_EDIT_LINE_SIZE bytes) with
 * `new_name`: 1 when replaced, 0 when not a member, -1 when the result would
 * not fit. */
int RepUserInGroupLine(const char* old_name, const char* new_name, char* line);

/* The first occurrence of `name` as a whole item of `list` (items separated
 * by "," or " ", ended by a carriage return, line feed or terminator), or
 * null. An empty name, or one holding a separator or line end, is never an
 * item. */
char* NameInNames(const char* list, const char* name);

/* NameInNames on the member list (after the third colon) of a group line;
 * null when the line has fewer than three colons. */
char* NameInGroups(const char* line, const char* name);

/* Deletes the member `name` from a group line, leaving the separators: 0; -1
 * when not a member. */
int RemoveName(const char* name, char* line);

/* Deletes every space of the line. */
void RemoveSpace(char* line);

/* Deletes each "," that is followed by ",", a line end or the terminator, or
 * that directly follows ":". */
void RemoveRedundantComma(char* line);

/* ---- Questions --------------------------------------------------------- */

/* Prints, or checks against `check_value`, one item of a user (flags: one
 * of AM_Q_* with AM_ACT_QUERY or AM_ACT_CHECK) on standard output. Returns -1
 * when no entry is named `name` (nothing printed); otherwise 1 or 0 for a
 * check ("yes\n" or "no\n" printed), 0 for a query that printed its item, -1
 * for the others. When the item cannot be found although the user exists,
 * nothing is printed for a query and a check answers "no". */
int AM_Query(const char* name, const char* check_value, uint32_t flags, const AM_Config* config);

/* 0 when the stored digest-authentication value of `name` equals `digest`
 * byte for byte; 1 or -1 (the sign of the first differing byte) when not;
 * -1 when `config` is null, no entry is named `name` or its stored value is
 * empty (which matches no text, the empty one included). Test for 0. The
 * comparison takes the same time wherever the texts differ. */
int AM_CheckDigestPass(const char* name, const char* digest, const AM_Config* config);

/* Copies the stored value of `name` into `destination` (AM_DIGEST_PASS_SIZE
 * bytes, the rest filled with zero bytes): 1; -1 when `config` is null or no
 * entry is named `name`. */
int AM_GetDigestPass(const char* name, char* destination, const AM_Config* config);

/* The sub-ID of the entry named `name`; -1 when none. */
int GetIndexFromName(const char* name, const AM_PE* first);

#ifdef __cplusplus
}
#endif

#endif /* KDL_ACCOUNTS_ACCOUNT_MANAGER_H_ */
