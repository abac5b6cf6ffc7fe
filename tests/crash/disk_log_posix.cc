/*
 * Turns a log of disk writes back into images a power cut could have left. ReadDiskLog keeps the
 * writes in order and stores each flush and note as the count of writes before it, so that count
 * also serves as an index into the writes. ChooseCrashStates picks prefixes of the writes that end
 * at a flush or at the log's end, some with pieces of the next writes added. WriteCrashState then
 * lays the base (data parts such as DataOf returns), the prefix and the pieces over one another.
 */
#include "crash/disk_log_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

constexpr std::uint64_t kSector = 4096;

// The eight bytes are taken in this machine's own byte order, so the log must come from a machine
// with the same one.
bool ReadNumber(std::istream& in, std::uint64_t* number) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(number), sizeof *number));
}

bool ReadText(std::istream& in, std::uint64_t size, std::string* text) {
  text->resize(static_cast<std::size_t>(size));
  return size == 0 || static_cast<bool>(in.read(text->data(), static_cast<std::streamsize>(size)));
}

// Writes `bytes` at `offset` of `fd`; false on any error.
bool WriteAt(int fd, const std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // A count of 0 is an error too: going on after it could loop for ever.
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

// A record is one letter and its fields: W with offset, size and bytes, F alone, M with size and
// text. On failure `log` keeps the records read before the bad one.
bool ReadDiskLog(const fs::path& path, DiskLog* log, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    *error = "cannot open " + path.string();
    return false;
  }
  *log = DiskLog();
  // `kind` is an int so that a byte 0xFF stays distinct from the end of the file.
  for (int kind; (kind = in.get()) != std::char_traits<char>::eof();) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    if (kind == 'W') {
      DiskWrite write;
      if (!ReadNumber(in, &write.offset) || !ReadNumber(in, &second) ||
          !ReadText(in, second, &write.bytes)) {
        *error = "a write is cut short";
        return false;
      }
      log->writes.push_back(std::move(write));
    } else if (kind == 'F') {
      // The records W W F W F give the barriers 2 and 3.
      log->barriers.push_back(log->writes.size());
    } else if (kind == 'M') {
      DiskNote note{log->writes.size(), {}};
      if (!ReadNumber(in, &first) || !ReadText(in, first, &note.text)) {
        *error = "a note is cut short";
        return false;
      }
      log->notes.push_back(std::move(note));
    } else {
      *error = "unknown record " + std::to_string(kind);
      return false;
    }
  }
  return true;
}

std::vector<DiskWrite> DataOf(const fs::path& path) {
  std::vector<DiskWrite> parts;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return parts;
  off_t at = 0;
  // After the last data SEEK_DATA fails, which ends the loop; an empty file ends it at once.
  while ((at = ::lseek(fd, at, SEEK_DATA)) >= 0) {
    const off_t end = ::lseek(fd, at, SEEK_HOLE);
    if (end <= at) break;
    DiskWrite part{static_cast<std::uint64_t>(at),
                   std::string(static_cast<std::size_t>(end - at), '\0')};
    if (::pread(fd, part.bytes.data(), part.bytes.size(), at) !=
        static_cast<ssize_t>(part.bytes.size())) {
      break;
    }
    parts.push_back(std::move(part));
    at = end;
  }
  ::close(fd);
  return parts;
}

std::vector<CrashState> ChooseCrashStates(const DiskLog& log, std::size_t from,
                                          std::size_t must_have, std::size_t count,
                                          std::uint64_t seed) {
  // The flushes of the run, and the end of the log: where a state can stand.
  std::vector<std::size_t> points;
  for (std::size_t barrier : log.barriers) {
    // Flushes with no write between them make one point. With `from` 3, barriers 2, 5, 5, 9 and 12
    // writes, the points are 5, 9 and 12.
    if (barrier >= from && (points.empty() || points.back() != barrier)) points.push_back(barrier);
  }
  if (points.empty() || points.back() != log.writes.size()) points.push_back(log.writes.size());
  std::size_t required = points.front();
  for (std::size_t point : points) {
    // With points 5, 9 and 12 and `must_have` 10 this ends at 9; when no point is that early, the
    // first one stays.
    if (point <= must_have) required = point;
  }

  // One generator serves every choice in a fixed order, so a seed repeats its states for the same
  // log and arguments.
  std::mt19937_64 random(seed);
  std::vector<CrashState> states;
  std::set<std::size_t> whole;
  const auto at_flush = [&](std::size_t point) {
    if (!whole.insert(point).second) return;
    CrashState state;
    state.durable = point;
    state.name = "after flush at write " + std::to_string(point) + " of " +
                 std::to_string(log.writes.size());
    states.push_back(std::move(state));
  };
  // These come before the draws, so that even a small `count` cannot leave them out.
  at_flush(log.writes.size());
  if (must_have != 0) at_flush(required);
  // Each point is drawn at most a few times: a short log gives fewer states than asked for.
  for (std::size_t draw = 0; states.size() < count && draw < 4 * count; ++draw) {
    const std::size_t index =
        std::uniform_int_distribution<std::size_t>(0, points.size() - 1)(random);
    const std::size_t point = points[index];
    const std::size_t next = index + 1 < points.size() ? points[index + 1] : point;
    // The last point has no writes after it, so only the plain state is possible there.
    if (next == point || random() % 2 == 0) {
      at_flush(point);
      continue;
    }
    // Each piece in flight is kept with one chance for the whole state, so that states range
    // from nearly nothing to nearly everything kept.
    const double keep = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    CrashState state;
    state.durable = point;
    state.in_flight_writes = next - point;
    std::size_t pieces = 0;
    for (std::size_t i = point; i < next; ++i) {
      const DiskWrite& write = log.writes[i];
      std::uint64_t at = write.offset;
      const std::uint64_t end = write.offset + write.bytes.size();
      while (at < end) {
        // Cuts fall on the disk's 4096-byte boundaries, not at steps from the write's start: 5000
        // bytes at 6000 become 6000 to 8192 and 8192 to 11000.
        const std::uint64_t piece_end = std::min(end, (at / kSector + 1) * kSector);
        ++pieces;
        if (std::bernoulli_distribution(keep)(random)) {
          state.in_flight.push_back(
              {at, write.bytes.substr(static_cast<std::size_t>(at - write.offset),
                                      static_cast<std::size_t>(piece_end - at))});
        }
        at = piece_end;
      }
    }
    state.name = "after flush at write " + std::to_string(point) + " of " +
                 std::to_string(log.writes.size()) + ", with " +
                 std::to_string(state.in_flight.size()) + " of the " + std::to_string(pieces) +
                 " pieces of the " + std::to_string(state.in_flight_writes) + " writes in flight";
    states.push_back(std::move(state));
  }
  return states;
}

bool WriteCrashState(const fs::path& path, std::uint64_t size, const std::vector<DiskWrite>& base,
                     const DiskLog& log, const CrashState& state) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Cut to nothing first, so that nothing of the state before stays.
  bool written = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // From here the order matters, since later bytes replace earlier ones where they overlap. Ranges
  // that no part covers read as zeros from the extended file.
  for (const DiskWrite& part : base) written = written && WriteAt(fd, part.bytes, part.offset);
  // `durable` must not exceed the number of writes; 0 with nothing in flight gives the base alone.
  for (std::size_t i = 0; i < state.durable; ++i) {
    written = written && WriteAt(fd, log.writes[i].bytes, log.writes[i].offset);
  }
  for (const DiskWrite& piece : state.in_flight) {
    written = written && WriteAt(fd, piece.bytes, piece.offset);
  }
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && written;
}

}  // namespace datafix::testing
