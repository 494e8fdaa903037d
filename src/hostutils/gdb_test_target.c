/* The program that serial-debug-mux's debugger test runs under the debugger
 * stub: a function to stop in, a variable to read, and lines to step. */

volatile int counter = 41;

int bump(int by) {
  counter = counter + by;
  return counter * 2;
}

int main(void) { return bump(1) == 84 ? 0 : 1; }
