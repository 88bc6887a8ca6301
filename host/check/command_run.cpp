/*
 * Runs a plug-in's command once under a fresh simulated host and turns what it left behind into
 * fault lines, none for a sound run. JudgeCommand drives the rest: it fills a frame with start
 * values, keeps a byte copy, runs the command and compares frame and copy before reading the
 * outputs as texts. Checks and reading need the outputs alive, while the leak count means
 * something only after their release, so that order is fixed. Element reads are bounded by the
 * block size the host knows, not by arraySize alone.
 */
#include "host/check/command_run.h"

#include <algorithm>
#include <cstring>

#include "host/load/call_watch.h"

namespace orvane::check {
namespace {

constexpr std::size_t kTextBytes = sizeof(HostText);

bool AllZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  return std::all_of(bytes, bytes + n, [](unsigned char c) { return c == 0; });
}


}  // namespace

HostVariable StartValue(sim::SimHost& host, ParamStart start) {
  switch (start) {
    case ParamStart::Fresh:
      return host.MakeTextArray({u""});
    case ParamStart::Undefined:
      return host.MakeUndefined();
    case ParamStart::Larger: {
      std::vector<std::u16string> old{u""};
      for (std::size_t i = 1; i <= kLargerOldElements; ++i) {
        const std::string number = std::to_string(i);
        old.push_back(u"old text " + std::u16string(number.begin(), number.end()));
      }
      return host.MakeTextArray(old);
    }
  }
  return host.MakeUndefined();
}

const std::vector<StartSetup>& StartSetups() {
  using P = ParamStart;
  // Built once and handed out by reference. The handshake and starts checks take the first entry
  // for the fresh start, so it has to stay first.
  static const std::vector<StartSetup> setups = {
      {"fresh", {P::Fresh, P::Fresh, P::Fresh, P::Fresh}},
      {"undefined", {P::Undefined, P::Undefined, P::Undefined, P::Undefined}},
      {"larger", {P::Larger, P::Larger, P::Larger, P::Larger}},
      {"mixed", {P::Undefined, P::Larger, P::Fresh, P::Undefined}},
  };
  return setups;
}

void PrepareFrame(sim::SimHost& host, sim::CommandFrame& frame, const StartSetup& setup) {
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = StartValue(host, setup.params[n - 1]);
  frame.Result() = host.MakeText(u"previous result");
}

// Copies bytes only: the copy names the same blocks and texts as the frame and owns none of them,
// so it serves for comparison and is not to be released.
FrameBytes CopyFrame(const sim::CommandFrame& frame) {
  FrameBytes bytes;
  for (std::size_t n = 1; n <= 4; ++n) bytes.params[n - 1] = frame.Param(n);
  bytes.result = frame.Result();
  return bytes;
}

std::string TextArrayFault(const sim::SimHost& host, const HostVariable& v) {
  if (v.kind != static_cast<std::uint8_t>(ValueKind::TextArray)) return "kind " + std::to_string(v.kind);
  if (v.flag != 0) return "flag " + std::to_string(v.flag);
  const std::int32_t n = GetArraySize(&v);
  const std::uint32_t handle = GetArrayHandle(&v);
  // A negative count goes out before the unsigned sum below: arraySize -1 would claim (2^64 - 1) +
  // 1 = 0 elements there, and any block would hold that.
  if (n < 0) return "arraySize " + std::to_string(n);
  if (handle == 0) {
    // A default array whose block the host would not make: nothing is claimed past it.
    return n == 0 ? std::string() : "arraySize " + std::to_string(n) + " without a block";
  }
  if (!host.IsLiveHandle(handle)) return "block " + host.NameOfHandle(handle) + " is not a live handle";
  if (host.LockDepth(handle) != 0) return "block " + host.NameOfHandle(handle) + " left locked";
  // In 64 bits: whatever arraySize the plug-in wrote, the bytes it claims cannot wrap
  // round to a size the block holds.
  const std::uint64_t claimed = (static_cast<std::uint64_t>(n) + 1) * kTextBytes;
  // A block larger than the claim passes here. BlockSizeFaults asks for the exact size, in runs
  // where no call is made to fail.
  if (host.HandleSize(handle) < claimed) {
    return "arraySize " + std::to_string(n) + " claims " + std::to_string(claimed) + " bytes, block holds " +
           std::to_string(host.HandleSize(handle));
  }
  const unsigned char* data = host.HandleData(handle);
  // arraySize counts the elements past element 0, so n itself is still an index: arraySize 2 means
  // elements 0, 1 and 2.
  for (std::int32_t i = 0; i <= n; ++i) {
    HostText t;
    std::memcpy(t.bytes, data + static_cast<std::size_t>(i) * kTextBytes, kTextBytes);
    if (!AllZero(t.bytes, kTextBytes) && !host.IsLiveText(t)) {
      return "element " + std::to_string(i) + " is " + host.NameOfText(t) + ", not a live text";
    }
  }
  return std::string();
}

std::vector<std::string> OutputFaults(const sim::SimHost& host, const sim::CommandFrame& frame,
                                      const FrameBytes& before) {
  std::vector<std::string> faults;
  for (std::size_t n = 1; n <= 4; ++n) {
    const HostVariable& now = frame.Param(n);
    const HostVariable& was = before.params[n - 1];
    const std::string p = "parameter " + std::to_string(n) + ": ";
    if (std::memcmp(&now, &was, sizeof now) == 0) {
      // The same header can still front a block the plug-in resized or wrote through.
      if (now.kind != static_cast<std::uint8_t>(ValueKind::TextArray)) continue;
      const std::string fault = TextArrayFault(host, now);
      if (!fault.empty()) faults.push_back(p + fault);
      continue;
    }
    // The payload starts after the 2 bytes of kind and flag, hence the 2 taken off an offset
    // counted from the variable's start. A write found here does not end the parameter's checks;
    // the array itself is judged as well.
    if (std::memcmp(now.payload + kArrayHeaderBytes - 2, was.payload + kArrayHeaderBytes - 2,
                    sizeof now.payload - (kArrayHeaderBytes - 2)) != 0) {
      faults.push_back(p + "bytes past the array header were written");
    }
    const std::string fault = TextArrayFault(host, now);
    if (!fault.empty()) faults.push_back(p + fault);
  }
  if (std::memcmp(&frame.Result(), &before.result, sizeof before.result) != 0 && !host.IsLiveText(frame.Result())) {
    faults.push_back("result " + host.NameOfText(frame.Result()) + " is not a live text");
  }
  return faults;
}

OutputTexts ReadOutputs(const sim::SimHost& host, const sim::CommandFrame& frame) {
  OutputTexts out;
  for (std::size_t n = 1; n <= 4; ++n) {
    const HostVariable& v = frame.Param(n);
    std::vector<std::u16string>& texts = out.arrays[n - 1];
    const std::uint32_t handle = GetArrayHandle(&v);
    const unsigned char* data = host.HandleData(handle);
    // A TextArray the host has no data for lands here too and reads as the one text "<kind 34>",
    // which ListingFaults then reports as a wrong element 0.
    if (v.kind != static_cast<std::uint8_t>(ValueKind::TextArray) || data == nullptr) {
      const std::string kind = "<kind " + std::to_string(v.kind) + ">";
      texts.push_back(std::u16string(kind.begin(), kind.end()));
      continue;
    }
    // No further than the block holds, whatever arraySize says.
    const std::int64_t held = static_cast<std::int64_t>(host.HandleSize(handle) / kTextBytes);
    // Widened first, so that the largest arraySize plus 1 does not overflow. With arraySize 4 and
    // a block of 3 elements, 3 are read.
    const std::int64_t claimed = static_cast<std::int64_t>(GetArraySize(&v)) + 1;
    for (std::int64_t i = 0; i < claimed && i < held; ++i) {
      HostText t;
      std::memcpy(t.bytes, data + static_cast<std::size_t>(i) * kTextBytes, kTextBytes);
      texts.push_back(host.TextContent(t).value_or(u"<none>"));
    }
  }
  out.result = host.TextContent(frame.Result()).value_or(u"<none>");
  return out;
}

CommandRun JudgeCommand(sim::PackexFn entry, const StartSetup& setup, const RunOptions& options) {
  CommandRun run;
  // Names the start in any report of a crash or a hang of the plug-in's calls below.
  const sim::StartLabel label(setup.name);
  sim::SimHost host;
  host.SetVersion(options.hostVersion);
  sim::Harness harness(host, entry);
  const sim::InitOutcome init = harness.Initialise(-1, options.callback);
  if (!init.ok) {
    run.faults.push_back("handshake: " + init.message);
    return run;
  }
  sim::CommandFrame frame;
  PrepareFrame(host, frame, setup);
  if (options.adjust) options.adjust(host, frame);
  // Taken after adjust, so that the values it put in count as the start and not as writes of the
  // plug-in.
  const FrameBytes before = CopyFrame(frame);
  if (options.arm) options.arm(host);

  const HeapCounter none;
  const HeapCounter& heap = options.heap != nullptr ? *options.heap : none;
  const std::int64_t liveBefore = heap.liveBlocks != nullptr ? heap.liveBlocks() : 0;
  const std::uint64_t allocationsBefore = heap.allocationsMade != nullptr ? heap.allocationsMade() : 0;
  const sim::RunOutcome outcome = harness.Run(frame);
  // The counts are taken and a failure disarmed before the log and the fault lines are built: the
  // judge's own allocations must neither be counted nor fail.
  if (heap.allocationsMade != nullptr) run.allocations = heap.allocationsMade() - allocationsBefore;
  if (heap.failureHappened != nullptr) run.allocationFailed = heap.failureHappened();
  if (heap.disarm != nullptr) heap.disarm();
  if (heap.liveBlocks != nullptr) run.leakedHeapBlocks = heap.liveBlocks() - liveBefore;
  host.ClearFailures();
  run.hostCalls = outcome.hostCalls;
  // Cut to the command's own entries, so that log[k - 1] is its k-th call; CallName and the
  // host-fault sweep index it that way.
  run.log.assign(host.Log().begin() + static_cast<std::ptrdiff_t>(outcome.firstLogEntry), host.Log().end());

  run.faults = OutputFaults(host, frame, before);
  const FrameBytes after = CopyFrame(frame);
  run.outputsUntouched = std::memcmp(&after, &before, sizeof after) == 0;
  for (std::size_t n = 0; n < 4; ++n) {
    run.paramsUntouched[n] = std::memcmp(&after.params[n], &before.params[n], sizeof after.params[n]) == 0;
  }
  // Only faults in the outputs hold back the reading. Host problems and leaks are added further
  // down, so outputs can be filled in a run that ends with faults.
  if (run.faults.empty()) run.outputs = ReadOutputs(host, frame);
  if (options.inspect) options.inspect(host, frame);

  harness.Release(frame);
  for (const std::string& p : host.Problems()) run.faults.push_back("host: " + p);
  // Both are taken out before the leak report, so that values alive through the host's own refusal
  // or failed lock are not held against the plug-in.
  run.keptByHost = host.ReleaseKeptAfterRefusedDisposal();
  run.lostByHost = host.ReleaseLostInFailedShrinks();
  for (const std::string& l : host.LeakReport()) run.faults.push_back("leak: " + l);
  run.leakedHostValues = host.LeakReport().size();
  // A negative count is a fault as well: -1 means one block fewer alive than before the command.
  if (run.leakedHeapBlocks != 0) {
    run.faults.push_back("the plug-in's heap holds " + std::to_string(run.leakedHeapBlocks) + " more blocks");
  }
  return run;
}

// A k outside the log falls back to its number: with 3 entries, k = 4 gives "call 4". Testing k >=
// 1 first keeps k - 1 from wrapping at 0.
std::string CallName(const CommandRun& run, std::size_t k) {
  return k >= 1 && k <= run.log.size() ? run.log[k - 1].text : "call " + std::to_string(k);
}

}  // namespace orvane::check
