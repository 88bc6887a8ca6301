#pragma once
// Runs the whole command through a plug-in's export under a fresh simulated host, and
// judges what the run left behind: the parameters, the result, the host's findings, host
// values still alive and, where the caller can count it, the plug-in's heap. Plain C++
// without the test framework, so that the tests, the fuzzer and the tool's --check (the
// contract check, host/check/contract_check.h) share one judge.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/harness.h"
#include "host/sim/sim_host.h"

namespace orvane::check {

// What one parameter holds before the command, as the host tool can start it.
enum class ParamStart { Fresh, Undefined, Larger };

// A text array of this many old texts past element 0, so that the command must shrink.
constexpr std::size_t kLargerOldElements = 32;

struct StartSetup {
  const char* name;
  std::array<ParamStart, 4> params;
};

// fresh, undefined, larger and mixed: the host tool's four --params set-ups.
const std::vector<StartSetup>& StartSetups();

// A new host value as `start` says: a text array of one empty text, no value, or a text
// array of kLargerOldElements old texts past element 0.
HostVariable StartValue(sim::SimHost& host, ParamStart start);

// Fills parameters 1 to 4 as `setup` says and gives the result a host text of its own.
void PrepareFrame(sim::SimHost& host, sim::CommandFrame& frame, const StartSetup& setup);

// Byte copies of the four parameters and the result.
struct FrameBytes {
  std::array<HostVariable, 4> params;
  HostText result;
};
FrameBytes CopyFrame(const sim::CommandFrame& frame);

// Why `v` is no sound TextArray, or empty: kind 34, flag 0, arraySize at least 0, and
// either no block with arraySize 0 or a live block that holds every claimed element,
// each element a live text or the zero text.
std::string TextArrayFault(const sim::SimHost& host, const HostVariable& v);

// One line per fault: a parameter that is neither byte-for-byte as before nor a sound
// TextArray, or a result that is neither as before nor a live text.
std::vector<std::string> OutputFaults(const sim::SimHost& host, const sim::CommandFrame& frame,
                                      const FrameBytes& before);

// The four arrays and the result as texts; a zero element reads as "<none>".
struct OutputTexts {
  std::array<std::vector<std::u16string>, 4> arrays;
  std::u16string result;
  bool operator==(const OutputTexts& o) const { return arrays == o.arrays && result == o.result; }
};
OutputTexts ReadOutputs(const sim::SimHost& host, const sim::CommandFrame& frame);

// What one run of the command left behind.
struct CommandRun {
  std::size_t hostCalls = 0;
  std::vector<sim::CallRecord> log;  // the run's calls
  std::vector<std::string> faults;   // outputs, host problems, leaks; empty when sound
  std::size_t leakedHostValues = 0;  // still alive after the host released the outputs
  std::int64_t leakedHeapBlocks = 0;
  std::size_t keptByHost = 0;        // alive only because the host refused their disposal
  std::size_t lostByHost = 0;        // texts a shrink cut off after the host failed its lock
  bool outputsUntouched = false;     // every parameter and the result byte-for-byte as before
  std::array<bool, 4> paramsUntouched{};  // each parameter byte-for-byte as before
  OutputTexts outputs;               // read before the release; only when no fault
  std::uint64_t allocations = 0;     // the plug-in's heap allocations during the command
  bool allocationFailed = false;     // an armed allocation failure fired during the command
};

// How the caller counts the plug-in's live heap blocks: the tests' allocation counter, or
// the tool's count of the shared object's heap pair. A null function is not counted.
struct HeapCounter {
  std::int64_t (*liveBlocks)() = nullptr;
  std::uint64_t (*allocationsMade)() = nullptr;
  // Whether an armed allocation failure fired, and disarming it; null where none can be armed.
  bool (*failureHappened)() = nullptr;
  void (*disarm)() = nullptr;
};

struct RunOptions {
  // The plug-in's heap, counted across the command; null leaves it uncounted.
  const HeapCounter* heap = nullptr;
  std::uint32_t hostVersion = sim::kDefaultVersion;
  // The callback handed over at initialisation; null for the simulated host's own.
  HostCallbackFn callback = nullptr;
  // Arms failures right before the command runs; allocation failures are disarmed as soon
  // as it returns.
  std::function<void(sim::SimHost&)> arm;
  // Changes the start values after PrepareFrame; it releases what it replaces.
  std::function<void(sim::SimHost&, sim::CommandFrame&)> adjust;
  // Looks at the outcome after the command and before the outputs are released.
  std::function<void(const sim::SimHost&, const sim::CommandFrame&)> inspect;
};

// One fresh host, the handshake, the set-up, the command through `entry` (the export of
// a loaded plug-in file), the checks, the release of the outputs host-side and the leak
// count.
CommandRun JudgeCommand(sim::PackexFn entry, const StartSetup& setup, const RunOptions& options = {});

// "NewText \"x\"" of the run's k-th call (1-based), for naming the call a sweep failed.
std::string CallName(const CommandRun& run, std::size_t k);

}  // namespace orvane::check
