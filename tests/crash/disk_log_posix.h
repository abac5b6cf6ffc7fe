#ifndef DATAFIX_TESTS_CRASH_DISK_LOG_POSIX_H_
#define DATAFIX_TESTS_CRASH_DISK_LOG_POSIX_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What block_recorder logged of a disk, and the states a power cut could have left it in.
namespace datafix::testing {

// Bytes written at an offset of the disk.
struct DiskWrite {
  std::uint64_t offset = 0;
  std::string bytes;
};

// A note of the test's, and how many writes came before it.
struct DiskNote {
  std::size_t after = 0;
  std::string text;
};

// A recorded run of a disk.
struct DiskLog {
  // In the order the disk received them.
  std::vector<DiskWrite> writes;
  // For each flush, how many writes came before it: those were on the disk for good.
  std::vector<std::size_t> barriers;
  std::vector<DiskNote> notes;
};

// Reads the log at `path`; false, with the reason in `error`, when it is cut short or not one.
bool ReadDiskLog(const std::filesystem::path& path, DiskLog* log, std::string* error);

// The parts of the file at `path` that hold data (a sparse file's holes left out).
std::vector<DiskWrite> DataOf(const std::filesystem::path& path);

// What a disk may hold after a power cut: every write before one flush (`durable` of them,
// in order) and, of the writes after it and before the next flush, which the disk had
// received but not yet been asked to keep, some: `in_flight`, pieces of them of at most 4 KiB
// (the size of a sector or page, which a disk writes whole), applied in the order received.
struct CrashState {
  std::size_t durable = 0;
  std::vector<DiskWrite> in_flight;
  // How many writes were in flight, of which `in_flight` holds pieces.
  std::size_t in_flight_writes = 0;
  // "after flush 12 (write 340), 3 of 9 writes in flight in part", for a message.
  std::string name;
};

// About `count` states of `log` after its first `from` writes (the state just before them is
// the base's, untouched by the run): the state at the last flush at or before the write
// `must_have` (when not 0) and the state with every write are always among them, the rest are
// drawn from `seed`: the state at a flush, or at a flush with a random subset of the writes in
// flight after it. No state is given twice.
std::vector<CrashState> ChooseCrashStates(const DiskLog& log, std::size_t from,
                                          std::size_t must_have, std::size_t count,
                                          std::uint64_t seed);

// Makes the file at `path` the disk `base` (its data parts, the image being `size` bytes)
// in the state `state` of `log`.
bool WriteCrashState(const std::filesystem::path& path, std::uint64_t size,
                     const std::vector<DiskWrite>& base, const DiskLog& log,
                     const CrashState& state);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_CRASH_DISK_LOG_POSIX_H_
