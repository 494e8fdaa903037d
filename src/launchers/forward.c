/* forward: stands in front of one package tool of a relocatable installation
 * tree and replaces itself with it.
 *
 * The tools need a library path and an edition root that depend on where the
 * tree was installed, so the launcher finds the directory it really lies in
 * (D, through every link on the way), derives the tree paths from D, puts
 * them into the environment and executes the tool with the caller's
 * arguments. "-vv" prints what it found and what it is about to do.
 *
 * One source, built once per tool. Each build defines:
 *   FORWARD_TOOL_NAME     the tool's file name, e.g. "apt-get"
 *   FORWARD_APT_FAMILY    1 for the apt tools (new PATH, "-vv" taken out of
 *                         the arguments), 0 for the rpm tools
 *   FORWARD_EDITION_ROOT  D-relative edition root    (KDL_RPM_EDITION_ROOT)
 *   FORWARD_TOOL_DIR      D-relative tool directory, ending with "/"
 *   FORWARD_LIBRARY_LIST  D-relative library list    (LD_LIBRARY_PATH)
 *
 * Exit status: the tool's own, or 1 when the launcher cannot find itself,
 * cannot set the environment or cannot execute the tool. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "find_real_path.h"

#if !defined(FORWARD_TOOL_NAME) || !defined(FORWARD_APT_FAMILY) || \
    !defined(FORWARD_EDITION_ROOT) || !defined(FORWARD_TOOL_DIR) || !defined(FORWARD_LIBRARY_LIST)
#error "each forward build defines its tool name, family and tree texts"
#endif

static const char kDebugOption[] = "-vv";

/* The apt tools find their helper programs through PATH: the tree's rpm
 * directory and bin directory go in front of the caller's list. */
static const char kAptRpmPathText[] = "../../common/lib/rpm/:";
static const char kAptBinPathText[] = "../../common/bin:";

enum { kStartedNameSize = 1024 };

/* Everything computed at start-up. Nothing is released: the process becomes
 * the tool. */
struct launch {
  char started_name[kStartedNameSize]; /* message prefix; may be cut short */
  const char *path;                    /* caller's PATH, "" when unset */
  char realpath[FIND_REAL_PATH_BUFFER_SIZE];
  char realname[FIND_REAL_PATH_BUFFER_SIZE];
  char *edition_prefix;
  char *exec_prefix;
  char *lib_prefix;
  char *apt_path; /* apt family only */
};

static void out_of_environment_space(const struct launch *l) {
  fprintf(stderr, "%s: Out of environment space\n", l->started_name);
  exit(1);
}

/* A new string holding `a` then `b`; ends the program when memory is out. */
static char *concat(const struct launch *l, const char *a, const char *b) {
  size_t a_len = strlen(a);
  size_t b_len = strlen(b);
  char *joined = malloc(a_len + b_len + 1);
  if (joined == NULL) out_of_environment_space(l);
  memcpy(joined, a, a_len);
  memcpy(joined + a_len, b, b_len + 1);
  return joined;
}

/* D followed by `text`, cleaned. */
static char *tree_path(const struct launch *l, const char *text) {
  char *joined = concat(l, l->realpath, text);
  remove_relative_paths(joined);
  return joined;
}

/* Hands "name=value" to the process environment for good. */
static void set_environment(const struct launch *l, const char *name, const char *value) {
  char *prefix = concat(l, name, "=");
  if (putenv(concat(l, prefix, value)) != 0) out_of_environment_space(l);
  free(prefix);
}

static void find_self(struct launch *l, const char *argv0) {
  /* The whole argument zero is resolved even when the message prefix had to
   * be cut: a shortened name would lead to another file. */
  if (find_real_path(argv0, l->path, l->realpath, l->realname) != 0) {
    fprintf(stderr, "%s: Error searching $PATH (%s)\n", l->started_name, l->path);
    exit(1);
  }
}

static void compute_tree_paths(struct launch *l) {
  l->edition_prefix = tree_path(l, FORWARD_EDITION_ROOT);
  char *tool_dir = tree_path(l, FORWARD_TOOL_DIR);
  l->exec_prefix = concat(l, tool_dir, FORWARD_TOOL_NAME);
  free(tool_dir);
  l->lib_prefix = tree_path(l, FORWARD_LIBRARY_LIST);
  l->apt_path = NULL;
  if (!FORWARD_APT_FAMILY) return;
  char *rpm_dir = tree_path(l, kAptRpmPathText);
  char *bin_dir = tree_path(l, kAptBinPathText);
  char *tree_dirs = concat(l, rpm_dir, bin_dir);
  l->apt_path = concat(l, tree_dirs, l->path);
  /* With no list of the caller's behind it, the last colon would add an
   * empty entry, which the tool's own searches take as the current
   * directory. */
  size_t len = strlen(l->apt_path);
  if (l->path[0] == '\0' && len > 0 && l->apt_path[len - 1] == ':') l->apt_path[len - 1] = '\0';
  free(rpm_dir);
  free(bin_dir);
  free(tree_dirs);
}

static void print_debug_lines(const struct launch *l) {
  fprintf(stderr, "%s: Actual path = '%s'\n\tActual name = '%s'\n", l->started_name, l->realpath,
          l->realname);
  if (l->apt_path != NULL) fprintf(stderr, "\texport PATH=%s\n", l->apt_path);
  fprintf(stderr, "\texport LD_LIBRARY_PATH=%s\n", l->lib_prefix);
  fprintf(stderr, "\texport KDL_RPM_EDITION_ROOT=%s\n", l->edition_prefix);
  fprintf(stderr, "\tInvoking %s\n", l->exec_prefix);
}

/* Executes the tool; returns only to report the failure. */
static int execute(const struct launch *l, char **args) {
  fflush(stdout); /* what was printed must not die with the exec */
  execv(l->exec_prefix, args);
  int error = errno;
  fprintf(stderr, "%s: %s: %s\n", l->started_name, l->exec_prefix, strerror(error));
  return 1;
}

/* The apt tools do not know "-vv": every one is taken out of the
 * arguments, and the vector that remains is shown. */
static int run_apt_tool(struct launch *l, int argc, char **argv) {
  /* Room for every argument, the tool path should none remain, and the
   * terminating null. */
  char **exec_args = calloc((size_t)argc + 2, sizeof *exec_args);
  if (exec_args == NULL) out_of_environment_space(l);
  int num_exec_args = 0;
  int removed = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], kDebugOption) == 0) {
      print_debug_lines(l);
      ++removed;
    } else {
      exec_args[num_exec_args++] = argv[i];
    }
  }
  set_environment(l, "PATH", l->apt_path);
  set_environment(l, "LD_LIBRARY_PATH", l->lib_prefix);
  set_environment(l, "KDL_RPM_EDITION_ROOT", l->edition_prefix);
  exec_args[0] = l->exec_prefix;
  if (num_exec_args == 0) num_exec_args = 1;
  exec_args[num_exec_args] = NULL;
  if (removed > 0) {
    fputs("Program arguments: ", stdout);
    for (int i = 0; i < num_exec_args; ++i) printf("%s, ", exec_args[i]);
    fputs("\n", stdout);
  }
  int status = execute(l, exec_args);
  free(exec_args);
  return status;
}

/* The rpm tools take "-vv" themselves: it is only looked at, and every
 * argument reaches the tool. */
static int run_rpm_tool(struct launch *l, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kDebugOption) == 0) print_debug_lines(l);
  }
  set_environment(l, "LD_LIBRARY_PATH", l->lib_prefix);
  set_environment(l, "KDL_RPM_EDITION_ROOT", l->edition_prefix);
  char *no_args[2] = {NULL, NULL};
  char **args = argc > 0 ? argv : no_args;
  args[0] = l->exec_prefix;
  return execute(l, args);
}

int main(int argc, char **argv) {
  static struct launch l;
  const char *argv0 = argc > 0 ? argv[0] : "";
  snprintf(l.started_name, sizeof l.started_name, "%s", argv0);
  l.path = getenv("PATH");
  if (l.path == NULL) l.path = "";
  find_self(&l, argv0);
  compute_tree_paths(&l);
  return FORWARD_APT_FAMILY ? run_apt_tool(&l, argc, argv) : run_rpm_tool(&l, argc, argv);
}
