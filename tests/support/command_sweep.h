#pragma once
// The counts of a sweep: many runs of the command (see command_run.h), one line.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/command_run.h"

namespace orvane::test {

// The counts of one sweep. Report() prints one line and records the counts as
// properties of the running test.
struct SweepTally {
  explicit SweepTally(std::string sweepName) : name(std::move(sweepName)) {}

  std::string name;
  std::size_t tried = 0;
  std::size_t survived = 0;
  std::size_t leaked = 0;  // host values and heap blocks, summed over every run
  std::size_t keptByHost = 0;
  std::size_t lostByHost = 0;
  std::string detail;                    // added to the printed line in parentheses
  std::vector<std::string> firstFaults;  // a few, for the failure message

  void Count(const CommandRun& run, const std::string& what);
  bool Clean() const { return tried == survived && leaked == 0; }
  void Report() const;
  std::string Faults() const;
};

}  // namespace orvane::test
