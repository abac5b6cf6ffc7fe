#include "app/run.h"

// Arguments and environment are never read; the exit status is all the run tells.
int main() { return datafix::Main(); }
