// Pausing. Nothing on Linux holds a file the way a Windows scanner does, so the tool never waits
// for one there; a pause is still what the shared code asks for.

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

}  // namespace datafix::platform
