#ifndef DATAFIX_TESTS_FAULT_APPLICATION_WIN32_H_
#define DATAFIX_TESTS_FAULT_APPLICATION_WIN32_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fault/fixture.h"
#include "fault/injection_win32.h"
#include "support/process.h"

// An application directory with the shipped datafix.exe in it, and the checks that the tool
// kept every byte of it, for the Windows tests that make the tool's world go wrong around it.
namespace datafix::testing {

// The tool and `fixture` in the directory `dir`, which must not exist yet.
class Application {
 public:
  Application(std::filesystem::path dir, Fixture fixture);

  const std::filesystem::path& dir() const { return dir_; }
  const Fixture& fixture() const { return fixture_; }

  // Runs the tool from another working directory.
  ProgramRun Run() const;
  // Runs the tool with the fault library loaded into it, following `plan`.
  FaultyRun RunWithFault(const FaultPlan& plan) const;

  // Each file holds its whole old content or its whole new one.
  ::testing::AssertionResult EachFileOldOrNew() const {
    return EachFileHolds(dir_, fixture_, true, true);
  }
  // Each file holds its whole new content.
  ::testing::AssertionResult EachFileNew() const {
    return EachFileHolds(dir_, fixture_, false, true);
  }
  // The number of files whose content is the new one and differs from the old.
  int CorrectedCount() const { return testing::CorrectedCount(dir_, fixture_); }
  // The exit status that tells what is left undone in the files as they are now.
  int StatusLeft() const { return testing::StatusLeft(dir_, fixture_); }
  // The bits that a run whose chosen call failed as `faulty` tells must give at least: what
  // StatusLeft says, and the bit of the file the call was for where the call was a flush, a
  // write or close of a file written in place, or a listing of the unit files, after which the
  // file may read back new but is not known to be on disk, or a unit file may go unseen. A run
  // may say more: a check that fails after a write in place leaves it unconfirmed.
  int StatusForFailed(const FaultyRun& faulty) const;
  // Nothing is in the directory but the tool, the fixture's files and their directories,
  // with the exception of temporary files of the tool when `staging_allowed`.
  ::testing::AssertionResult NothingElse(bool staging_allowed = false) const {
    return testing::NothingElse(dir_, fixture_, "datafix.exe", staging_allowed);
  }

 private:
  std::filesystem::path dir_;
  Fixture fixture_;
};

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_APPLICATION_WIN32_H_
