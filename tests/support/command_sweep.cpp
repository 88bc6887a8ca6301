/*
 * Adds up many command runs into one tally and reports it on standard output and as properties of
 * the running GoogleTest test. Count takes in one run at a time; Report and Faults only read the
 * totals, so they belong after the last Count.
 */
#include "tests/support/command_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>

namespace orvane::test {
namespace {

constexpr std::size_t kFaultsKept = 5;

// A property key that stays a valid XML attribute name in the test report.
std::string PropertyKey(const std::string& name, const char* count) {
  std::string key;
  // The cast matters: isalnum is undefined for negative char values. A name "a b" with count
  // "tried" gives "a_b_tried".
  for (char c : name) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return key + "_" + count;
}

}  // namespace

void SweepTally::Count(const CommandRun& run, const std::string& what) {
  ++tried;
  if (run.faults.empty()) ++survived;
  // Clamped at 0 because a negative difference would wrap to a huge size_t; such a run still
  // misses survived through its fault line.
  leaked += run.leakedHostValues + static_cast<std::size_t>(std::max<std::int64_t>(run.leakedHeapBlocks, 0));
  keptByHost += run.keptByHost;
  lostByHost += run.lostByHost;
  // Keeps the first five faulty runs with up to four lines each, so a sweep that fails everywhere
  // stays readable.
  if (!run.faults.empty() && firstFaults.size() < kFaultsKept) {
    std::string line = what + ":";
    for (std::size_t i = 0; i < run.faults.size() && i < 4; ++i) line += "\n    " + run.faults[i];
    firstFaults.push_back(line);
  }
}

void SweepTally::Report() const {
  std::string notes = detail;
  if (keptByHost != 0) {
    notes += (notes.empty() ? "" : "; ") + std::to_string(keptByHost) + " kept by the host after a refused disposal";
  }
  if (lostByHost != 0) {
    notes += (notes.empty() ? "" : "; ") + std::to_string(lostByHost) + " lost by the host in shrinks it would not lock";
  }
  std::cout << name << ": tried " << tried << ", survived " << survived << ", leaked " << leaked;
  if (!notes.empty()) std::cout << " (" << notes << ")";
  std::cout << std::endl;
  ::testing::Test::RecordProperty(PropertyKey(name, "tried"), static_cast<int>(tried));
  ::testing::Test::RecordProperty(PropertyKey(name, "survived"), static_cast<int>(survived));
  ::testing::Test::RecordProperty(PropertyKey(name, "leaked"), static_cast<int>(leaked));
}

std::string SweepTally::Faults() const {
  std::string out = name + " found faults:";
  for (const std::string& f : firstFaults) out += "\n  " + f;
  return out;
}

}  // namespace orvane::test
