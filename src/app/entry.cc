#include "app/run.h"

// Arguments and environment are never read; the exit status is always success.
int main() {
  datafix::Main();
  return 0;
}
