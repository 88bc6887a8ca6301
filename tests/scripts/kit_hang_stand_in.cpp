// A program that never ends, for the test of the kit's time limit (test_kit_folders_test.py):
// it stands in for a test program that hangs, as one stuck in a deadlock would.
#include <windows.h>

int main() {
  for (;;) Sleep(1000);
}
