// Pausing, and the clock that pauses are measured by. Nothing on Linux holds a file the way a
// Windows scanner does, so the tool never waits for one there; the shared code asks all the same.

#include <errno.h>
#include <time.h>

#include <cstdint>

#include "platform/platform.h"

namespace datafix::platform {

void Pause(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts a sleep short; the rest is slept.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t SteadyMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace datafix::platform
