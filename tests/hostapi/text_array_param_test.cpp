// Writing lists into text-array parameters, against the strict host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/text_array_param.h"
#include "host/sim/harness.h"
#include "host/sim/sim_host.h"
#include "tests/support/host_expect.h"
#include "tests/support/text_lists.h"

namespace orvane {
namespace {

using sim::CommandFrame;
using sim::SimHost;
using List = std::vector<std::u16string>;
using test::TextListOf;

constexpr unsigned char kTailPattern = 0x4D;

class TextArrayParamTest : public test::HostCallsRouted {
 protected:

  // Parameter 1 of the frame holds `v`, with bytes 12 on patterned: they are the host's.
  void Place(const HostVariable& v) {
    HostVariable& p = frame.Param(1);
    p = v;
    std::memset(p.payload + 10, kTailPattern, sizeof p.payload - 10);
  }
  void ExpectTailUntouched() {
    const HostVariable& p = frame.Param(1);
    for (std::size_t i = 10; i < sizeof p.payload; ++i) ASSERT_EQ(p.payload[i], kTailPattern) << "byte " << i + 2;
  }
  std::string Text(const HostVariable& v, int i) {
    HostText t;
    std::memcpy(&t, host.HandleData(GetArrayHandle(&v)) + 16 * i, 16);
    return host.NameOfText(t);
  }
  void Finish() {
    host.Release(frame.Param(1));
    EXPECT_TRUE(test::HostIsClean(host));
  }

  SimHost host;
  CommandFrame frame{1};
};

TEST_F(TextArrayParamTest, ListsOfEveryLengthLandAtTheirIndexes) {
  struct Case {
    const char* name;
    List before;
    List list;
    List after;
  } const cases[] = {
      {"an empty list keeps element 0 and size 0", {u"kept"}, {}, {u"kept"}},
      {"one entry replaces element 0", {u"old"}, {u"new"}, {u"new"}},
      {"three entries shrink an array of 5", {u"0", u"1", u"2", u"3", u"4", u"5"}, {u"", u"a", u"b"}, {u"", u"a", u"b"}},
      {"three entries grow a fresh array", {u""}, {u"", u"x", u"y"}, {u"", u"x", u"y"}},
      {"non-ASCII texts pass unchanged", {u""}, {u"", u"Caf\u00e9 \U0001F600"}, {u"", u"Caf\u00e9 \U0001F600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostVariable v = host.MakeTextArray(c.before);
    v.flag = 9;
    SetArrayAux(&v, 0x1234);
    Place(v);
    SetTextArrayParam(TextListOf(c.list), frame.ParamsAddress(), 1);
    const HostVariable& p = frame.Param(1);
    EXPECT_EQ(p.kind, 34);
    EXPECT_EQ(p.flag, 0);
    EXPECT_EQ(GetArrayAux(&p), 0x1234) << "carried unchanged";
    EXPECT_EQ(GetArraySize(&p), static_cast<std::int32_t>(c.after.size()) - 1);
    EXPECT_EQ(host.ReadTextArray(p), c.after);
    EXPECT_EQ(host.LiveTexts(), c.after.size()) << "every replaced or removed text is disposed";
    ExpectTailUntouched();
    Finish();
  }
}

TEST_F(TextArrayParamTest, ThreeEntriesIntoAnArrayOfFiveDisposeBeforeTheyStore) {
  HostVariable v = host.MakeTextArray({u"0", u"1", u"2", u"3", u"4", u"5"});
  const std::string h = host.NameOfHandle(GetArrayHandle(&v));
  std::vector<std::string> old;
  for (int i = 0; i <= 5; ++i) old.push_back(Text(v, i));
  Place(v);
  host.ClearLog();
  SetTextArrayParam(TextListOf(List{u"", u"a", u"b"}), frame.ParamsAddress(), 1);
  // Texts made by this call are numbered after the six the array held.
  EXPECT_EQ(host.LogLines(), (std::vector<std::string>{
                                 "Lock " + h, "DisposeText " + old[3], "DisposeText " + old[4], "DisposeText " + old[5],
                                 "Unlock " + h, "Resize " + h + " 48",
                                 "NewText \"\"", "DisposeText " + old[0],
                                 "NewText \"a\"", "DisposeText " + old[1],
                                 "NewText \"b\"", "DisposeText " + old[2]}));
  Finish();
}

// The element block is reached without a lock, so a host may move it during either of
// the element's two host calls: the old text disposed must be the element's own, and
// nothing may be written where the block used to be.
TEST_F(TextArrayParamTest, AnElementIsReplacedRightWhenTheBlockMovesAtEveryCall) {
  host.SetCompacting(true);
  HostVariable v = host.MakeTextArray({u"0", u"1", u"2"});
  const std::string old1 = Text(v, 1);
  host.ClearLog();
  SetTextElement(v, 1, u"new");
  EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"NewText \"new\"", "DisposeText " + old1}));
  EXPECT_TRUE(test::HostSawNoProblem(host));
  EXPECT_EQ(host.ReadTextArray(v), (List{u"0", u"new", u"2"}));

  Place(v);
  SetTextArrayParam(TextListOf(List{u"", u"a", u"b", u"c"}), frame.ParamsAddress(), 1);
  EXPECT_TRUE(test::HostSawNoProblem(host));
  EXPECT_EQ(host.ReadTextArray(frame.Param(1)), (List{u"", u"a", u"b", u"c"}));
  EXPECT_EQ(host.LiveTexts(), 4u);
  Finish();
}

// A host that empties a block (its data word becomes 0) while it serves one call of
// `emptyDuring`, and puts it back once the test is done looking.
struct EmptyingHost {
  static inline std::int32_t emptyDuring = 0;
  static inline std::uint32_t* word = nullptr;
  static inline std::uint32_t kept = 0;

  static void ORVANE_STDCALL Callback(std::int32_t code, HostCallBlock* block) {
    sim::SimHost::Callback()(code, block);
    if (code == emptyDuring && word != nullptr && *word != 0) {
      kept = *word;
      *word = 0;
    }
  }
  static void PutBack() {
    if (word != nullptr && *word == 0) *word = kept;
    word = nullptr;
  }
};

// The element's block is reached again after each of its two host calls; a host that
// emptied it during either gets nothing written near address 0 or anywhere else, and the
// fresh text, with nowhere to go, is given back.
TEST_F(TextArrayParamTest, ABlockEmptiedDuringAnElementsCallsIsNotWrittenAndKeepsNoFreshText) {
  struct Case {
    const char* name;
    std::int32_t code;
    bool oldDisposed;  // the old text was reached before the block went
  } const cases[] = {
      {"emptied while the new text is made", kHostNewText, false},
      {"emptied while the old text is disposed", kHostDisposeText, true},
  };
  // The word is emptied behind the simulated host's back; a compacting host, which checks
  // every word at every call, would take that for the plug-in's write.
  host.SetCompacting(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostVariable v = host.MakeTextArray({u"0", u"1", u"2"});
    const std::string old1 = Text(v, 1);
    const std::uint32_t handle = GetArrayHandle(&v);
    const std::vector<unsigned char> before(host.HandleData(handle), host.HandleData(handle) + 48);
    EmptyingHost::emptyDuring = c.code;
    EmptyingHost::word = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(handle));
    SetHostCallback(&EmptyingHost::Callback);
    host.ClearLog();
    SetTextElement(v, 1, u"new");
    SetHostCallback(sim::SimHost::Callback());
    EmptyingHost::PutBack();
    const std::vector<std::string> lines = host.LogLines();
    ASSERT_EQ(lines.size(), c.oldDisposed ? 3u : 2u);
    EXPECT_EQ(lines[0], "NewText \"new\"");
    if (c.oldDisposed) {
      EXPECT_EQ(lines[1], "DisposeText " + old1);
    }
    EXPECT_EQ(lines.back().rfind("DisposeText t", 0), 0u);
    EXPECT_NE(lines.back(), "DisposeText " + old1) << "the fresh text goes back";
    EXPECT_TRUE(test::HostSawNoProblem(host));
    EXPECT_EQ(std::vector<unsigned char>(host.HandleData(handle), host.HandleData(handle) + 48), before)
        << "nothing is written into the block";
    EXPECT_EQ(host.LiveTexts(), c.oldDisposed ? 2u : 3u);
    // The old text's element still names it; disposed, it is no longer the array's to release.
    if (c.oldDisposed) std::memset(host.HandleData(handle) + 16, 0, 16);
    host.Release(v);
    EXPECT_TRUE(test::HostIsClean(host));
  }
}

TEST_F(TextArrayParamTest, AnUndefinedParameterBecomesATextArrayFirst) {
  HostVariable undefined = host.MakeUndefined();
  Place(undefined);
  host.ClearLog();
  SetTextArrayParam(TextListOf(List{u"", u"b", u"c"}), frame.ParamsAddress(), 1);
  const HostVariable& p = frame.Param(1);
  const std::string h = host.NameOfHandle(GetArrayHandle(&p));
  ASSERT_GE(host.LogLines().size(), 5u);
  std::vector<std::string> lines = host.LogLines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Clear 5", "NewHandle 16", "Lock " + h, "NewText \"\"", "Unlock " + h,
                       "Resize " + h + " 48", "Lock " + h, "Unlock " + h,
                       // element 0 holds the default's real empty text, elements 1 and 2 zero bytes
                       "NewText \"\"", lines[9], "NewText \"b\"", "DisposeText t0", "NewText \"c\"", "DisposeText t0"}));
  EXPECT_EQ(lines[9].rfind("DisposeText t", 0), 0u);
  EXPECT_NE(lines[9], "DisposeText t0") << "the default's empty text is a real text";
  EXPECT_EQ(p.kind, 34);
  EXPECT_EQ(p.flag, 0);
  EXPECT_EQ(GetArraySize(&p), 2);
  EXPECT_EQ(GetArrayAux(&p), 0);
  EXPECT_EQ(host.ReadTextArray(p), (List{u"", u"b", u"c"}));
  ExpectTailUntouched();
  Finish();
}

TEST_F(TextArrayParamTest, OtherKindsAreLeftAloneByteForByte) {
  struct Case {
    const char* name;
    HostVariable (*make)(SimHost&);
  } const cases[] = {
      {"text", [](SimHost& h) { return h.MakeTextVariable(u"keep"); }},
      {"kind 18", [](SimHost& h) { return h.MakeOpaque(18); }},
      {"kind 21", [](SimHost& h) { return h.MakeOpaque(21); }},
      {"integer", [](SimHost& h) { return h.MakeInteger(42); }},
      {"real array", [](SimHost& h) { return h.MakeArray(ValueKind::RealArray, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame.Param(1) = c.make(host);
    const HostVariable before = frame.Param(1);
    host.ClearLog();
    SetTextArrayParam(TextListOf(List{u"", u"x"}), frame.ParamsAddress(), 1);
    EXPECT_TRUE(host.LogLines().empty());
    EXPECT_EQ(std::memcmp(&frame.Param(1), &before, sizeof before), 0);
    Finish();
  }
}

TEST_F(TextArrayParamTest, WritingTheSameListTwiceDisposesTheFirstWrite) {
  Place(host.MakeTextArray({u""}));
  const List list{u"", u"one", u"two"};
  SetTextArrayParam(TextListOf(list), frame.ParamsAddress(), 1);
  const std::uint32_t handle = GetArrayHandle(&frame.Param(1));
  SetTextArrayParam(TextListOf(list), frame.ParamsAddress(), 1);
  EXPECT_EQ(GetArraySize(&frame.Param(1)), 2);
  EXPECT_EQ(GetArrayHandle(&frame.Param(1)), handle) << "resized in place, never replaced";
  EXPECT_EQ(host.ReadTextArray(frame.Param(1)), list);
  EXPECT_EQ(host.LiveTexts(), 3u);
  Finish();
}

TEST_F(TextArrayParamTest, WithoutRoomNoTextIsMade) {
  // No element block at all: the header goes back with flag 0 and nothing else happens.
  HostVariable noBlock{};
  noBlock.kind = 34;
  noBlock.flag = 3;
  SetArraySize(&noBlock, 0);
  Place(noBlock);
  host.ClearLog();
  SetTextArrayParam(TextListOf(List{u"", u"a"}), frame.ParamsAddress(), 1);
  EXPECT_TRUE(host.LogLines().empty());
  EXPECT_EQ(frame.Param(1).flag, 0);
  EXPECT_EQ(GetArrayHandle(&frame.Param(1)), 0u);
  EXPECT_EQ(GetArraySize(&frame.Param(1)), 0);

  // A refused growth: only the elements the block holds are written.
  Place(host.MakeTextArray({u"old"}));
  host.FailCode(kHostHandleOp, kHandleResize);
  SetTextArrayParam(TextListOf(List{u"", u"a", u"b"}), frame.ParamsAddress(), 1);
  host.ClearFailures();
  EXPECT_EQ(GetArraySize(&frame.Param(1)), 0);
  EXPECT_EQ(host.ReadTextArray(frame.Param(1)), (List{u""}));
  EXPECT_EQ(host.LiveTexts(), 1u) << "no text is made for an element that does not exist";
  Finish();
}

}  // namespace
}  // namespace orvane
