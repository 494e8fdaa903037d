/* Compiled as C: the library's header must stay usable from C programs. */
#include "rio.h"

int rio_c_check_filter(void) {
  struct rio_filter f;
  rio_filter_init(0, &f);
  return f.net == -1 && f.vendor == -1 && f.device == -1 && rio_filter_parse_id(&f, "1:2") == 0 &&
         f.vendor == 1 && f.device == 2;
}
