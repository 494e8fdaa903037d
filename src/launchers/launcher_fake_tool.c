/* Stand-in for a tool that a launcher starts, for the launcher tests: prints
 * the path it was executed by, its argument vector and the variables the
 * launchers set, then exits with status 42 so that a test can tell that the
 * status reaching the caller is the tool's. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>

int main(int argc, char **argv) {
  /* The path handed to the exec call, exactly as the launcher wrote it. */
  printf("execfn=%s\n", (const char *)getauxval(AT_EXECFN));
  for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
  static const char *const kNames[] = {"PATH", "LD_LIBRARY_PATH", "KDL_RPM_EDITION_ROOT",
                                       "BRX_CROSS_TARGET_DIR"};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    const char *value = getenv(kNames[i]);
    if (value != NULL) {
      printf("%s=%s\n", kNames[i], value);
    } else {
      printf("%s unset\n", kNames[i]);
    }
  }
  return 42;
}
