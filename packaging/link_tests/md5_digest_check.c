/* Links the digest library (shared, or the object) from the unpacked
 * packages and checks the RFC 1321 test vector of "abc". */
#include <md5_digest.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char hex[33];
  EncryptionUtl_MD5_32(hex, "abc");
  printf("%s\n", hex);
  return strcmp(hex, "900150983cd24fb0d6963f7d28e17f72") == 0 ? 0 : 1;
}
