// Default values of every kind code, and the clearing of variables, against the strict
// simulated host. The expected defaults are written out here, kind by kind, rather than
// taken from the plug-in's own layout table, so that a wrong row there shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/hostapi/byte_io.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/defaults.h"
#include "plugin/hostapi/handles.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"

namespace orvane {
namespace {

using Lines = std::vector<std::string>;
using test::HostIsClean;

// Cases make their own hosts, one per kind, so that handle and text names in the expected
// logs start from h1 and t1 every time; the fixture only routes the calls.
class DefaultsTest : public test::HostCallsRouted {};

// Never 0 and different from its neighbours, so a stray zero or a shifted write shows.
unsigned char Pattern(std::size_t i) { return static_cast<unsigned char>(0x80 + (i * 37) % 127); }

// The record is left uninitialised because the loop sets each of its bytes. The first three become
// 0x80, 0xA5 and 0xCA.
HostVariable PatternedRecord() {
  HostVariable v;
  auto* bytes = reinterpret_cast<unsigned char*>(&v);
  for (std::size_t i = 0; i < sizeof v; ++i) bytes[i] = Pattern(i);
  return v;
}

// The bytes from `from` on that no longer hold the pattern, e.g. "12 13"; empty when none.
std::string ChangedBytes(const HostVariable& v, std::size_t from) {
  // Compares with the pattern, so it finds only writes that change a value. A stray zero is caught
  // at any offset, because the pattern has no zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v);
  std::string changed;
  for (std::size_t i = from; i < sizeof v; ++i) {
    if (bytes[i] != Pattern(i)) changed += (changed.empty() ? "" : " ") + std::to_string(i);
  }
  return changed;
}

// Returns the offsets instead of a yes or no, so a failed comparison with "" prints which bytes
// were wrong.
std::string NonZeroBytes(const unsigned char* at, std::size_t bytes) {
  std::string found;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (at[i] != 0) found += (found.empty() ? "" : " ") + std::to_string(i);
  }
  return found;
}

// A scalar keeps its value in the record itself; an array keeps it in an element block reached
// through the handle in its header.
enum class Shape { Scalar, Array };
// What a scalar default's payload, or an array default's element 0, holds.
enum class Holds { Zeros, Ref, EmptyText, Object, EmptyHandle };

struct Default {
  int kind;
  Shape shape;
  std::size_t bytes;  // scalar: payload bytes written from offset 2; array: element block size
  // For an array this describes element 0, since a default array has size 0 and that still means
  // one element.
  Holds holds;
  Lines log;          // the host calls, in order, on a fresh host
};

// Every kind with a default. All other codes get kind and flag only, with no host call.
const std::vector<Default>& Defaults() {
  // In the array rows, the element's own host calls stand between Lock and Unlock: element 0 is
  // written straight into the locked block. Kinds whose element is plain zeros show nothing in
  // between.
  static const std::vector<Default> table = {
      {1, Shape::Scalar, 8, Holds::Zeros, {}},
      {4, Shape::Scalar, 6, Holds::Zeros, {}},
      {6, Shape::Scalar, 4, Holds::Zeros, {}},
      {9, Shape::Scalar, 4, Holds::Zeros, {}},
      {11, Shape::Scalar, 4, Holds::Zeros, {}},
      {38, Shape::Scalar, 4, Holds::Zeros, {}},
      {10, Shape::Scalar, 4, Holds::Ref, {"NewRef"}},
      {30, Shape::Scalar, 8, Holds::EmptyHandle, {"NewHandle 0"}},
      {33, Shape::Scalar, 16, Holds::EmptyText, {"NewText \"\""}},
      {14, Shape::Array, 8, Holds::Zeros, {"NewHandle 8", "Lock h1", "Unlock h1"}},
      {15, Shape::Array, 2, Holds::Zeros, {"NewHandle 2", "Lock h1", "Unlock h1"}},
      {16, Shape::Array, 4, Holds::Zeros, {"NewHandle 4", "Lock h1", "Unlock h1"}},
      {17, Shape::Array, 6, Holds::Zeros, {"NewHandle 6", "Lock h1", "Unlock h1"}},
      {19, Shape::Array, 4, Holds::Ref, {"NewHandle 4", "Lock h1", "NewRef", "Unlock h1"}},
      {22, Shape::Array, 2, Holds::Zeros, {"NewHandle 2", "Lock h1", "Unlock h1"}},
      {31, Shape::Array, 8, Holds::Zeros, {"NewHandle 8", "Lock h1", "Unlock h1"}},
      {32, Shape::Array, 4, Holds::Zeros, {"NewHandle 4", "Lock h1", "Unlock h1"}},
      {34, Shape::Array, 16, Holds::EmptyText, {"NewHandle 16", "Lock h1", "NewText \"\"", "Unlock h1"}},
      // The default host version takes the empty object from command 1471.
      {39, Shape::Array, 4, Holds::Object,
       {"NewHandle 4", "Lock h1", "Version", "NewHandle 0", "Lock h2", "Run 1471 0", "Unlock h2",
        "DisposeHandle h2", "Unlock h1"}},
  };
  return table;
}

// A null result is meaningful: the code has no default, and only its kind and flag may be written.
const Default* DefaultOf(int kind) {
  for (const Default& d : Defaults()) {
    if (d.kind == kind) return &d;
  }
  return nullptr;
}

// `at` is the record's payload or the start of the element block, so one check serves both shapes.
// Only Zeros uses `bytes`; the other cases read the fixed layout of what they look for.
void ExpectHolds(const sim::SimHost& host, Holds holds, const unsigned char* at, std::size_t bytes) {
  switch (holds) {
    case Holds::Zeros:
      EXPECT_EQ(NonZeroBytes(at, bytes), "") << "these bytes are not 0";
      return;
    case Holds::Ref:
      // The payload starts at offset 2 of the record, so four-byte values in it need not be
      // aligned. They are read through LoadAt and not through a cast pointer.
      EXPECT_TRUE(host.IsLiveRef(LoadAt<std::uint32_t>(at))) << host.NameOfRef(LoadAt<std::uint32_t>(at));
      return;
    case Holds::Object:
      EXPECT_TRUE(host.IsLiveObject(LoadAt<std::uint32_t>(at))) << host.NameOfObject(LoadAt<std::uint32_t>(at));
      return;
    case Holds::EmptyText: {
      HostText text;
      std::memcpy(text.bytes, at, sizeof text.bytes);
      // Comparing against an optional keeps two failures apart from success: a text with other
      // content, and no content at all, which is not equal to an empty string.
      EXPECT_EQ(host.TextContent(text), std::optional<std::u16string>(u""))
          << host.NameOfText(text) << " is not a live empty text";
      return;
    }
    case Holds::EmptyHandle: {
      // Eight bytes: a number in the first four and a handle in the last four. The handle must be
      // live even though its block has 0 bytes.
      EXPECT_EQ(LoadAt<std::uint32_t>(at, 0), 0u) << "the number";
      const auto handle = LoadAt<std::uint32_t>(at, 4);
      EXPECT_TRUE(host.IsLiveHandle(handle)) << host.NameOfHandle(handle);
      EXPECT_EQ(host.HandleSize(handle), 0u);
      EXPECT_EQ(host.LockDepth(handle), 0);
      return;
    }
  }
}

TEST_F(DefaultsTest, EveryKindCodeGetsItsDefaultAndLeavesTheRestOfTheRecordAlone) {
  // All 256 values of the kind byte are tried, so codes without a layout are covered too.
  for (int kind = 0; kind < 256; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const Default* expected = DefaultOf(kind);
    sim::SimHost host;
    HostVariable record = PatternedRecord();
    {
      // The inner scope keeps the watch around the one call under test, away from the allocations
      // made by the log comparisons below.
      test::AllocationWatch heap;
      MakeDefaultValue(static_cast<ValueKind>(kind), record);
      EXPECT_EQ(heap.Leaked(), 0);
    }
    EXPECT_EQ(record.kind, kind);
    EXPECT_EQ(record.flag, 0);

    if (expected == nullptr) {
      // Such a record keeps its old payload bytes, so after this call nothing beyond kind and flag
      // may be taken as zeroed.
      EXPECT_EQ(ChangedBytes(record, 2), "") << "a kind without a default changed these bytes";
      EXPECT_EQ(host.LogLines(), Lines{});
      EXPECT_TRUE(HostIsClean(host));
      continue;
    }
    EXPECT_EQ(host.LogLines(), expected->log);
    if (expected->shape == Shape::Scalar) {
      ExpectHolds(host, expected->holds, record.payload, expected->bytes);
      // The payload starts at offset 2, so for kind 33, with 16 bytes, the untouched part begins
      // at 18.
      EXPECT_EQ(ChangedBytes(record, 2 + expected->bytes), "") << "bytes past the payload changed";
    } else {
      EXPECT_EQ(GetArraySize(&record), 0);
      EXPECT_EQ(GetArrayAux(&record), 0);
      const HostHandle block = GetArrayHandle(&record);
      if (!host.IsLiveHandle(block)) {
        // Recorded and skipped with `continue`, where an ASSERT would end the test and leave the
        // remaining kinds unchecked. The size check below works the same way, and both come before
        // the block's bytes are read.
        ADD_FAILURE() << "arrayHandle " << host.NameOfHandle(block) << " is no live handle";
        continue;
      }
      if (host.HandleSize(block) != expected->bytes) {
        ADD_FAILURE() << "the element block holds " << host.HandleSize(block) << " bytes, not " << expected->bytes;
        continue;
      }
      EXPECT_EQ(host.LockDepth(block), 0);
      ExpectHolds(host, expected->holds, host.HandleData(block), expected->bytes);
      EXPECT_EQ(ChangedBytes(record, kArrayHeaderBytes), "") << "bytes past the array header changed";
    }
    // Checked while the value is still alive, so trouble caused by making it is reported apart
    // from trouble caused by releasing it.
    EXPECT_TRUE(test::HostSawNoProblem(host));
    host.Release(record);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(DefaultsTest, ALockWithoutAddressLeavesElementZeroUnmadeAndGivesUpTheBlock) {
  for (const Default& d : Defaults()) {
    // Scalar defaults have no element block, so a failing lock does not concern them.
    if (d.shape != Shape::Array) continue;
    SCOPED_TRACE("kind " + std::to_string(d.kind));
    sim::SimHost host;
    host.FailCode(kHostHandleOp, kHandleLock);
    HostVariable record = PatternedRecord();
    MakeDefaultValue(static_cast<ValueKind>(d.kind), record);

    // Element 0 would be the new block's garbage, which the array's next owner would
    // release as a text, reference or object; no block is sound, a garbage one is not.
    EXPECT_EQ(host.LogLines(), (Lines{"NewHandle " + std::to_string(d.bytes), "Lock h1", "Unlock h1",
                                      "DisposeHandle h1"}))
        << "no text, reference or object may be made without a place for it";
    // The handle must be zeroed along with the disposal, or the record would name a dead block. A
    // refused growth can keep a smaller size, but a new array has none to fall back on: size 0
    // already claims element 0.
    EXPECT_EQ(GetArrayHandle(&record), 0u);
    EXPECT_EQ(GetArraySize(&record), 0);
    EXPECT_EQ(GetArrayAux(&record), 0);
    EXPECT_EQ(ChangedBytes(record, kArrayHeaderBytes), "");
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(DefaultsTest, AFailedBlockCreationStillLocksAndUnlocksHandleZero) {
  for (const Default& d : Defaults()) {
    if (d.shape != Shape::Array) continue;
    SCOPED_TRACE("kind " + std::to_string(d.kind));
    sim::SimHost host;
    // Only the creation of handles fails. The lock and unlock are still issued, on handle 0, and
    // there is no DisposeHandle because no block came into being.
    host.FailCode(kHostHandleOp, kHandleNew);
    HostVariable record = PatternedRecord();
    MakeDefaultValue(static_cast<ValueKind>(d.kind), record);

    EXPECT_EQ(host.LogLines(), (Lines{"NewHandle " + std::to_string(d.bytes), "Lock h0", "Unlock h0"}));
    EXPECT_EQ(GetArrayHandle(&record), 0u);
    EXPECT_EQ(GetArraySize(&record), 0);
    EXPECT_EQ(GetArrayAux(&record), 0);
    EXPECT_EQ(ChangedBytes(record, kArrayHeaderBytes), "");
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(DefaultsTest, AHostValueThatCouldNotBeMadeIsStoredAsTheZeroTheHostGave) {
  struct Case {
    int kind;
    std::int32_t failedCode;
    // Empty for calls that are failed by their code alone; handle operations share one code, so
    // the case for kind 30 also names which of them fails.
    std::optional<std::uint32_t> failedSubOperation;
    Lines log;
    std::size_t zeroBytes;  // scalar payload or whole element block
  } const cases[] = {
      {10, kHostNewRef, std::nullopt, {"NewRef"}, 4},
      {33, kHostNewText, std::nullopt, {"NewText \"\""}, 16},
      {30, kHostHandleOp, kHandleNew, {"NewHandle 0"}, 8},
      {19, kHostNewRef, std::nullopt, {"NewHandle 4", "Lock h1", "NewRef", "Unlock h1"}, 4},
      {34, kHostNewText, std::nullopt, {"NewHandle 16", "Lock h1", "NewText \"\"", "Unlock h1"}, 16},
      {39, kHostRunCommand, std::nullopt,
       {"NewHandle 4", "Lock h1", "Version", "NewHandle 0", "Lock h2", "Run 1471 0", "Unlock h2",
        "DisposeHandle h2", "Unlock h1"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    sim::SimHost host;
    // With only this one operation failing, the rest of the sequence must still run to its end.
    // For kind 39 that includes unlocking and disposing of the second handle after the command has
    // failed.
    host.FailCode(c.failedCode, c.failedSubOperation);
    HostVariable record = PatternedRecord();
    MakeDefaultValue(static_cast<ValueKind>(c.kind), record);
    // Lifted before Release, which may need the very operation that was made to fail.
    host.ClearFailures();

    EXPECT_EQ(host.LogLines(), c.log);
    const Default* d = DefaultOf(c.kind);
    ASSERT_NE(d, nullptr);
    if (d->shape == Shape::Scalar) {
      EXPECT_EQ(NonZeroBytes(record.payload, c.zeroBytes), "");
      EXPECT_EQ(ChangedBytes(record, 2 + c.zeroBytes), "");
    } else {
      // The array keeps its block here, unlike after a failed lock: element 0 could be written,
      // and a zero element is a defined value that can be released later.
      const HostHandle block = GetArrayHandle(&record);
      ASSERT_TRUE(host.IsLiveHandle(block));
      ASSERT_EQ(host.HandleSize(block), c.zeroBytes);
      // The block starts as garbage, so zeros here were written by the plug-in.
      EXPECT_EQ(NonZeroBytes(host.HandleData(block), c.zeroBytes), "");
    }
    host.Release(record);
    EXPECT_TRUE(HostIsClean(host));
  }
}

// Three ways are covered: command 1471 without an argument, command 1218 with a "{}" text, and no
// command at all. The last two versions are neighbours, 0x1400 and 0x13FF, so the lower limit is
// pinned exactly.
TEST_F(DefaultsTest, AnObjectArrayTakesItsFirstObjectTheWayTheHostVersionAllows) {
  struct Case {
    std::uint32_t version;
    Lines log;
    bool madeObject;
  } const cases[] = {
      {0x1630,
       {"NewHandle 4", "Lock h1", "Version", "NewHandle 0", "Lock h2", "Run 1471 0", "Unlock h2",
        "DisposeHandle h2", "Unlock h1"},
       true},
      {0x1400,
       {"NewHandle 4", "Lock h1", "Version", "NewText \"{}\"", "NewHandle 8", "Lock h2", "Run 1218 2", "Unlock h2",
        "DisposeHandle h2", "DisposeText t1", "Unlock h1"},
       true},
      {0x13FF, {"NewHandle 4", "Lock h1", "Version", "Unlock h1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    sim::SimHost host;
    // Set before the default is made, because the version is asked for during that call, after the
    // element block is locked.
    host.SetVersion(c.version);
    HostVariable record = PatternedRecord();
    MakeDefaultValue(ValueKind::ObjectArray, record);

    EXPECT_EQ(host.LogLines(), c.log);
    const HostHandle block = GetArrayHandle(&record);
    ASSERT_TRUE(host.IsLiveHandle(block));
    ASSERT_EQ(host.HandleSize(block), 4u);
    const auto element0 = LoadAt<std::uint32_t>(host.HandleData(block));
    if (c.madeObject) {
      EXPECT_TRUE(host.IsLiveObject(element0)) << host.NameOfObject(element0);
    } else {
      // A host too old for either command still gets a usable array: the block exists and its
      // element is zero, not garbage.
      EXPECT_EQ(element0, 0u);
    }
    EXPECT_EQ(host.LiveTexts(), 0u) << "the \"{}\" text only served as an argument";
    host.Release(record);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(DefaultsTest, ClearVariableHandsTheVariableToTheHostWhichReleasesItByKind) {
  struct Case {
    const char* name;
    // A function and not a ready value, because each case has its own host and the variable must
    // be made by the host that will release it.
    std::function<HostVariable(sim::SimHost&)> make;
    std::string line;
  } const cases[] = {
      {"Undefined", [](sim::SimHost& h) { return h.MakeUndefined(); }, "Clear 5"},
      {"Integer", [](sim::SimHost& h) { return h.MakeInteger(-7); }, "Clear 9"},
      {"Text", [](sim::SimHost& h) { return h.MakeTextVariable(u"held"); }, "Clear 33"},
      {"Reference", [](sim::SimHost& h) { return h.MakeReference(); }, "Clear 10"},
      {"Object", [](sim::SimHost& h) { return h.MakeObjectVariable(); }, "Clear 38"},
      {"HandleRecord", [](sim::SimHost& h) { return h.MakeHandleRecord(12); }, "Clear 30"},
      {"opaque kind 200", [](sim::SimHost& h) { return h.MakeOpaque(200); }, "Clear 200"},
      {"TextArray", [](sim::SimHost& h) { return h.MakeTextArray({u"", u"a", u"bc"}); }, "Clear 34"},
      {"ReferenceArray", [](sim::SimHost& h) { return h.MakeReferenceArray(2); }, "Clear 19"},
      {"ObjectArray", [](sim::SimHost& h) { return h.MakeObjectArray(1); }, "Clear 39"},
      {"HandleRecordArray", [](sim::SimHost& h) { return h.MakeHandleRecordArray(1, 3); }, "Clear 31"},
      {"Kind16 array", [](sim::SimHost& h) { return h.MakeArray(ValueKind::Kind16, 3); }, "Clear 16"},
      {"ArrayOfArrays",
       [](sim::SimHost& h) {
         // Nested contents are the host's business: a single Clear 13 must take the rows, their
         // blocks and their texts, with no call per row.
         return h.MakeArrayOfArrays({h.MakeTextArray({u"", u"row"}), h.MakeReferenceArray(1)});
       },
       "Clear 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    HostVariable variable = c.make(host);
    // Puts an old error in place, so that the 0 expected below can only come from ClearVariable
    // having recorded its own call's result.
    RestoreLastHostError(0x7777);
    {
      test::AllocationWatch heap;
      ClearVariable(&variable);
      EXPECT_EQ(heap.Leaked(), 0);
    }
    // The log is not cleared after `make`, so this also relies on the host's Make functions adding
    // no lines of their own.
    EXPECT_EQ(host.LogLines(), Lines{c.line});
    EXPECT_EQ(LastHostError(), 0);
    // The host can only have released this variable's contents through its address.
    EXPECT_EQ(variable.kind, static_cast<std::uint8_t>(ValueKind::Undefined));
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(DefaultsTest, ClearVariableReachesARowInsideAnElementBlock) {
  sim::SimHost host;
  HostVariable table = host.MakeArrayOfArrays({host.MakeTextArray({u""}), host.MakeTextArray({u"", u"x", u"y"})});
  const HostHandle block = GetArrayHandle(&table);
  // Locked, as a shrink holds the block whose rows it clears: unlocked, it could move
  // during the very call that is given the row's address.
  ScopedHostLock lock(block);
  // Rows lie one array header apart, so this is the start of row 1. The address holds only as long
  // as the lock does.
  unsigned char* row1 = lock.data() + kArrayHeaderBytes;
  host.ClearLog();
  // The variable passed is a row inside the block, shorter than a HostVariable, so nothing past
  // its header may be touched.
  ClearVariable(row1);

  EXPECT_EQ(host.LogLines(), Lines{"Clear 34"});
  EXPECT_EQ(host.LiveTexts(), 1u) << "only row 1's three texts go";
  // The row must be marked Undefined in place. Otherwise releasing the whole table later would
  // release row 1's block a second time.
  EXPECT_EQ(row1[0], static_cast<std::uint8_t>(ValueKind::Undefined));
  // Unlocked by hand because Release gives the block back while the lock object lives on until the
  // end of the test.
  lock.Unlock();
  host.Release(table);
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(DefaultsTest, AFailedClearLeavesTheHostsErrorOnRecord) {
  sim::SimHost host;
  HostVariable variable = host.MakeTextVariable(u"kept");
  // Armed after the text was made, so call number 1 is the first Clear.
  host.FailNthCall(1, 0x0606);
  ClearVariable(&variable);
  EXPECT_EQ(LastHostError(), 0x0606);
  // A failed clear leaves the variable and its text as they were, which is what allows the second
  // attempt below to succeed.
  EXPECT_EQ(host.LiveTexts(), 1u);

  ClearVariable(&variable);
  // A later success replaces the recorded error with 0, so the error has to be read before the
  // next host call that records one.
  EXPECT_EQ(LastHostError(), 0);
  // The refused call is logged too, and there are just two lines: ClearVariable does not retry by
  // itself.
  EXPECT_EQ(host.LogLines(), (Lines{"Clear 33", "Clear 33"}));
  EXPECT_TRUE(HostIsClean(host));
}

}  // namespace
}  // namespace orvane
