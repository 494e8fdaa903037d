/* Links the static account manager (with the digest library and crypt)
 * from the unpacked packages: a configuration file that cannot be read
 * gives no actions, and a digest is computed through the library. */
#include <account_manager.h>
#include <md5_digest.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  static AM_Param param;
  static AM_Config config;
  char* argv[] = {"check", "-c", "/nonexistent/kdl-accounts.conf", "-a", "-n", "x", NULL};
  uint32_t flags = AM_ParamParse(6, argv, &param, &config);
  char hex[33];
  EncryptionUtl_MD5(hex, "alice", ":realm:", "secret", (char*)NULL);
  printf("flags %u, digest %s\n", (unsigned)flags, hex);
  return flags == 0 && strlen(hex) == 32 ? 0 : 1;
}
