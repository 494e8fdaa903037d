/* Built with -finstrument-functions and linked with function-trace from the
 * unpacked packages: the calls below become entry and exit events. */
#include <function_trace.h>
#include <stdio.h>

static int square(int x) { return x * x; }

int main(void) {
  int sum = 0;
  for (int i = 0; i < 3; ++i) sum += square(i);
  printf("sum %d\n", sum);
  return sum == 5 ? 0 : 1;
}
