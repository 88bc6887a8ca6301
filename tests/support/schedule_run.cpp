/*
 * Runs the command against a host that fails chosen calls, and reduces a failing set of faults by
 * rerunning with some of them left out. What the host really applied, not what was asked for, is
 * carried from run to run, so each reduction starts from faults known to have been hit. The byte
 * encoding at the end turns such a listing into fuzzer input and back.
 */
#include "tests/support/schedule_run.h"

#include <cstdint>
#include <utility>

namespace orvane::test {

ScheduleRun RunUnderSchedule(sim::PackexFn entry, const StartSetup& setup, const sim::FaultSchedule& schedule,
                             bool compacting, bool keepLog) {
  ScheduleRun result;
  RunOptions options;
  options.arm = [&](sim::SimHost& host) {
    host.SetLogging(keepLog);
    host.SetCompacting(compacting);
    host.SetFaultSchedule(schedule);
  };
  // Both callbacks write to or read from this function's locals by reference, so the options must
  // not outlive the call to RunCommand below.
  options.inspect = [&](const sim::SimHost& host, const sim::CommandFrame&) { result.applied = host.AppliedFaults(); };
  result.run = RunCommand(entry, setup, options);
  return result;
}

std::map<std::size_t, sim::HostFault> ListingOf(const std::vector<sim::AppliedFault>& applied) {
  std::map<std::size_t, sim::HostFault> listing;
  // Keyed by call number: were a call to appear twice, the later fault would win.
  for (const sim::AppliedFault& f : applied) listing[f.call] = f.fault;
  return listing;
}

ScheduleRun ShrinkSchedule(sim::PackexFn entry, const StartSetup& setup, const ScheduleRun& failing, bool compacting,
                           std::size_t maxRuns) {
  ScheduleRun best = failing;
  std::vector<std::pair<std::size_t, sim::HostFault>> faults;
  for (const auto& fault : ListingOf(failing.applied)) faults.push_back(fault);
  std::size_t runs = 0;
  // Taking `count` faults away from `at` on: kept when the run still fails.
  const auto tryWithout = [&](std::size_t at, std::size_t count) {
    std::map<std::size_t, sim::HostFault> listing;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      // Leaves out the positions from at up to at + count; a window past the end is cut short, so
      // with 5 faults, at 4 and count 2 only the last one goes.
      if (i < at || i >= at + count) listing.insert(faults[i]);
    }
    ++runs;
    ScheduleRun attempt = RunUnderSchedule(entry, setup, sim::FaultSchedule::Listed(listing), compacting);
    if (!attempt.Failed()) return false;
    // The calls that were really failed: a fault listed past the run's last call drops out.
    const std::map<std::size_t, sim::HostFault> hit = ListingOf(attempt.applied);
    faults.assign(hit.begin(), hit.end());
    best = std::move(attempt);
    return true;
  };
  // Integer halving: 10 faults are tried in chunks of 5, then 2, then 1, and the division to 0
  // ends the loop.
  for (std::size_t chunk = faults.size() / 2; chunk >= 1 && runs < maxRuns; chunk /= 2) {
    bool removed = true;
    while (removed && runs < maxRuns) {
      removed = false;
      // A successful removal leaves at where it is, because the remaining faults have moved down
      // into that position.
      for (std::size_t at = 0; at < faults.size() && runs < maxRuns;) {
        if (tryWithout(at, chunk)) {
          removed = true;
        } else {
          at += chunk;
        }
      }
      // Halves and quarters are tried once; single faults until none can go.
      if (chunk > 1) break;
    }
  }
  // Once more with the log, which the report names the calls from.
  ScheduleRun shown =
      RunUnderSchedule(entry, setup, sim::FaultSchedule::Listed(ListingOf(best.applied)), compacting, true);
  // If the logged rerun does not fail, the last failing run is returned instead, without its log.
  return shown.Failed() ? shown : best;
}

std::string DescribeFaults(const std::vector<sim::AppliedFault>& applied) {
  std::string out;
  for (const sim::AppliedFault& f : applied) {
    out += "  call " + std::to_string(f.call) + " (" + f.text + "): " + sim::Describe(f.fault) + "\n";
  }
  return out;
}

EncodedSchedule DecodeSchedule(const unsigned char* data, std::size_t size) {
  const auto at = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0u; };
  EncodedSchedule decoded;
  decoded.start = at(0) % 4;
  decoded.compacting = (at(0) & 4) != 0;
  std::size_t call = 0;
  for (std::size_t i = 1; i < size; i += 4) {
    // Calls count from 1: a first gap byte of 6 puts the fault on call 7, and a following 0 puts
    // the next on call 8.
    call += at(i) + 1;
    sim::HostFault fault;
    fault.kind = static_cast<sim::HostFault::Kind>(at(i + 1) % 3);
    const auto error = static_cast<std::uint16_t>(at(i + 2) | (at(i + 3) << 8));
    // Just the plain error kind takes its code from the bytes; the other two have a fixed one,
    // whatever the input says.
    fault.error = fault.kind == sim::HostFault::Kind::NoAddress ? std::uint16_t{0}
                  : fault.kind == sim::HostFault::Kind::Refusal ? sim::kRefusedError
                  : error == 0                                  ? sim::kInjectedError
                                                                : error;
    decoded.listing[call] = fault;
  }
  return decoded;
}

std::vector<unsigned char> EncodeSchedule(const EncodedSchedule& schedule) {
  std::vector<unsigned char> bytes{static_cast<unsigned char>((schedule.start % 4) | (schedule.compacting ? 4 : 0))};
  std::size_t previous = 0;
  for (const auto& [call, fault] : schedule.listing) {
    // The reverse of the decoder's step: call 7 after none gives 6. The byte holds at most 255, so
    // a first fault on call 300 is written as 255 and decodes to call 256, with later faults moved
    // along.
    const std::size_t gap = call - previous - 1;
    previous = call;
    bytes.push_back(static_cast<unsigned char>(gap > 255 ? 255 : gap));
    bytes.push_back(static_cast<unsigned char>(fault.kind));
    bytes.push_back(static_cast<unsigned char>(fault.error & 0xFF));
    bytes.push_back(static_cast<unsigned char>(fault.error >> 8));
  }
  return bytes;
}

}  // namespace orvane::test
