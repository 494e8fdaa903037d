/* Compiled as C: the digest header must serve C callers as well as C++. */
#include "md5_digest.h"

int md5_c_api_context_size(void) { return (int)sizeof(EncryptionUtl_MD5_CTX); }

void md5_c_api_digest_of_parts(char output[33], const char* a, const char* b) {
  EncryptionUtl_MD5(output, a, b, (char*)0);
}
