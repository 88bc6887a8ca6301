// Values from the host that the plug-in must survive: parameters of every kind code,
// array headers that lie, blocks that cannot be locked or resized, outputs of 0 that
// come with no error, and every host version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/hostapi/array_resize.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/defaults.h"
#include "plugin/hostapi/texts_objects.h"
#include "host/sim/sim_host.h"
#include "tests/support/command_sweep.h"
#include "tests/support/host_expect.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::SimHost;
using test::CommandRun;
using test::RunOptions;
using test::StartSetup;
using test::SweepTally;

const StartSetup& StartNamed(const char* name) {
  for (const StartSetup& s : test::StartSetups()) {
    if (std::string(s.name) == name) return s;
  }
  throw std::invalid_argument(name);
}

// A value of `kind` as the host would hand it over: host values where the kind holds
// them, the host's opaque bytes everywhere else.
HostVariable ValueOfKind(SimHost& host, std::uint8_t kind) {
  switch (kind) {
    case 5: return host.MakeUndefined();
    case 10: return host.MakeReference();
    case 30: return host.MakeHandleRecord(4);
    case 33: return host.MakeTextVariable(u"kept");
    case 34: return host.MakeTextArray({u"", u"old"});
    case 38: return host.MakeObjectVariable();
    case 13: return host.MakeArrayOfArrays({host.MakeTextArray({u"row"})});
    case 19: return host.MakeReferenceArray(2);
    case 31: return host.MakeHandleRecordArray(2, 4);
    case 39: return host.MakeObjectArray(2);
    case 14: case 15: case 16: case 17: case 20: case 22: case 32:
      return host.MakeArray(static_cast<ValueKind>(kind), 2);
    default: return host.MakeOpaque(kind);
  }
}

std::vector<unsigned char> BlockBytes(const SimHost& host, const HostVariable& v) {
  const std::uint32_t handle = GetArrayHandle(&v);
  const unsigned char* data = host.HandleData(handle);
  if (data == nullptr) return {};
  return std::vector<unsigned char>(data, data + host.HandleSize(handle));
}

bool IsArrayKind(std::uint8_t kind) {
  return LayoutOf(static_cast<ValueKind>(kind)).resizable;
}

// The cases that go through the export, on each build of the plug-in.
class BadHostValues : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override { entry = test::LoadedPlugin(GetParam()).Entry(); }
  // A sweep's line name with the file added: "<sweep> [<what>, <file>]".
  std::string SweepName(const std::string& sweep, const std::string& what) const {
    return sweep + " [" + what + ", " + GetParam().name + "]";
  }
  CommandRun RunCommand(const StartSetup& setup, const RunOptions& options = {}) const {
    return test::RunCommand(entry, setup, options);
  }
  sim::PackexFn entry = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, BadHostValues, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

TEST_P(BadHostValues, EveryKindButUndefinedAndTextArrayKeepsEveryByteAndCostsNoHostCall) {
  // With all four parameters of one kind nothing is written but the result; with the
  // kind in one parameter among three fresh arrays, that parameter costs no call.
  const CommandRun reference = RunCommand(StartNamed("fresh"));
  ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
  const std::size_t callsPerFreshParam = (reference.hostCalls - 1) / 4;

  for (const bool allFour : {true, false}) {
    SweepTally tally(SweepName("kind sweep", allFour ? "all four parameters" : "one parameter, turn about"));
    for (int code = 0; code <= 255; ++code) {
      const auto kind = static_cast<std::uint8_t>(code);
      const std::size_t position = static_cast<std::size_t>(code % 4) + 1;
      const bool changes = kind == 5 || kind == 34;
      std::vector<std::vector<unsigned char>> blocksBefore(5), blocksAfter(5);
      RunOptions options;
      options.adjust = [&](SimHost& host, CommandFrame& frame) {
        for (std::size_t n = 1; n <= 4; ++n) {
          if (!allFour && n != position) continue;
          host.Release(frame.Param(n));
          frame.Param(n) = ValueOfKind(host, kind);
          blocksBefore[n] = BlockBytes(host, frame.Param(n));
        }
      };
      options.inspect = [&](const SimHost& host, const CommandFrame& frame) {
        for (std::size_t n = 1; n <= 4; ++n) blocksAfter[n] = BlockBytes(host, frame.Param(n));
      };
      CommandRun run = RunCommand(StartNamed("fresh"), options);
      for (std::size_t n = 1; n <= 4; ++n) {
        if ((!allFour && n != position) || changes) continue;
        if (!run.paramsUntouched[n - 1]) run.faults.push_back("parameter " + std::to_string(n) + " changed");
        if (IsArrayKind(kind) && blocksAfter[n] != blocksBefore[n]) {
          run.faults.push_back("the block of parameter " + std::to_string(n) + " changed");
        }
      }
      if (!changes) {
        const std::size_t expected = allFour ? 1 : reference.hostCalls - callsPerFreshParam;
        if (run.hostCalls != expected) {
          run.faults.push_back(std::to_string(run.hostCalls) + " host calls, not " + std::to_string(expected));
        }
      } else if (run.outputsUntouched) {
        run.faults.push_back("nothing was written");
      }
      tally.Count(run, "kind " + std::to_string(code) + (allFour ? "" : " in parameter " + std::to_string(position)));
    }
    tally.Report();
    EXPECT_EQ(tally.tried, 256u);
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

TEST_P(BadHostValues, ANegativeArraySizeGrowsFromNothingAndNeverWritesBeforeTheBlock) {
  const CommandRun reference = RunCommand(StartNamed("fresh"));
  ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
  for (const std::int32_t size : {-1, -2, -7, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(size);
    RunOptions options;
    options.adjust = [size](SimHost& host, CommandFrame& frame) {
      host.Release(frame.Param(2));
      // A zeroed block, so that the one element the block holds is no host value.
      frame.Param(2) = host.MakeArray(ValueKind::TextArray, 0);
      SetArraySize(&frame.Param(2), size);
    };
    const CommandRun run = RunCommand(StartNamed("fresh"), options);
    ASSERT_TRUE(run.faults.empty()) << run.faults.front();
    EXPECT_EQ(run.outputs, reference.outputs);
  }
}

TEST_P(BadHostValues, AnArrayWithoutABlockKeepsItsHeaderAndCostsNoHostCall) {
  const CommandRun reference = RunCommand(StartNamed("fresh"));
  ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
  const std::size_t callsPerFreshParam = (reference.hostCalls - 1) / 4;
  struct Case {
    std::int32_t size;
    std::uint8_t flag;
    std::uint16_t aux;
  } const cases[] = {{0, 0, 0}, {3, 0, 0}, {-1, 0, 0}, {0, 9, 0}, {5, 0, 0x1234}};
  for (const Case& c : cases) {
    SCOPED_TRACE("arraySize " + std::to_string(c.size) + ", flag " + std::to_string(c.flag));
    HostVariable before{};
    HostVariable after{};
    RunOptions options;
    options.adjust = [&](SimHost& host, CommandFrame& frame) {
      host.Release(frame.Param(3));
      HostVariable& v = frame.Param(3);
      std::memset(&v, sim::kOpaqueByte, sizeof v);
      v.kind = static_cast<std::uint8_t>(ValueKind::TextArray);
      v.flag = c.flag;
      SetArraySize(&v, c.size);
      SetArrayHandle(&v, 0);
      SetArrayAux(&v, c.aux);
      before = v;
    };
    options.inspect = [&](const SimHost&, const CommandFrame& frame) { after = frame.Param(3); };
    const CommandRun run = RunCommand(StartNamed("fresh"), options);
    EXPECT_EQ(run.hostCalls, reference.hostCalls - callsPerFreshParam);
    before.flag = 0;  // the header goes back with flag 0
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    // Only the other three parameters are sound text arrays with blocks.
    for (const std::string& fault : run.faults) {
      EXPECT_NE(fault.rfind("parameter 3: arraySize", 0), std::string::npos) << fault;
    }
  }
}

TEST_P(BadHostValues, OutputsOfZeroThatComeWithoutAnErrorAreSurvived) {
  struct Silent {
    const char* name;
    std::int32_t code;
    std::optional<std::uint32_t> sub;
  } const silents[] = {
      {"NewHostHandle", kHostHandleOp, kHandleNew},  {"LockHostHandle", kHostHandleOp, kHandleLock},
      {"NewHostText", kHostNewText, std::nullopt},   {"SetTextResult", kHostSetTextResult, std::nullopt},
      {"ClearVariable", kHostClearVariable, std::nullopt}, {"DisposeHostText", kHostDisposeText, std::nullopt},
  };
  for (const StartSetup& setup : test::StartSetups()) {
    SweepTally tally(SweepName("silent failure sweep", setup.name));
    for (const Silent& s : silents) {
      RunOptions options;
      options.arm = [&s](SimHost& host) { host.FailCode(s.code, s.sub, 0); };
      tally.Count(RunCommand(setup, options), std::string(s.name) + " failing with error 0");
    }
    tally.Report();
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

TEST_P(BadHostValues, BlocksThatCannotBeLockedOrResizedLeaveSoundArrays) {
  const CommandRun fresh = RunCommand(StartNamed("fresh"));
  ASSERT_TRUE(fresh.faults.empty()) << fresh.faults.front();
  const std::vector<std::u16string> emptyList{u""};
  const auto arm = [](std::uint32_t sub) {
    return [sub](SimHost& host) { host.FailCode(kHostHandleOp, sub); };
  };
  const auto oldTexts = [] {
    std::vector<std::u16string> old;
    for (std::size_t i = 1; i <= test::kLargerOldElements; ++i) {
      const std::string number = std::to_string(i);
      old.push_back(u"old text " + std::u16string(number.begin(), number.end()));
    }
    return old;
  }();
  const std::size_t entries = fresh.outputs.arrays[0].size();

  {
    SCOPED_TRACE("undefined parameters, no lock gives an address");
    std::vector<HostVariable> params;
    RunOptions options;
    options.arm = arm(kHandleLock);
    options.inspect = [&](const SimHost&, const CommandFrame& frame) {
      for (std::size_t n = 1; n <= 4; ++n) params.push_back(frame.Param(n));
    };
    const CommandRun run = RunCommand(StartNamed("undefined"), options);
    EXPECT_TRUE(run.faults.empty()) << run.faults.front();
    for (const HostVariable& p : params) {
      EXPECT_EQ(p.kind, static_cast<std::uint8_t>(ValueKind::TextArray));
      EXPECT_EQ(GetArrayHandle(&p), 0u) << "a block whose element 0 could not be written is given up";
      EXPECT_EQ(GetArraySize(&p), 0);
    }
    EXPECT_EQ(run.outputs.result, fresh.outputs.result);
  }
  {
    SCOPED_TRACE("larger arrays, no lock gives an address");
    RunOptions options;
    options.arm = arm(kHandleLock);
    const CommandRun run = RunCommand(StartNamed("larger"), options);
    ASSERT_TRUE(run.faults.empty()) << run.faults.front();
    // The old elements past the list could not be released, yet the arrays still hold
    // exactly the adapters: the texts cut off are the failing host's to lose.
    EXPECT_EQ(run.outputs, fresh.outputs);
    EXPECT_EQ(run.lostByHost, 4 * (oldTexts.size() - (entries - 1)));
  }
  {
    SCOPED_TRACE("fresh arrays, every resize refused");
    RunOptions options;
    options.arm = arm(kHandleResize);
    const CommandRun run = RunCommand(StartNamed("fresh"), options);
    ASSERT_TRUE(run.faults.empty()) << run.faults.front();
    for (std::size_t p = 0; p < 4; ++p) EXPECT_EQ(run.outputs.arrays[p], emptyList) << "parameter " << p + 1;
    EXPECT_EQ(run.outputs.result, fresh.outputs.result);
  }
  {
    SCOPED_TRACE("larger arrays, every resize refused");
    RunOptions options;
    options.arm = arm(kHandleResize);
    const CommandRun run = RunCommand(StartNamed("larger"), options);
    ASSERT_TRUE(run.faults.empty()) << run.faults.front();
    // A refused shrink still takes the new size: the removed elements are released.
    EXPECT_EQ(run.outputs, fresh.outputs);
  }
}

class RoutedHost : public test::HostCallsRouted {
 protected:
  SimHost host;
};

TEST_F(RoutedHost, AShrinkThatCannotReachItsRemovedElementsStillTakesTheNewSize) {
  // What each removed element held, as a variable the host can release: the plug-in
  // could not reach it, so it stays the host's.
  const auto asScalar = [](std::uint8_t kind, const unsigned char* element, std::size_t bytes) {
    HostVariable v{};
    v.kind = kind;
    std::memcpy(v.payload, element, bytes);
    return v;
  };
  struct Case {
    const char* name;
    std::function<HostVariable(SimHost&)> make;
    std::size_t elementBytes;
    std::function<HostVariable(const unsigned char*)> removed;  // null: a text, lost by the host
  } const cases[] = {
      {"TextArray", [](SimHost& h) { return h.MakeTextArray({u"a", u"b", u"c", u"d"}); }, 16, nullptr},
      {"ReferenceArray", [](SimHost& h) { return h.MakeReferenceArray(3); }, 4,
       [&](const unsigned char* e) { return asScalar(10, e, 4); }},
      {"ObjectArray", [](SimHost& h) { return h.MakeObjectArray(3); }, 4,
       [&](const unsigned char* e) { return asScalar(38, e, 4); }},
      {"HandleRecordArray", [](SimHost& h) { return h.MakeHandleRecordArray(3, 4); }, 8,
       [&](const unsigned char* e) { return asScalar(30, e, 8); }},
      {"ArrayOfArrays",
       [](SimHost& h) {
         return h.MakeArrayOfArrays(
             {h.MakeTextArray({u"0"}), h.MakeTextArray({u"1"}), h.MakeTextArray({u"2"}), h.MakeTextArray({u"3"})});
       },
       12,
       [](const unsigned char* e) {
         HostVariable row{};
         std::memcpy(&row, e, 12);
         return row;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostVariable v = c.make(host);
    const std::vector<unsigned char> before = BlockBytes(host, v);
    host.ClearLog();
    host.FailCode(kHostHandleOp, kHandleLock);
    ResizeArray(&v, 1);
    host.ClearFailures();
    const std::string h = host.NameOfHandle(GetArrayHandle(&v));
    EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"Lock " + h, "Unlock " + h,
                                                         "Resize " + h + " " + std::to_string(2 * c.elementBytes)}));
    EXPECT_EQ(GetArraySize(&v), 1);
    EXPECT_EQ(BlockBytes(host, v), std::vector<unsigned char>(before.begin(), before.begin() + 2 * c.elementBytes))
        << "the elements kept are untouched";
    host.Release(v);
    if (c.removed == nullptr) {
      EXPECT_EQ(host.ReleaseLostInFailedShrinks(), 2u);
    } else {
      for (std::size_t i = 2; i <= 3; ++i) {
        HostVariable removed = c.removed(before.data() + i * c.elementBytes);
        host.Release(removed);
      }
    }
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

// A header that claims the most elements 32 bits can count. The elements a shrink would
// release lie past any block whose size fits the host's 32 bits, so none is reached: the
// count must neither overflow nor wrap an element's address round to the block's start.
// Nor is any element past the top of the address space reached, however near the block
// lies to it.
TEST_F(RoutedHost, AShrinkFromTheLargestSizeReleasesNothingPastAThirtyTwoBitBlockOrTheAddressSpace) {
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    std::function<HostVariable(SimHost&)> make;  // a sound array of arraySize 0
  } const cases[] = {
      {"TextArray", [](SimHost& h) { return h.MakeTextArray({u"0"}); }},
      {"ReferenceArray", [](SimHost& h) { return h.MakeReferenceArray(0); }},
      {"ObjectArray", [](SimHost& h) { return h.MakeObjectArray(0); }},
      {"HandleRecordArray", [](SimHost& h) { return h.MakeHandleRecordArray(0, 4); }},
      {"ArrayOfArrays", [](SimHost& h) { return h.MakeArrayOfArrays({h.MakeTextArray({u"row"})}); }},
  };
  for (const Case& c : cases) {
    for (const std::int32_t newSize : {kLargest - 1, kLargest - 1000}) {
      SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(newSize));
      HostVariable v = c.make(host);
      const std::vector<unsigned char> before = BlockBytes(host, v);
      SetArraySize(&v, kLargest);
      host.ClearLog();
      ResizeArray(&v, newSize);
      const std::string h = host.NameOfHandle(GetArrayHandle(&v));
      // No resize either: the new size's bytes do not fit 32 bits.
      EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"Lock " + h, "Unlock " + h}));
      EXPECT_EQ(GetArraySize(&v), newSize) << "a shrink takes the new size";
      EXPECT_EQ(BlockBytes(host, v), before);
      SetArraySize(&v, 0);
      host.Release(v);
      EXPECT_TRUE(test::HostIsClean(host));
    }
  }
  // The elements a shrink would release begin where the block's own elements reach the top
  // of the address space: the first crosses it, the next wraps round to near address 0.
  // Their offsets fit 32 bits whatever the block's address, so only a bound by address
  // keeps the release from them. The block must stay where it was measured, and the resize
  // to billions of bytes is refused rather than tried.
  host.SetCompacting(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", its elements past the top of the address space");
    HostVariable v = c.make(host);
    const std::uint32_t handle = GetArrayHandle(&v);
    const std::vector<unsigned char> before = BlockBytes(host, v);
    const std::uint64_t elementBytes = LayoutOf(KindOf(&v)).elementSize;
    const std::uint64_t base = reinterpret_cast<std::uintptr_t>(host.HandleData(handle));
    const std::uint64_t firstPastTheTop = ((std::uint64_t{1} << 32) - base) / elementBytes;
    ASSERT_LT(firstPastTheTop + 1, static_cast<std::uint64_t>(kLargest));
    SetArraySize(&v, static_cast<std::int32_t>(firstPastTheTop + 1));
    host.ClearLog();
    host.FailCode(kHostHandleOp, kHandleResize);
    ResizeArray(&v, static_cast<std::int32_t>(firstPastTheTop - 1));
    host.ClearFailures();
    const std::string h = host.NameOfHandle(handle);
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Lock " + h);
    EXPECT_EQ(lines[1], "Unlock " + h) << "nothing released";
    EXPECT_EQ(lines[2].rfind("Resize " + h + " ", 0), 0u);
    EXPECT_EQ(GetArraySize(&v), static_cast<std::int32_t>(firstPastTheTop - 1)) << "a shrink takes the new size";
    EXPECT_EQ(BlockBytes(host, v), before);
    SetArraySize(&v, 0);
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_P(BadHostValues, TheHostVersionChangesNothingInTheCommand) {
  // The command's arrays are text arrays, whose defaults need no object, so it never
  // asks for the version; whatever the host would answer, the run is the same.
  const CommandRun reference = RunCommand(StartNamed("mixed"));
  ASSERT_TRUE(reference.faults.empty()) << reference.faults.front();
  for (const std::uint32_t version : {0u, 0x13FFu, 0x1400u, 0x162Fu, 0x1630u, 0xFFFFu, 0xABCD1400u}) {
    SCOPED_TRACE(version);
    RunOptions options;
    options.hostVersion = version;
    const CommandRun run = RunCommand(StartNamed("mixed"), options);
    ASSERT_TRUE(run.faults.empty()) << run.faults.front();
    EXPECT_EQ(run.outputs, reference.outputs);
    ASSERT_EQ(run.log.size(), reference.log.size());
    for (std::size_t i = 0; i < run.log.size(); ++i) EXPECT_EQ(run.log[i].text, reference.log[i].text) << i;
  }
}

TEST_F(RoutedHost, AnOlderHostsObjectCommandGivenTheZeroTextOfAFailedCreationIsTurnedDown) {
  // The plug-in passes the failed "{}" on untested, as every output; the host refuses
  // the command, no object is made and the zero text's disposal is harmless.
  host.SetVersion(0x1400);
  host.FailCode(kHostNewText);
  EXPECT_EQ(NewEmptyObject(), 0u);
  host.ClearFailures();
  const std::vector<std::string> lines = host.LogLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "Run 1218 2");
  EXPECT_EQ(host.Log()[4].error, sim::kRefusedError);
  EXPECT_EQ(lines[7], "DisposeText t0");
  EXPECT_TRUE(test::HostIsClean(host));
}

// The one place the version matters: element 0 of a default ObjectArray. At version 0
// and at each threshold, each host call failing in turn.
class ObjectDefaultSweep : public test::HostCallsRouted {};

TEST_F(ObjectDefaultSweep, EveryVersionSurvivesEachHostCallFailingInTurn) {
  struct Outcome {
    std::size_t calls = 0;
    std::vector<std::string> faults;
    std::size_t leaked = 0;
    std::size_t kept = 0;
  };
  const auto makeDefault = [](std::uint32_t version, std::size_t failCall) {
    Outcome out;
    SimHost host;
    host.SetVersion(version);
    if (failCall != 0) host.FailNthCall(failCall);
    HostVariable record{};
    MakeDefaultValue(ValueKind::ObjectArray, record);
    host.ClearFailures();
    out.calls = host.CallCount();
    const std::uint32_t handle = GetArrayHandle(&record);
    if (record.kind != static_cast<std::uint8_t>(ValueKind::ObjectArray) || GetArraySize(&record) != 0) {
      out.faults.push_back("not an ObjectArray of arraySize 0");
    }
    if (handle != 0) {
      if (!host.IsLiveHandle(handle) || host.HandleSize(handle) < 4) out.faults.push_back("no sound block");
      const std::uint32_t object = host.IsLiveHandle(handle) ? LoadAt<std::uint32_t>(host.HandleData(handle)) : 0;
      if (object != 0 && !host.IsLiveObject(object)) out.faults.push_back("element 0 is no live object");
    }
    host.Release(record);
    for (const std::string& p : host.Problems()) out.faults.push_back("host: " + p);
    out.kept = host.ReleaseKeptAfterRefusedDisposal();
    out.leaked = host.LeakReport().size();
    for (const std::string& l : host.LeakReport()) out.faults.push_back("leak: " + l);
    return out;
  };
  for (const std::uint32_t version : {0u, 0x13FFu, 0x1400u, 0x162Fu, 0x1630u, 0xFFFFu}) {
    const Outcome baseline = makeDefault(version, 0);
    ASSERT_TRUE(baseline.faults.empty()) << baseline.faults.front();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(version));
    SweepTally tally(std::string("object default sweep [version ") + hex + "]");
    for (std::size_t k = 1; k <= baseline.calls; ++k) {
      const Outcome out = makeDefault(version, k);
      CommandRun asRun;
      asRun.faults = out.faults;
      asRun.leakedHostValues = out.leaked;
      asRun.keptByHost = out.kept;
      tally.Count(asRun, "call " + std::to_string(k) + " failing");
    }
    tally.Report();
    EXPECT_TRUE(tally.Clean()) << tally.Faults();
  }
}

}  // namespace
}  // namespace orvane
