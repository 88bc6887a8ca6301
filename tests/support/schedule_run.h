#pragma once
// The whole command under a host fault schedule (host/sim/fault_schedule.h), judged as the
// sweeps judge a run, and the cutting down of a failing schedule to the fewest faulted
// calls that still make the run fail. Plain C++ without the test framework, like
// command_run.h, for the schedule test, the fuzzer and a Windows build of the tests.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/sim/fault_schedule.h"
#include "host/sim/harness.h"
#include "tests/support/command_run.h"

namespace orvane::test {

struct ScheduleRun {
  CommandRun run;
  std::vector<sim::AppliedFault> applied;  // the faults the host applied, in call order
  bool Failed() const { return !run.faults.empty(); }
};

// One run of the command from `setup` while the host fails its calls as `schedule` says,
// moving every unlocked block at every call when `compacting`. The host's call log is
// kept only when `keepLog`: the log costs time that many runs notice.
ScheduleRun RunUnderSchedule(sim::PackexFn entry, const StartSetup& setup, const sim::FaultSchedule& schedule,
                             bool compacting, bool keepLog = false);

// The applied faults as a listed schedule (sim::FaultSchedule::Listed).
std::map<std::size_t, sim::HostFault> ListingOf(const std::vector<sim::AppliedFault>& applied);

// For a run that failed: a listed schedule made of some of its faults that still fails,
// and its run (with the log). Faults are taken away in halves, quarters and so on down
// to one at a time, and a removal is kept whenever the run still fails, until no single
// fault can go. At most `maxRuns` runs are made.
ScheduleRun ShrinkSchedule(sim::PackexFn entry, const StartSetup& setup, const ScheduleRun& failing, bool compacting,
                           std::size_t maxRuns = 3000);

// One line per fault: "  call 7 (Lock h3): no address, no error".
std::string DescribeFaults(const std::vector<sim::AppliedFault>& applied);

// A listed schedule with its start and host mode, as bytes: the input of the schedule
// fuzzer, so that a schedule found here can be cut down there and the other way round.
//   byte 0      bits 0-1: the start (index in StartSetups()), bit 2: compacting
//   then 4 bytes per fault, in call order:
//     u8        the calls that succeed before it (after the previous fault)
//     u8        the kind, modulo 3: error, no address, refusal
//     u16 (LE)  the error; 0 stands for sim::kInjectedError
// Any byte string decodes; a missing byte reads as 0.
struct EncodedSchedule {
  std::size_t start = 0;
  bool compacting = false;
  std::map<std::size_t, sim::HostFault> listing;
};
EncodedSchedule DecodeSchedule(const unsigned char* data, std::size_t size);
std::vector<unsigned char> EncodeSchedule(const EncodedSchedule& schedule);

}  // namespace orvane::test
