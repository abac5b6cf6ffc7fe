#ifndef DATAFIX_BATCH_WHOLE_FILE_BATCH_H_
#define DATAFIX_BATCH_WHOLE_FILE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "textfile/textfile.h"

// New contents for files, put in their places safely and many at a time: written, flushed to
// disk together, then each put in its place, with files that another program holds for a moment
// set aside and tried again beside the rest (held_files.cc).
namespace datafix {

// Whether a file that holds `text` needs the write that was meant for it.
using NeedsWrite = std::function<bool(const std::string& text)>;

// Makes the file at `path` hold exactly `text`, creating it if it is missing. The old
// content stays whole until the new content is safely on disk; on any failure the file is
// left as it was. Nothing is added to the text, not even a line end. With `read_as`, the file
// is left as it is when it is no longer what it was when read (another program changed,
// removed or created it). True when the file now holds `text`, or where it was left, when it
// holds what makes `still_needed` (if given) false: another run may have written it meanwhile.
bool WriteWholeFile(const std::string& path, const std::string& text,
                    const std::optional<platform::FileStamp>& read_as = std::nullopt,
                    const NeedsWrite& still_needed = nullptr);

// New contents for many files, each written as WriteWholeFile writes one but flushed to
// disk together with others, which costs far less than a flush per file. Each file holds its
// whole old or its whole new content at every moment, and takes the new one only once that
// is on disk; on any failure it keeps the old one. A file waits in its temporary file until
// the batch is full or Finish is called; until then, reading it gives the old content. A file
// written in place (its length stays, and a new file could not be all it is) takes each new
// byte at once.
// Destroying the batch drops what still waits: those files keep their old content and their
// temporary files are removed.
class WholeFileBatch {
 public:
  static constexpr std::size_t kMaxFiles = 4096;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

  // A batch that is full once it holds `max_files` files or `max_bytes` bytes.
  explicit WholeFileBatch(std::size_t max_files = kMaxFiles, std::uint64_t max_bytes = kMaxBytes)
      : max_files_(max_files), max_bytes_(max_bytes) {}
  WholeFileBatch(const WholeFileBatch&) = delete;
  WholeFileBatch& operator=(const WholeFileBatch&) = delete;

  // Makes `text` the content of the file at `path` (created if missing), now or in a later
  // flush of the batch, unless the file is no longer what `read_as` says it was. Where the
  // write does not matter (`needed` false: the file holds `text` already), its failure is not
  // counted against the batch. `opened` is the file as ReadFileForUpdate left it, if it did.
  // Where a needed write does not land (the file changed meanwhile, say), the file is read
  // again once the batch's renames are made, and `still_needed`, when given, tells from what it
  // then holds whether it still needs the write: another name of the same file, or another run,
  // may have given it its new content already. `changed`, when given, holds every byte in which
  // `text` differs from what was read (AddChange): in place, only those are written, so that
  // another program's change elsewhere in the file survives.
  void Write(const std::string& path, const std::string& text,
             const std::optional<platform::FileStamp>& read_as = std::nullopt, bool needed = true,
             platform::File opened = platform::File(), const NeedsWrite& still_needed = nullptr,
             const std::vector<Span>& changed = {});

  // Flushes every waiting file to disk, puts each in its place and makes those renames
  // durable too. True when every needed write since the batch was made holds its new content
  // on disk, or was missed in a file that, read again, no longer needs it.
  bool Finish();

 private:
  struct Waiting {
    platform::Replacement replacement;
    bool needed = true;
    std::string path;
    NeedsWrite still_needed = nullptr;
    // Written in place where the file system may drop a write: the ContentHash of the text,
    // which a fresh read must give back after the flush.
    std::optional<std::uint64_t> written;
    // Held by another program when it was to be opened for writing, with nothing written yet:
    // it is begun again, beside the batch's other held files, from what Write was given, which
    // is kept only for as long as that lasts.
    bool held_at_open = false;
    std::string text;
    std::optional<platform::FileStamp> read_as;
    std::vector<Span> changed;
  };

  // A needed write to `path` that did not land, to be looked at again.
  struct Missed {
    std::string path;
    NeedsWrite still_needed = nullptr;
  };

  // A waiting file that another program held when it was last tried.
  struct SetAside {
    Waiting* waiting = nullptr;
    // Whether its new content is not to land, and only its temporary file is to go.
    bool dropping = false;
    // The step it is held at: its open for writing, or its temporary file's name then and
    // `dropping`.
    bool step_opening = false;
    std::string step;
    bool step_dropping = false;
    // Its first refusal at that step, its next try, and the tries made since.
    std::int64_t since = 0;
    std::int64_t next = 0;
    int tries = 0;
  };

  // Milliseconds since it was made, or the pauses made through it where they add up to more
  // (pauses cut short): the bounds hold as a count of the pauses asked for too. The pauses are
  // never counted beside the time they took, which a clock that ticks in steps (Windows': about
  // 16 ms) would misjudge, making the clock run ahead and a hold look longer than it is.
  class WaitClock {
   public:
    WaitClock();
    std::int64_t Now() const;
    void Pause(std::int64_t milliseconds);

   private:
    std::int64_t start_;
    std::int64_t paused_ = 0;
  };

  // Tries to put `file` in place (first to write it, where it was held at its open for
  // writing), or where that failed or ran out of time, to remove its temporary file; true when
  // another program held it and it is to be tried again at `file->next` on `clock`, which is never
  // past its step's budget or `deadline`. Counts what did not land against the batch, and a needed
  // file that did in `needed_renamed`.
  // Puts each waiting file in its place, or drops it where its content is not to land (the
  // batch's flush failed, `flushed` false), setting aside those held for a moment and trying
  // them again in rounds; `*needed_renamed` once a needed file was renamed.
  void PutInPlace(bool flushed, bool* needed_renamed);

  bool Try(SetAside* file, const WaitClock& clock, std::int64_t deadline, bool* needed_renamed);

  // What became of Fill.
  enum class Filled {
    // Written, to be flushed and then put in place.
    kWritten,
    // Nothing of it reached the file; its replacement is to go.
    kNotWritten,
    // Written in place, and ended otherwise than done: counted against the batch (or missed)
    // already.
    kCounted,
  };

  // Writes `text` into the begun replacement of `waiting` (in place, the bytes of `changed`),
  // added first to `flush`.
  Filled Fill(Waiting* waiting, const std::string& text, const std::vector<Span>& changed,
              platform::FlushSet* flush);

  // Begins again the replacement of `file`, held at its open for writing when last tried, then
  // writes and flushes its content: kDone when it is to be put in place (or, where the flush
  // failed, `file->dropping`), kHeld while the file is still held, kFailed where its write is
  // not to land, which is counted against the batch here.
  platform::Progress Reopen(SetAside* file);

  // Writes `text` to a temporary file that is to take the place of `path`, or into the file
  // itself, and adds it to the batch, or where another program holds the file, sets it aside
  // for Finish to begin again; false, with nothing changed, when the write could not begin. A
  // write in place that began and did not end is counted against the batch here.
  bool Stage(const std::string& path, const std::string& text,
             const std::optional<platform::FileStamp>& read_as, bool needed, platform::File opened,
             const NeedsWrite& still_needed, const std::vector<Span>& changed);

  // Counts against the batch each file written in place whose content, read afresh, is not
  // what was written: a file system that dropped the write.
  void CheckWrittenInPlace();

  // Counts each missed write against the batch unless its file no longer needs it.
  void CountMissed();

  std::size_t max_files_;
  std::uint64_t max_bytes_;
  std::deque<Waiting> waiting_;
  platform::FlushSet flush_;
  // The directories renamed in by the current flush, made durable after its renames.
  platform::FlushSet renames_;
  std::vector<Missed> missed_;
  std::uint64_t waiting_bytes_ = 0;
  bool all_landed_ = true;
};

}  // namespace datafix

#endif  // DATAFIX_BATCH_WHOLE_FILE_BATCH_H_
