// Host texts, references, the version query, host commands run by number and empty
// objects, against the strict simulated host. A thin observer sits between the plug-in
// and the host to see what the host received for a command: its argument list is gone
// by the time the plug-in returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/handles.h"
#include "plugin/hostapi/texts_objects.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"

namespace orvane {
namespace {

using Lines = std::vector<std::string>;
using test::HostIsClean;

// No built-in behaviour is relied on for this number: the tests that run it and reach the host's
// reply script that reply with SetCommandReply first. It shows up in the host's log as "Run 4242
// n", with n the argument count.
constexpr std::int32_t kTestCommand = 4242;

// What passed through the observer.
struct Observed {
  // Filled in the order the host answered, so back() is the newest handle. A create that failed is
  // entered too, with whatever the block's pointer field then holds.
  std::vector<HostHandle> handlesMade;
  std::vector<HostText> textsMade;
  int runs = 0;
  // Starts at -1 so that a command run with 0 arguments can be told from one that never ran.
  std::int32_t runCount = -1;
  // The raw 32-bit entries of the argument list, zero entries included.
  std::vector<std::uint32_t> slots;
  // A zero slot adds no record here, so an index into this vector matches the same index in slots
  // only while no slot is zero.
  std::vector<HostVariable> arguments;  // copies of the records the slots point at
  bool listIsLockedHandleData = false;
};
// Global because the host callback is a plain function that receives just a code and a block.
// SetUp empties it once per test, so a test that loops over cases and reads it must empty it again
// for each case.
Observed g_seen;

// Stands in for the host callback and passes each call on to the simulated host. A command's
// arguments are read before the call goes on, while the list is locked and its records are alive;
// new handles and texts are read afterwards, because the host writes them into the block as its
// answer.
void ORVANE_STDCALL Observe(std::int32_t code, HostCallBlock* block) {
  // The observer's bookkeeping belongs to the host side, not to the plug-in's heap.
  sim::HostSideScope hostSide;
  if (code == kHostRunCommand) {
    ++g_seen.runs;
    g_seen.runCount = static_cast<std::int32_t>(LoadU32(block->param2));
    const std::uint32_t list = LoadU32(block->variablePtr);
    g_seen.slots.clear();
    g_seen.arguments.clear();
    // The list is an array of 4-byte addresses, so entry 2 is read at offset 8. A null list or a
    // negative count reads nothing, and 64 bounds the walk if the count is garbage.
    for (std::int32_t i = 0; list != 0 && i < g_seen.runCount && i < 64; ++i) {
      const auto slot = LoadAt<std::uint32_t>(PointerFrom(list), static_cast<std::size_t>(i) * 4);
      g_seen.slots.push_back(slot);
      if (slot != 0) g_seen.arguments.push_back(LoadAt<HostVariable>(PointerFrom(slot)));
    }
    const sim::SimHost* host = sim::SimHost::Active();
    // Running a command creates its list handle just before the run, so at this point the newest
    // handle should be the list. The check below then asks for the same data address and a lock
    // depth of exactly 1.
    const HostHandle newest = g_seen.handlesMade.empty() ? 0 : g_seen.handlesMade.back();
    g_seen.listIsLockedHandleData =
        newest != 0 && host->HandleData(newest) == PointerFrom(list) && host->LockDepth(newest) == 1;
  }
  sim::SimHost::Callback()(code, block);
  // One code serves all handle operations, so the sub-operation in param1 must be checked too;
  // otherwise locks, resizes and disposals would be entered as new handles.
  if (code == kHostHandleOp && LoadU32(block->param1) == kHandleNew) {
    g_seen.handlesMade.push_back(LoadU32(block->pointer));
  }
  if (code == kHostNewText) g_seen.textsMade.push_back(block->textValue);
}

// Installs the observer instead of the simulated host's own callback. Each test, or each case
// within one, makes its own SimHost, so handle and text numbers start again at h1 and t1.
class TextsObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Observed{};
    SetHostCallback(&Observe);
    // The error record belongs to the thread, not to a host, so without this a failure left by an
    // earlier test would still be on record here.
    RestoreLastHostError(0);
  }
  void TearDown() override { SetHostCallback(nullptr); }
};

// Looks at raw bytes rather than fields, so for a whole record it covers the kind and flag as well
// as the payload. A length of 0 gives true.
bool AllZero(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// None of these operations may take memory from the plug-in's heap.
template <typename F>
auto WithoutPluginHeap(F&& operation) {
  // Counts allocations made, not memory still held, so a temporary buffer that the operation frees
  // before returning is caught as well.
  const std::uint64_t before = test::AllocationsMade();
  auto result = operation();
  EXPECT_EQ(test::AllocationsMade(), before) << "the operation allocated from the plug-in's heap";
  return result;
}

// Hands back to the host an object that a test was given, through a variable that owns it.
void ReleaseObject(sim::SimHost& host, std::uint32_t object) {
  HostVariable holder{};
  holder.kind = static_cast<std::uint8_t>(ValueKind::Object);
  // An object result keeps its number in the first four payload bytes, the same place the tests
  // read it from after a command.
  StoreAt(holder.payload, 0, object);
  host.Release(holder);
}

// Disposes a handle that the plug-in failed to dispose, through a variable that owns it.
void ReleaseHandle(sim::SimHost& host, HostHandle handle) {
  HostVariable holder{};
  holder.kind = static_cast<std::uint8_t>(ValueKind::HandleRecord);
  // Offset 6 counts from the start of the record, not of the payload. The payload begins at byte
  // 2, so this is payload byte 4.
  StoreAt(reinterpret_cast<unsigned char*>(&holder), 6, handle);
  host.Release(holder);
}

// --- Texts and references ---------------------------------------------------------------

TEST_F(TextsObjectsTest, NewHostTextMakesALiveTextHoldingTheCharactersUpToTheFirstNul) {
  // Long enough to expose a short fixed-size buffer, which the heap check alone would not notice.
  const std::u16string longText(700, u'w');
  struct Case {
    const char* name;
    std::u16string source;  // may hold a NUL before its end
    std::u16string content;
  } const cases[] = {
      {"empty", std::u16string(1, u'\0'), u""},
      {"braces", u"{}", u"{}"},
      {"ascii", u"00:1a:2b:3c:4d:5e", u"00:1a:2b:3c:4d:5e"},
      {"non-ascii", u"Gr\u00fc\u00dfe \u20ac", u"Gr\u00fc\u00dfe \u20ac"},
      {"surrogate pair", u"\U0001F600", u"\U0001F600"},
      {"stops at a NUL", std::u16string(u"ab\0cd", 5), u"ab"},
      {"long", longText, longText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    // Only a pointer is passed, no length, so the first NUL ends the text: the five units a, b,
    // NUL, c, d must arrive as "ab".
    HostText text = WithoutPluginHeap([&] { return NewHostText(c.source.c_str()); });
    EXPECT_FALSE(AllZero(&text, sizeof text)) << "the all-zero value means no text";
    EXPECT_EQ(host.TextContent(text), std::optional<std::u16string>(c.content));
    EXPECT_EQ(LastHostError(), 0);
    // Guards the index on the next line, and shows that a single host call makes the text. Only
    // the start of the line is compared, since the content was already checked above.
    ASSERT_EQ(host.LogLines().size(), 1u);
    EXPECT_EQ(host.LogLines()[0].rfind("NewText \"", 0), 0u) << host.LogLines()[0];
    host.ReleaseText(text);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(TextsObjectsTest, NewHostTextPassesOnTheHostsFailure) {
  sim::SimHost host;
  // The failure is set for the very next call, so it hits the text's creation. The all-zero result
  // is then the caller's sign that there is no text to dispose.
  host.FailNthCall(1, 0x0612);
  const HostText text = NewHostText(u"lost");
  EXPECT_TRUE(AllZero(&text, sizeof text));
  EXPECT_EQ(LastHostError(), 0x0612);
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(TextsObjectsTest, DisposeHostTextAlwaysCallsTheHostAndAlwaysZeroesTheCallersCopy) {
  enum class Start { LiveText, ZeroText };
  struct Case {
    const char* name;
    Start start;
    std::uint16_t hostError;  // injected into the dispose; 0 lets it succeed
    std::string line;
    // When the host refuses the disposal the text stays alive on its side, although the caller's
    // copy is zeroed all the same.
    std::size_t liveAfter;
  } const cases[] = {
      {"live text", Start::LiveText, 0, "DisposeText t1", 0},
      {"all-zero text", Start::ZeroText, 0, "DisposeText t0", 0},
      {"live text, host fails", Start::LiveText, 0x0614, "DisposeText t1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    HostText text{};
    if (c.start == Start::LiveText) text = host.MakeText(u"gone");
    // Disposing wipes the caller's copy even when the host fails, so this second copy is the one
    // way left to name the surviving text and release it at the end.
    HostText kept = text;
    if (c.hostError != 0) host.FailNthCall(1, c.hostError);
    // Counted by hand because WithoutPluginHeap stores and returns the operation's result, which a
    // void call does not have.
    const std::uint64_t before = test::AllocationsMade();
    DisposeHostText(&text);
    EXPECT_EQ(test::AllocationsMade(), before);

    EXPECT_EQ(host.LogLines(), Lines{c.line});
    EXPECT_TRUE(AllZero(&text, sizeof text));
    EXPECT_EQ(LastHostError(), c.hostError);
    EXPECT_EQ(host.LiveTexts(), c.liveAfter);
    if (c.liveAfter != 0) host.ReleaseText(kept);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(TextsObjectsTest, ReferencesAreMadeAndDisposedThroughTheHost) {
  sim::SimHost host;
  const std::uint32_t ref = WithoutPluginHeap([] { return NewHostRef(); });
  EXPECT_TRUE(host.IsLiveRef(ref));
  EXPECT_EQ(LastHostError(), 0);
  DisposeHostRef(ref);
  EXPECT_FALSE(host.IsLiveRef(ref));
  EXPECT_EQ(host.LogLines(), (Lines{"NewRef", "DisposeRef r1"}));

  // The count runs from this line on: two calls have already been made, yet 1 means the next one.
  host.FailNthCall(1, 0x0617);
  EXPECT_EQ(NewHostRef(), 0u);
  EXPECT_EQ(LastHostError(), 0x0617);
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(TextsObjectsTest, TheHostVersionIsTheLowHalfOfItsAnswerUnsigned) {
  // The upper 16 bits are dropped, so 0xABCD1400 gives 0x1400 and 0x00010000 gives 0 with no error
  // on record. 0x7FFF8000 must give 0x8000, which a signed 16-bit reading would turn negative.
  struct Case {
    std::uint32_t answer;
    std::uint16_t version;
  } const cases[] = {
      {0x1630, 0x1630}, {0xABCD1400, 0x1400}, {0x0000FFFF, 0xFFFF},
      {0x7FFF8000, 0x8000}, {0x00010000, 0}, {0xFFFFFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sim::SimHost host;
    host.SetVersion(c.answer);
    EXPECT_EQ(GetHostVersion(), c.version);
    EXPECT_EQ(LastHostError(), 0);
    EXPECT_EQ(host.LogLines(), Lines{"Version"});
    EXPECT_TRUE(HostIsClean(host)) << "the host checks the query's key";
  }
}

// --- Running host commands -------------------------------------------------------------

TEST_F(TextsObjectsTest, ACommandWithoutArgumentsStillGetsALockedZeroByteList) {
  sim::SimHost host;
  // A null argument pointer goes with a count of 0; no record is read through it.
  const HostVariable result =
      WithoutPluginHeap([] { return RunHostCommand(kCommandNewEmptyObject, nullptr, 0); });

  EXPECT_EQ(host.LogLines(),
            (Lines{"NewHandle 0", "Lock h1", "Run 1471 0", "Unlock h1", "DisposeHandle h1"}));
  EXPECT_EQ(g_seen.runCount, 0);
  // A zero-byte handle still has a data address when locked, and the command must receive that
  // address rather than null.
  EXPECT_TRUE(g_seen.listIsLockedHandleData) << "variablePtr must be the locked list's data";
  EXPECT_EQ(LastHostError(), 0);
  EXPECT_EQ(result.kind, static_cast<std::uint8_t>(ValueKind::Object));
  const auto object = LoadAt<std::uint32_t>(result.payload);
  EXPECT_TRUE(host.IsLiveObject(object));
  // The object in a result is the caller's to give back; left alive, it would still be held when
  // the host is checked below.
  ReleaseObject(host, object);
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(TextsObjectsTest, TheArgumentListHoldsTheAddressOfEachArgumentRecordInOrder) {
  for (std::int16_t count : {std::int16_t{1}, std::int16_t{2}, std::int16_t{5}}) {
    SCOPED_TRACE(count);
    // SetUp ran once for the whole test, so what the previous count left behind is dropped here.
    g_seen = Observed{};
    sim::SimHost host;
    // Four different bytes, so a value that was cut short or had its bytes swapped would not
    // compare equal.
    host.SetCommandReply(kTestCommand, sim::CommandReply::Kind(9, 0x01020304));
    std::vector<HostVariable> arguments;
    for (std::int16_t i = 0; i < count; ++i) arguments.push_back(host.MakeInteger(100 + i));

    const HostVariable result =
        WithoutPluginHeap([&] { return RunHostCommand(kTestCommand, arguments.data(), count); });

    // Taken after the vector has stopped growing, since push_back may move the records. Equal
    // addresses prove that the list points at the caller's own records and not at copies.
    std::vector<std::uint32_t> expectedSlots;
    for (const HostVariable& a : arguments) expectedSlots.push_back(AddressOf(&a));
    EXPECT_EQ(g_seen.slots, expectedSlots);
    EXPECT_EQ(g_seen.runCount, count);
    EXPECT_TRUE(g_seen.listIsLockedHandleData);
    // Each argument takes one 4-byte slot, so 5 arguments ask for a handle of 20 bytes.
    EXPECT_EQ(host.LogLines(), (Lines{"NewHandle " + std::to_string(count * 4), "Lock h1",
                                      "Run 4242 " + std::to_string(count), "Unlock h1", "DisposeHandle h1"}));
    EXPECT_EQ(result.kind, 9);
    EXPECT_EQ(result.flag, 0);
    EXPECT_EQ(LoadAt<std::uint32_t>(result.payload), 0x01020304u);
    EXPECT_TRUE(AllZero(result.payload + 4, sizeof result.payload - 4)) << "the rest of the result was not cleared";
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(TextsObjectsTest, WithoutAListHandleTheCommandIsNotRunAndTheResultIsAllZero) {
  for (std::int16_t count : {std::int16_t{0}, std::int16_t{3}}) {
    SCOPED_TRACE(count);
    sim::SimHost host;
    HostVariable arguments[3] = {host.MakeInteger(1), host.MakeInteger(2), host.MakeInteger(3)};
    // Call 1 is the creation of the list handle. With no handle there is nothing to lock, unlock
    // or dispose, so the log ends there and this error stays on record.
    host.FailNthCall(1, 0x0303);
    const HostVariable result = RunHostCommand(kTestCommand, count == 0 ? nullptr : arguments, count);

    EXPECT_EQ(host.LogLines(), Lines{"NewHandle " + std::to_string(count * 4)});
    // The kind byte must be 0 here too, whereas a run that gets its list but no lock address is
    // expected to answer with kind Undefined.
    EXPECT_TRUE(AllZero(&result, sizeof result));
    EXPECT_EQ(LastHostError(), 0x0303);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(TextsObjectsTest, ACommandThatWritesNothingLeavesAnUndefinedResult) {
  sim::SimHost host;
  host.SetCommandReply(kTestCommand, sim::CommandReply::Nothing());
  const HostVariable result = RunHostCommand(kTestCommand, nullptr, 0);
  EXPECT_EQ(result.kind, static_cast<std::uint8_t>(ValueKind::Undefined));
  EXPECT_EQ(result.flag, 0);
  EXPECT_TRUE(AllZero(result.payload, sizeof result.payload));
  EXPECT_EQ(LastHostError(), 0);
  // Shows that the undefined result comes from a command that really ran, not from one that was
  // skipped.
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_TRUE(HostIsClean(host));
}

// Each host call replaces the error on record, and unlocking and disposing the list come after the
// command, so the command's own error has to be put back at the end. A refused command followed by
// a dispose failing with 0x0222 must still report kRefusedError; a successful one followed by an
// unlock failing with 0x0111 must report 0.
TEST_F(TextsObjectsTest, TheCommandsErrorRemainsWhateverHappensToTheListAfterwards) {
  // With no argument the calls are: 1 NewHandle, 2 Lock, 3 Run, 4 Unlock, 5 DisposeHandle.
  struct Case {
    const char* name;
    sim::CommandReply reply;
    std::size_t failedCall;  // 0: none
    std::uint16_t failure;
    std::uint16_t lastError;
    bool listLeft;  // the host kept the list because its dispose failed
  } const cases[] = {
      {"command fails", sim::CommandReply::Refused(), 0, 0, sim::kRefusedError, false},
      {"command injected failure", sim::CommandReply::Nothing(), 3, 0x0777, 0x0777, false},
      {"unlock fails after success", sim::CommandReply::Nothing(), 4, 0x0111, 0, false},
      {"dispose fails after success", sim::CommandReply::Nothing(), 5, 0x0222, 0, true},
      {"unlock fails after failure", sim::CommandReply::Refused(), 4, 0x0111, sim::kRefusedError, false},
      {"dispose fails after failure", sim::CommandReply::Refused(), 5, 0x0222, sim::kRefusedError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Observed{};
    sim::SimHost host;
    host.SetCommandReply(kTestCommand, c.reply);
    if (c.failedCall != 0) host.FailNthCall(c.failedCall, c.failure);
    const HostVariable result = RunHostCommand(kTestCommand, nullptr, 0);

    EXPECT_EQ(LastHostError(), c.lastError);
    // The same five calls in every case: neither a failed command nor a failed unlock may keep the
    // list from being disposed.
    EXPECT_EQ(host.LogLines(),
              (Lines{"NewHandle 0", "Lock h1", "Run 4242 0", "Unlock h1", "DisposeHandle h1"}));
    EXPECT_EQ(result.kind, static_cast<std::uint8_t>(ValueKind::Undefined));
    ASSERT_EQ(g_seen.handlesMade.size(), 1u);
    // The simulated host lowers the lock depth even when it reports the unlock as failed, so 0 is
    // right for those cases as well.
    EXPECT_EQ(host.LockDepth(g_seen.handlesMade[0]), 0);
    // The caller of RunHostCommand never learns the list's handle, so the observer's record is
    // what makes this clean-up possible.
    if (c.listLeft) ReleaseHandle(host, g_seen.handlesMade[0]);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(TextsObjectsTest, ALockWithoutAddressSkipsTheCommandButStillFreesTheList) {
  sim::SimHost host;
  HostVariable arguments[2] = {host.MakeInteger(1), host.MakeInteger(2)};
  // Picks the failing call by code and sub-operation instead of by position, so the list handle is
  // still created and only locking fails.
  host.FailCode(kHostHandleOp, kHandleLock);
  const HostVariable result = RunHostCommand(kTestCommand, arguments, 2);

  // A lock that gave no address still counts as a lock, so the unlock is expected before the
  // dispose. The 8 bytes are two slots of 4.
  EXPECT_EQ(host.LogLines(), (Lines{"NewHandle 8", "Lock h1", "Unlock h1", "DisposeHandle h1"}));
  EXPECT_EQ(g_seen.runs, 0);
  EXPECT_EQ(result.kind, static_cast<std::uint8_t>(ValueKind::Undefined));
  EXPECT_EQ(result.flag, 0);
  EXPECT_TRUE(AllZero(result.payload, sizeof result.payload));
  EXPECT_TRUE(HostIsClean(host));
}

// --- Empty objects ---------------------------------------------------------------------

TEST_F(TextsObjectsTest, AnEmptyObjectIsMadeTheWayTheHostVersionAllows) {
  const Lines newer = {"Version", "NewHandle 0", "Lock h1", "Run 1471 0", "Unlock h1", "DisposeHandle h1"};
  // The text is an argument of the command, so it is disposed last, after the run and after the
  // list that points at its record.
  const Lines older = {"Version",   "NewText \"{}\"",    "NewHandle 8",   "Lock h1",
                       "Run 1218 2", "Unlock h1", "DisposeHandle h1", "DisposeText t1"};
  const Lines none = {"Version"};
  enum class Fail { Nothing, Version, ListHandle, TextDispose };
  struct Case {
    const char* name;
    std::uint32_t version;
    std::optional<sim::CommandReply> reply;  // for both commands; unset: a new object
    Fail fail;
    Lines log;
    // False also covers commands that succeed with the wrong kind: an Integer result of 12345 must
    // come back as 0, not as object number 12345.
    bool object;
    std::uint16_t lastError;
  } const cases[] = {
      {"0x1630", 0x1630, std::nullopt, Fail::Nothing, newer, true, 0},
      {"0xFFFF", 0xFFFF, std::nullopt, Fail::Nothing, newer, true, 0},
      {"0x162F", 0x162F, std::nullopt, Fail::Nothing, older, true, 0},
      {"0x1400", 0x1400, std::nullopt, Fail::Nothing, older, true, 0},
      {"0xABCD1400 counts as 0x1400", 0xABCD1400, std::nullopt, Fail::Nothing, older, true, 0},
      {"0xFFFF162F counts as 0x162F", 0xFFFF162F, std::nullopt, Fail::Nothing, older, true, 0},
      {"0x13FF", 0x13FF, std::nullopt, Fail::Nothing, none, false, 0},
      {"0x000113FF counts as 0x13FF", 0x000113FF, std::nullopt, Fail::Nothing, none, false, 0},
      {"0", 0, std::nullopt, Fail::Nothing, none, false, 0},
      {"version query fails", 0x1630, std::nullopt, Fail::Version, none, false, 0x0505},
      {"newer, Integer result", 0x1630, sim::CommandReply::Kind(9, 12345), Fail::Nothing, newer, false, 0},
      {"newer, nothing written", 0x1630, sim::CommandReply::Nothing(), Fail::Nothing, newer, false, 0},
      {"newer, refused", 0x1630, sim::CommandReply::Refused(), Fail::Nothing, newer, false, sim::kRefusedError},
      {"newer, no list handle", 0x1630, std::nullopt, Fail::ListHandle, {"Version", "NewHandle 0"}, false,
       sim::kInjectedError},
      {"older, Integer result", 0x1400, sim::CommandReply::Kind(9, 12345), Fail::Nothing, older, false, 0},
      {"older, nothing written", 0x1400, sim::CommandReply::Nothing(), Fail::Nothing, older, false, 0},
      // The text's disposal comes last, so its error, not the command's, remains.
      {"older, refused", 0x1400, sim::CommandReply::Refused(), Fail::Nothing, older, false, 0},
      {"older, no list handle", 0x1400, std::nullopt, Fail::ListHandle,
       {"Version", "NewText \"{}\"", "NewHandle 8", "DisposeText t1"}, false, 0},
      {"older, text disposal fails", 0x1400, std::nullopt, Fail::TextDispose, older, true, 0x0404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Observed{};
    sim::SimHost host;
    host.SetVersion(c.version);
    // The reply is set for both commands, so it cannot influence which of them is chosen; the
    // version alone does.
    if (c.reply) {
      host.SetCommandReply(kCommandNewEmptyObject, *c.reply);
      host.SetCommandReply(kCommandNewObjectFromText, *c.reply);
    }
    switch (c.fail) {
      case Fail::Nothing: break;
      // The version query is the first call on every route. When it fails no further call is made,
      // even though the host's version is set to 0x1630, and so 0x0505 remains on record.
      case Fail::Version: host.FailNthCall(1, 0x0505); break;
      case Fail::ListHandle: host.FailCode(kHostHandleOp, kHandleNew); break;
      // Disposing a text has no sub-operation to match, hence the nullopt. The object has been
      // made by then and must still be returned, with 0x0404 as the last error.
      case Fail::TextDispose: host.FailCode(kHostDisposeText, std::nullopt, 0x0404); break;
    }

    const std::uint32_t object = WithoutPluginHeap([] { return NewEmptyObject(); });

    EXPECT_EQ(host.LogLines(), c.log);
    EXPECT_EQ(LastHostError(), c.lastError);
    // Two arguments occur on the older route alone. Where the list handle could not be made no
    // command ran, and there is nothing to look at.
    if (g_seen.runs == 1 && g_seen.runCount == 2) {
      // The host reads the text and the number; the flags it leaves to the plug-in.
      ASSERT_EQ(g_seen.arguments.size(), 2u);
      EXPECT_EQ(g_seen.arguments[0].kind, static_cast<std::uint8_t>(ValueKind::Text));
      EXPECT_EQ(g_seen.arguments[0].flag, 0);
      EXPECT_EQ(g_seen.arguments[1].kind, static_cast<std::uint8_t>(ValueKind::Integer));
      EXPECT_EQ(g_seen.arguments[1].flag, 0);
      EXPECT_EQ(LoadAt<std::int32_t>(g_seen.arguments[1].payload), 38);
    }
    if (c.object) {
      EXPECT_TRUE(host.IsLiveObject(object)) << host.NameOfObject(object);
      // Exactly one, so no second object was made along the way and left behind.
      EXPECT_EQ(host.LiveObjects(), 1u);
      ReleaseObject(host, object);
    } else {
      EXPECT_EQ(object, 0u);
    }
    // The host kept the "{}" text because its disposal failed. NewEmptyObject returns just the
    // object, so the text is released through the copy the observer took when it was made.
    if (c.fail == Fail::TextDispose) {
      ASSERT_EQ(g_seen.textsMade.size(), 1u);
      EXPECT_EQ(host.LiveTexts(), 1u);
      host.ReleaseText(g_seen.textsMade[0]);
    }
    EXPECT_TRUE(HostIsClean(host)) << "every \"{}\" text and list handle must be gone";
  }
}

}  // namespace
}  // namespace orvane
