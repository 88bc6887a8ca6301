// libFuzzer target whose input is the host's behaviour: a listed fault schedule (which
// host calls of the command fail, and how), the parameters' start and whether the host
// moves every unlocked block at every call. The whole command runs through the plug-in's
// export, linked in, against the simulated host, and is judged exactly as the sweeps
// judge a run: sound outputs, no problem found by the host, no host value or heap block
// leaked beyond what the host itself kept or lost. Coverage of the plug-in steers the
// search towards combinations of clean-up paths not yet taken.
//
// The input format is tests/support/schedule_run.h's EncodeSchedule: byte 0 picks the
// start and the host mode, then 4 bytes per faulted call. The schedule test writes a
// schedule that ended its process in this format, so that the crash minimisation here
// (-minimize_crash=1) can cut it down.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/sim/fault_schedule.h"
#include "plugin/entry/orvane_packex.h"
#include "tests/support/command_run.h"
#include "tests/support/schedule_run.h"

namespace {

using orvane::test::EncodedSchedule;
using orvane::test::ScheduleRun;

// A command has well under 300 host calls; more faults than that cannot change a run.
constexpr std::size_t kMaxInputBytes = 1 + 4 * 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return -1;  // not kept in the corpus
  const EncodedSchedule input = orvane::test::DecodeSchedule(data, size);
  const orvane::test::StartSetup& setup = orvane::test::StartSetups()[input.start];
  const ScheduleRun run = orvane::test::RunUnderSchedule(&OrvanePackex, setup,
                                                         orvane::sim::FaultSchedule::Listed(input.listing),
                                                         input.compacting);
  if (!run.Failed()) return 0;
  std::string report = "host schedule run failed [" + std::string(setup.name) +
                       (input.compacting ? ", compacting" : "") + "] after these faulted calls:\n" +
                       orvane::test::DescribeFaults(run.applied) + "and left:";
  for (const std::string& fault : run.run.faults) report += "\n  " + fault;
  std::fprintf(stderr, "%s\n", report.c_str());
  std::abort();
}
