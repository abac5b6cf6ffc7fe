// Making written files durable.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

bool AddToFlush(const File& file, FlushSet* set) {
  // Windows flushes one file at a time, so every file is kept, through a handle of its own:
  // the file itself is closed before the flush.
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, detail::Handle(file), process, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  set->kept.push_back(detail::Own(copy));
  ++set->count;
  return true;
}

bool FlushAll(FlushSet* set) {
  bool flushed = true;
  for (const File& file : set->kept) {
    if (!::FlushFileBuffers(detail::Handle(file))) flushed = false;
  }
  // Closed here: once flushed, nothing more is done through them. A close that reports an
  // error may mean that a write did not arrive, whatever the flush said.
  for (File& file : set->kept) flushed = file.Close() && flushed;
  set->kept.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
