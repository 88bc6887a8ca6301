// The simulated host's own strictness: it is the instrument the other tests trust, so
// each of its checks is shown to fire, and each of its answers is pinned down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"


namespace orvane::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::HostIsClean;
using test::HostSawNoProblem;

// --- Calling the host with hand-filled blocks ------------------------------------------

// A block whose every byte is junk, so that an output the host forgets to write shows.
HostCallBlock JunkBlock() {
  HostCallBlock b;
  std::memset(&b, 0xC5, sizeof b);
  return b;
}

// Makes one host call on a junk block and returns the block with the host's answers in it. The
// error field is zeroed first, or junk would read as a failure wherever the host stores no error;
// fill runs after that and must set each input the call reads.
HostCallBlock Call(std::int32_t code, const std::function<void(HostCallBlock&)>& fill) {
  HostCallBlock b = JunkBlock();
  StoreAt<std::uint16_t>(b.error, 0, 0);
  fill(b);
  SimHost::Callback()(code, &b);
  return b;
}

std::uint16_t ErrorOf(const HostCallBlock& b) { return LoadAt<std::uint16_t>(b.error); }

// Shared by the handle operations: the operation goes in param1, the handle in pointer and the
// size in param2. A new handle comes back in pointer, a locked address in param3, so callers read
// the field that fits their operation.
HostCallBlock HandleCall(std::uint32_t op, std::uint32_t handle, std::uint32_t size = 0) {
  return Call(kHostHandleOp, [&](HostCallBlock& b) {
    StoreU32(b.param1, op);
    StoreU32(b.pointer, handle);
    StoreU32(b.param2, size);
  });
}

// Gives 0 when the host fails the call, since the host then writes 0 over the pointer field.
std::uint32_t NewHandle(std::uint32_t size) { return LoadU32(HandleCall(kHandleNew, 0, size).pointer); }
unsigned char* Lock(std::uint32_t h) { return PointerFrom(LoadU32(HandleCall(kHandleLock, h).param3)); }
std::uint16_t Unlock(std::uint32_t h) { return ErrorOf(HandleCall(kHandleUnlock, h)); }
std::uint16_t Resize(std::uint32_t h, std::uint32_t size) { return ErrorOf(HandleCall(kHandleResize, h, size)); }
std::uint16_t DisposeHandle(std::uint32_t h) { return ErrorOf(HandleCall(kHandleDispose, h)); }
// A handle is the address of a word that holds the data address. Reading it makes no host call, so
// it adds nothing to the log and moves no block. The handle must be live: a disposed handle's word
// is poisoned.
unsigned char* WordData(std::uint32_t h) { return PointerFrom(LoadAt<std::uint32_t>(PointerFrom(h))); }

// Passes the address of the characters and no length, so the text ends at its first zero
// character.
HostText NewText(const std::u16string& s) {
  return Call(kHostNewText, [&](HostCallBlock& b) { StoreU32(b.pointer, AddressOf(s.c_str())); }).textValue;
}
std::uint16_t DisposeText(const HostText& t) {
  return ErrorOf(Call(kHostDisposeText, [&](HostCallBlock& b) { b.textValue = t; }));
}
// Both inputs must be stored as 0, because the junk in the block would otherwise be reported as a
// NewRef with inputs set.
std::uint32_t NewRef() {
  return LoadU32(Call(kHostNewRef, [](HostCallBlock& b) {
                   StoreU32(b.variablePtr, 0);
                   StoreU32(b.param1, 0);
                 }).refValue);
}
std::uint16_t DisposeRef(std::uint32_t r) {
  return ErrorOf(Call(kHostDisposeRef, [&](HostCallBlock& b) { StoreU32(b.refValue, r); }));
}
std::uint16_t Clear(const void* variable) {
  return ErrorOf(Call(kHostClearVariable, [&](HostCallBlock& b) { StoreU32(b.variablePtr, AddressOf(variable)); }));
}
// The answer comes back in param2. The key is a parameter so that a test can send a wrong one and
// see it refused.
HostCallBlock VersionCall(std::uint32_t key = kVersionKey) {
  return Call(kHostVersion, [&](HostCallBlock& b) { StoreU32(b.param3, key); });
}
// The textValue field works both ways: it takes the current result in and holds the new text after
// the call. A caller must go on with the returned value, since the current text is disposed when
// the call succeeds.
HostCallBlock SetResultCall(const HostText& current, const std::u16string& s) {
  return Call(kHostSetTextResult, [&](HostCallBlock& b) {
    b.textValue = current;
    StoreU32(b.pointer, AddressOf(s.c_str()));
  });
}
// Runs a host command the way the plug-in must: its argument list in a locked handle.
std::uint16_t RunCommand(std::uint32_t number, const std::vector<HostVariable*>& args, HostVariable* result) {
  // Four bytes per argument, one 32-bit address each. With no arguments this is a zero-byte
  // handle, which still has to be locked for the host to accept the list.
  const std::uint32_t list = NewHandle(static_cast<std::uint32_t>(args.size() * 4));
  unsigned char* slots = Lock(list);
  for (std::size_t i = 0; i < args.size(); ++i) StoreAt(slots, i * 4, AddressOf(args[i]));
  const std::uint16_t error = ErrorOf(Call(kHostRunCommand, [&](HostCallBlock& b) {
    StoreU32(b.param1, number);
    StoreU32(b.param2, static_cast<std::uint32_t>(args.size()));
    StoreU32(b.variablePtr, AddressOf(slots));
    StoreU32(b.resultPtr, AddressOf(result));
  }));
  // Released whether or not the command failed, so a refused run leaves no list behind for the
  // leak report. The unlock comes first because the host refuses to dispose a locked handle.
  Unlock(list);
  DisposeHandle(list);
  return error;
}

// --- Handles -------------------------------------------------------------------------

TEST(SimHostHandles, NewHandleWordHoldsTheDataAddressAndLockGivesIt) {
  SimHost host;
  const std::uint32_t h = NewHandle(16);
  ASSERT_NE(h, 0u);
  unsigned char* data = Lock(h);
  EXPECT_EQ(data, WordData(h));
  EXPECT_EQ(host.LockDepth(h), 1);
  // New data is garbage, not zero: a plug-in must initialise what it asked for.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], kGarbageByte) << i;
  EXPECT_EQ(Unlock(h), 0);
  EXPECT_EQ(DisposeHandle(h), 0);
  // The log names handles by order of creation, not by address, so the expected lines are the same
  // on each run.
  EXPECT_THAT(host.LogLines(), ElementsAre("NewHandle 16", "Lock h1", "Unlock h1", "DisposeHandle h1"));
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostHandles, ZeroByteHandleIsUsableAndHasAnAddressThatCannotBeRead) {
  SimHost host;
  const std::uint32_t h = NewHandle(0);
  ASSERT_NE(h, 0u);
  unsigned char* data = Lock(h);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(host.HandleSize(h), 0u);
  // The address is non-null, yet even its first byte is poisoned: a non-null pointer does not mean
  // there is something to read.
  EXPECT_TRUE(test::Poisoned(data));
  Unlock(h);
  DisposeHandle(h);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostHandles, ResizeAlwaysMovesKeepsTheCommonBytesAndPoisonsTheOldBlock) {
  // Growth, shrinking, both directions from and to empty, an unchanged size and odd sizes. 16 -> 4
  // must keep bytes 1 to 4 and nothing beyond them; 8 -> 16 must keep 1 to 8 and fill the other
  // eight with kGarbageByte; 8 -> 8 must move too.
  struct Case {
    std::uint32_t from, to;
  } const cases[] = {{8, 16}, {16, 4}, {0, 8}, {8, 0}, {8, 8}, {1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    SimHost host;
    const std::uint32_t h = NewHandle(c.from);
    unsigned char* old = Lock(h);
    for (std::uint32_t i = 0; i < c.from; ++i) old[i] = static_cast<unsigned char>(i + 1);
    // The lock has to end here, because the host refuses to resize a locked handle.
    Unlock(h);

    ASSERT_EQ(Resize(h, c.to), 0);
    // The address is read again from the handle word, since the one taken under the lock is stale
    // after a resize.
    unsigned char* now = WordData(h);
    EXPECT_NE(now, old);
    EXPECT_EQ(host.HandleSize(h), c.to);
    EXPECT_TRUE(test::Poisoned(old));
    for (std::uint32_t i = 0; i < c.to; ++i) {
      const unsigned char expected = i < c.from ? static_cast<unsigned char>(i + 1) : kGarbageByte;
      EXPECT_EQ(now[i], expected) << "byte " << i;
    }
    if (c.to > 0) {
      EXPECT_TRUE(test::Poisoned(now + c.to)) << "the block is exactly the new size";
    }
    DisposeHandle(h);
    EXPECT_TRUE(test::Poisoned(now));
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST(SimHostHandles, DisposedHandleWordIsPoisonedAndItsAddressIsNeverReused) {
  SimHost host;
  const std::uint32_t h = NewHandle(4);
  DisposeHandle(h);
  EXPECT_TRUE(test::Poisoned(PointerFrom(h)));
  // These fifty handles are left undisposed, so the test ends without a clean check.
  for (int i = 0; i < 50; ++i) EXPECT_NE(NewHandle(4), h);
}

TEST(SimHostHandles, LockAndUnlockOfHandleZeroAreAnsweredWithoutComplaint) {
  SimHost host;
  HostCallBlock lock = HandleCall(kHandleLock, 0);
  EXPECT_EQ(LoadU32(lock.param3), 0u);
  // A non-zero error and a reported problem are two different things: locking handle 0 fails for
  // the caller, yet the host does not count it as misuse.
  EXPECT_NE(ErrorOf(lock), 0);
  EXPECT_EQ(Unlock(0), 0);
  EXPECT_THAT(host.LogLines(), ElementsAre("Lock h0", "Unlock h0"));
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostHandles, AnOverwrittenDataWordIsReported) {
  SimHost host;
  const std::uint32_t h = NewHandle(4);
  // Overwrites the word in the handle itself, not the data it points to. The host notices at a
  // later call on the handle, and the lock and unlock together yield one problem, not two.
  StoreAt<std::uint32_t>(PointerFrom(h), 0, 0x1234);
  Lock(h);
  Unlock(h);
  EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr("data word of h1 was overwritten")));
  DisposeHandle(h);
}

// --- Compacting ------------------------------------------------------------------------

TEST(SimHostCompacting, EveryCallMovesEveryUnlockedBlockKeepsItsBytesAndPoisonsTheOldCopy) {
  SimHost host;
  // Set explicitly, so that the moves counted below do not depend on the environment variable.
  host.SetCompacting(true);
  const std::uint32_t moving = NewHandle(16);
  const std::uint32_t empty = NewHandle(0);
  const std::uint32_t locked = NewHandle(8);
  // This call moves the block once more before locking it, so the address to compare with is the
  // one the lock returns.
  unsigned char* pinned = Lock(locked);
  // HandleData is a helper on the host object, not a host call, so the loop moves nothing and the
  // block stays put while it is filled.
  for (int i = 0; i < 16; ++i) host.HandleData(moving)[i] = static_cast<unsigned char>(i + 1);
  // Each call moved every block made before it: 1 + 2 + 3.
  ASSERT_EQ(host.BlocksMoved(), 6u);

  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    unsigned char* before = WordData(moving);
    unsigned char* emptyBefore = WordData(empty);
    // A version request has nothing to do with handles; it stands for any call during which an
    // address taken from an unlocked handle goes stale.
    VersionCall();
    unsigned char* after = WordData(moving);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, host.HandleData(moving));
    EXPECT_NE(WordData(empty), emptyBefore);
    EXPECT_TRUE(test::Poisoned(WordData(empty))) << "a zero-byte block still has nothing to read";
    EXPECT_TRUE(test::Poisoned(before));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(after[i], i + 1) << "byte " << i;
    EXPECT_EQ(WordData(locked), pinned) << "a locked block stays where its lock said";
  }
  // Six moves from the setup plus three calls of two blocks each. The locked block adds none.
  EXPECT_EQ(host.BlocksMoved(), 12u) << "two blocks moved at each of three calls";

  Unlock(locked);
  // Read after the unlock, so the move checked next is the one made by the version call.
  unsigned char* unlocked = WordData(locked);
  VersionCall();
  EXPECT_NE(WordData(locked), unlocked) << "once unlocked it moves like the others";
  EXPECT_THAT(host.LogLines(), ElementsAre("NewHandle 16", "NewHandle 0", "NewHandle 8", "Lock h3", "Version",
                                           "Version", "Version", "Unlock h3", "Version"));
  DisposeHandle(moving);
  DisposeHandle(empty);
  DisposeHandle(locked);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostCompacting, AWriteIntoAnOldCopyOrADisposedBlockIsReportedWhenProblemsAreAskedFor) {
  SimHost host;
  // Off while the first block is made and disposed. With moving on, the dispose call could move
  // the block first, and the address taken before it would then be an old copy instead of the
  // disposed block.
  host.SetCompacting(false);
  const std::uint32_t gone = NewHandle(4);
  unsigned char* disposed = WordData(gone);
  DisposeHandle(gone);
  host.SetCompacting(true);
  const std::uint32_t h = NewHandle(16);
  unsigned char* stale = WordData(h);
  // This is host call 4, after new, dispose and new, and it moves h2, so stale becomes an old copy
  // let go of at call 4. The block of h1 was let go of at call 2.
  VersionCall();
  EXPECT_TRUE(HostSawNoProblem(host));
  // Both blocks are poisoned, hence the unchecked writes. The later block is written first, yet
  // the report follows the order in which the blocks were let go.
  test::WriteUnchecked(stale + 5, 0);
  test::WriteUnchecked(disposed + 2, 0x41);
  EXPECT_THAT(host.Problems(),
              ElementsAre("the disposed block of h1 (let go of at host call 2) was written: byte 2 is 0x41",
                          "the old copy of the block of h2 (let go of at host call 4) was written: byte 5 is 0x00"));
  EXPECT_EQ(host.Problems().size(), 2u) << "each block is reported once";
  DisposeHandle(h);
}

TEST(SimHostCompacting, IsOffUnlessSwitchedOnOrAskedForByTheEnvironment) {
  const char* saved = std::getenv("ORVANE_SIM_COMPACTING");
  // Copied because the setenv and unsetenv calls below may invalidate the string getenv returned.
  // After them the saved pointer is compared with null and not read.
  const std::string savedValue = saved == nullptr ? "" : saved;
  struct Case {
    const char* value;  // null: unset
    bool on;
  } const cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"yes", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("ORVANE_SIM_COMPACTING");
    } else {
      setenv("ORVANE_SIM_COMPACTING", c.value, 1);
    }
    // Made after the variable is set, so that each case starts a host under its own value. The
    // word is then checked as well as the flag, to show that blocks really move or stay.
    SimHost host;
    EXPECT_EQ(host.Compacting(), c.on);
    const std::uint32_t h = NewHandle(4);
    unsigned char* data = WordData(h);
    VersionCall();
    EXPECT_EQ(WordData(h) != data, c.on);
    // An explicit setting beats the environment in both directions. The address is read again
    // afterwards, since the version call above may have moved the block.
    host.SetCompacting(!c.on);
    data = WordData(h);
    VersionCall();
    EXPECT_EQ(WordData(h) != data, !c.on);
    DisposeHandle(h);
  }
  // Puts the variable back as it was, unset or with its old value, because later tests in this
  // process may create hosts that depend on it.
  if (saved == nullptr) {
    unsetenv("ORVANE_SIM_COMPACTING");
  } else {
    setenv("ORVANE_SIM_COMPACTING", savedValue.c_str(), 1);
  }
}

// --- Faults the host must report ---------------------------------------------------------

TEST(SimHostStrictness, EachMisuseIsReportedOnceAndRefused) {
  // Each misuse returns the error of the faulty call itself; the calls around it are setup and
  // cleanup. They must be correct, because the test accepts exactly one problem per case, so a
  // second fault in the cleanup would fail it.
  struct Case {
    const char* name;
    std::function<std::uint16_t()> misuse;
    const char* expected;
  };
  const std::u16string text = u"x";
  // Each case gets a host of its own, so numbering starts again and the expected messages can name
  // h1 or t1. Cleanup after a refusal, such as unlock and dispose after disposing a locked handle,
  // also shows that the refused call changed nothing.
  const Case cases[] = {
      {"dispose a handle twice", [] { const auto h = NewHandle(4); DisposeHandle(h); return DisposeHandle(h); },
       "DisposeHandle of disposed handle h1"},
      {"dispose an unknown handle", [] { return DisposeHandle(0x1000); }, "DisposeHandle of unknown handle"},
      {"dispose handle 0", [] { return DisposeHandle(0); }, "DisposeHandle of handle 0"},
      {"lock a disposed handle", [] { const auto h = NewHandle(4); DisposeHandle(h); return ErrorOf(HandleCall(kHandleLock, h)); },
       "Lock of disposed handle h1"},
      {"unlock without lock", [] { const auto h = NewHandle(4); const auto e = Unlock(h); DisposeHandle(h); return e; },
       "Unlock of h1, which is not locked"},
      {"resize while locked", [] { const auto h = NewHandle(4); Lock(h); const auto e = Resize(h, 8); Unlock(h); DisposeHandle(h); return e; },
       "Resize of h1 while it is locked"},
      {"dispose while locked", [] { const auto h = NewHandle(4); Lock(h); const auto e = DisposeHandle(h); Unlock(h); DisposeHandle(h); return e; },
       "DisposeHandle of h1 while it is locked"},
      {"resize handle 0", [] { return Resize(0, 8); }, "Resize of handle 0"},
      {"implausible size", [] { return ErrorOf(HandleCall(kHandleNew, 0, 0xFFFFFFF0u)); }, "is not plausible"},
      {"unknown sub-operation", [] { return ErrorOf(HandleCall(4, 0)); }, "unknown handle sub-operation 4"},
      {"dispose a text twice", [] { const auto t = NewText(u"a"); DisposeText(t); return DisposeText(t); },
       "text t1 disposed twice"},
      {"dispose a foreign text", [] { HostText t; std::memset(t.bytes, 7, 16); return DisposeText(t); },
       "is not a text of this host"},
      {"new text at address 0", [] { return ErrorOf(Call(kHostNewText, [](HostCallBlock& b) { StoreU32(b.pointer, 0); })); },
       "NewText with pointer 0"},
      {"result text at address 0",
       [] { return ErrorOf(Call(kHostSetTextResult, [](HostCallBlock& b) { std::memset(b.textValue.bytes, 0, 16); StoreU32(b.pointer, 0); })); },
       "SetResult with pointer 0"},
      {"stale current result", [&] { const auto t = NewText(u"a"); DisposeText(t); return ErrorOf(SetResultCall(t, text)); },
       "not a live text"},
      {"dispose a reference twice", [] { const auto r = NewRef(); DisposeRef(r); return DisposeRef(r); },
       "disposed twice"},
      {"dispose an unknown reference", [] { return DisposeRef(0x77); }, "is not a reference of this host"},
      {"new reference with inputs set",
       [] { return ErrorOf(Call(kHostNewRef, [](HostCallBlock& k) { StoreU32(k.param1, 3); StoreU32(k.variablePtr, 0); })); },
       "NewRef with variablePtr"},
      {"clear at address 0", [] { return Clear(nullptr); }, "Clear with variablePtr 0"},
      {"version without its key", [] { return ErrorOf(VersionCall(0x54534146)); }, "Version with param3 0x54534146"},
      {"run without a result", [] { return RunCommand(kCommandNewObject, {}, nullptr); }, "resultPtr 0"},
      {"run an unknown command", [] { HostVariable r{}; return RunCommand(999, {}, &r); }, "Run 999: unknown host command"},
      {"run 1471 with an argument", [] { HostVariable a{}, r{}; return RunCommand(kCommandNewObject, {&a}, &r); },
       "expects no argument"},
      {"run with an argument list outside any handle",
       [] {
         HostVariable a{}, r{};
         // The list is well formed but lives on the stack, so its address belongs to no handle of
         // the host.
         std::uint32_t list[1] = {AddressOf(&a)};
         return ErrorOf(Call(kHostRunCommand, [&](HostCallBlock& b) {
           StoreU32(b.param1, kCommandNewObject);
           StoreU32(b.param2, 1);
           StoreU32(b.variablePtr, AddressOf(list));
           StoreU32(b.resultPtr, AddressOf(&r));
         }));
       },
       "not the data of a live handle"},
      {"run with an argument list that is not locked",
       [] {
         HostVariable r{};
         // An empty list matches the zero arguments this command expects, and its address is the
         // data of a live handle, which leaves the missing lock as the one fault.
         const std::uint32_t list = NewHandle(0);
         const std::uint16_t error = ErrorOf(Call(kHostRunCommand, [&](HostCallBlock& b) {
           StoreU32(b.param1, kCommandNewObject);
           StoreU32(b.param2, 0);
           StoreU32(b.variablePtr, AddressOf(WordData(list)));
           StoreU32(b.resultPtr, AddressOf(&r));
         }));
         DisposeHandle(list);
         return error;
       },
       "is not locked"},
      {"unknown code", [] { return ErrorOf(Call(-1, [](HostCallBlock&) {})); }, "unknown host code -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    // A compacting host would take the unlocked argument list for no block at all.
    host.SetCompacting(false);
    EXPECT_NE(c.misuse(), 0) << "the host must refuse";
    // ElementsAre with one matcher demands exactly one problem, so a host that reported the misuse
    // twice would fail as well.
    EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr(c.expected)));
  }
}

// A failed NewText or NewRef hands back the zero value, so a caller that disposes of whatever it
// received stays within the rules. The calls are still logged, as t0 and r0.
TEST(SimHostStrictness, ZeroTextsAndZeroReferencesAreDisposedWithoutComplaint) {
  SimHost host;
  HostText zero{};
  EXPECT_EQ(DisposeText(zero), 0);
  EXPECT_EQ(DisposeRef(0), 0);
  EXPECT_THAT(host.LogLines(), ElementsAre("DisposeText t0", "DisposeRef r0"));
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostStrictness, AnUnlockAfterAFailedLockKeepsTheBracketBalanced) {
  SimHost host;
  const std::uint32_t h = NewHandle(4);
  // Fails the lock sub-operation alone, so the unlock below reaches the host's normal handling.
  // Without the allowance tested here it would be reported as an unlock of a handle that is not
  // locked.
  host.FailCode(kHostHandleOp, kHandleLock);
  EXPECT_EQ(Lock(h), nullptr);
  EXPECT_EQ(Unlock(h), 0);
  EXPECT_EQ(host.LockDepth(h), 0);
  DisposeHandle(h);
  EXPECT_TRUE(HostIsClean(host));
}

// A shrink releases the removed elements under a lock; when the host fails that lock the
// plug-in still shrinks, and the texts cut off are the failing host's to lose.
TEST(SimHostStrictness, TextsCutOffByAShrinkRightAfterAFailedLockAreCountedApart) {
  struct Case {
    const char* name;
    bool lockFails;
    bool resizeFails;
    std::size_t lost;
  } const cases[] = {
      {"lock failed, shrink granted", true, false, 2},
      {"lock failed, shrink refused", true, true, 2},
      {"lock given, shrink granted", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    // Four texts of 16 bytes make a 64-byte block, so the resize to 32 below keeps a and b and
    // cuts off c and d.
    HostVariable v = host.MakeTextArray({u"a", u"b", u"c", u"d"});
    const std::uint32_t h = GetArrayHandle(&v);
    // The count starts when the failure is armed, so this fails the very next call, the lock. The
    // arming before the resize works the same way, which is why it has to come after the unlock.
    if (c.lockFails) host.FailNthCall(1);
    Lock(h);
    Unlock(h);
    if (c.resizeFails) host.FailNthCall(1);
    EXPECT_EQ(Resize(h, 32) == 0, !c.resizeFails);
    // The array size is the highest index, not the count, so 1 means two elements. It is lowered
    // even when the resize was refused, and Release then lets go of a and b and no longer sees c
    // and d.
    SetArraySize(&v, 1);
    host.Release(v);
    EXPECT_EQ(host.LiveTexts(), 2u) << "c and d: no element holds them any more";
    // The texts are written off when a lock on the handle failed just before the shrink. Where the
    // lock was given, the result is 0 and the two stay live, so they would still show as a leak.
    EXPECT_EQ(host.ReleaseLostInFailedShrinks(), c.lost);
    EXPECT_EQ(host.LiveTexts(), 2u - c.lost);
    EXPECT_TRUE(HostSawNoProblem(host));
  }
}

TEST(SimHostStrictness, LeakReportNamesEveryLiveValueAndLocksStillHeld) {
  SimHost host;
  const std::uint32_t h = NewHandle(12);
  // Makes h1 appear twice in the report: once as not disposed and once as still locked.
  Lock(h);
  const HostText t = NewText(u"left");
  const std::uint32_t r = NewRef();
  HostVariable result{};
  // The command's argument list is a second handle, but RunCommand disposes it, so what remains
  // from this call is the object held by result.
  RunCommand(kCommandNewObject, {}, &result);
  EXPECT_FALSE(host.Clean());
  EXPECT_THAT(host.LeakReport(),
              ElementsAre("handle h1 of 12 bytes not disposed", "handle h1 still locked (1)",
                          "text t1 \"left\" not disposed", "reference r1 not disposed", "object o1 not released"));
  Unlock(h);
  DisposeHandle(h);
  DisposeText(t);
  DisposeRef(r);
  Clear(&result);
  EXPECT_TRUE(HostIsClean(host));
}

// --- Failure injection -----------------------------------------------------------------

TEST(SimHostFailures, TheKthCallFailsAndOnlyThatOne) {
  SimHost host;
  NewHandle(4);
  // Counted from here, not from the start of the host: the handle made above does not count, first
  // is call 1 and second is call 2.
  host.FailNthCall(2, 0x4242);
  const std::uint32_t first = NewHandle(4);
  const HostCallBlock second = HandleCall(kHandleNew, 0, 4);
  const std::uint32_t third = NewHandle(4);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(LoadU32(second.pointer), 0u);
  EXPECT_EQ(ErrorOf(second), 0x4242);
  EXPECT_NE(third, 0u);
  // The handle from before the arming, first and third. The failed call made none.
  EXPECT_EQ(host.LiveHandles(), 3u);
  ASSERT_EQ(host.Log().size(), 4u);
  // Entry 2 of the log is the third call overall, which is the second since the failure was armed.
  EXPECT_TRUE(host.Log()[2].injected);
  EXPECT_FALSE(host.Log()[3].injected);
  EXPECT_TRUE(HostSawNoProblem(host));
}

// Benchmarks switch the log off for millions of calls; counting, failure injection and the
// strictness checks must go on regardless, or those runs would prove nothing.
TEST(SimHostFailures, WithTheLogOffCallsAreStillCountedFailedAndChecked) {
  SimHost host;
  host.SetLogging(false);
  host.FailNthCall(2, 0x4242);
  const std::uint32_t first = NewHandle(4);
  const HostCallBlock second = HandleCall(kHandleNew, 0, 4);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(ErrorOf(second), 0x4242);
  EXPECT_EQ(LoadU32(second.pointer), 0u);
  EXPECT_EQ(DisposeHandle(first), 0);
  EXPECT_NE(DisposeHandle(first), 0);  // a second disposal is still caught
  // Two new-handle calls and two disposals. The injected failure and the refused disposal count
  // like any other call.
  EXPECT_EQ(host.CallCount(), 4u);
  EXPECT_TRUE(host.Log().empty());
  EXPECT_EQ(host.Problems().size(), 1u);
}

TEST(SimHostFailures, ACodeFailsEveryTimeAndASubOperationOnlyItself) {
  SimHost host;
  host.FailCode(kHostHandleOp, kHandleNew);
  EXPECT_EQ(NewHandle(4), 0u);
  EXPECT_EQ(NewHandle(8), 0u);
  // Made through the host object instead of a call, so the failure set for new handles does not
  // touch it.
  const std::uint32_t h = host.MakeHandle(4);
  EXPECT_NE(Lock(h), nullptr) << "other sub-operations still work";
  Unlock(h);
  host.ClearFailures();
  EXPECT_NE(NewHandle(4), 0u);
  // Without a sub-operation the failure covers the whole code. It repeats until cleared, unlike
  // the single shot of FailNthCall.
  host.FailCode(kHostNewText);
  // t0 is the name of the zero text, which is what a failed call leaves in textValue.
  EXPECT_EQ(host.NameOfText(NewText(u"a")), "t0");
  EXPECT_EQ(host.NameOfText(NewText(u"b")), "t0");
  EXPECT_EQ(host.LiveTexts(), 0u);
}

// The same mix of calls a command makes, over and over: a handle locked, unlocked and
// resized, texts made and disposed. Returns each call's error.
std::vector<std::uint16_t> ScriptedCalls(SimHost& host, int rounds) {
  std::vector<std::uint16_t> errors;
  // The helper is not a host call, so the first lock of the script is the first call a schedule
  // decides on.
  const std::uint32_t h = host.MakeHandle(16);
  for (int i = 0; i < rounds; ++i) {
    HostCallBlock lock = HandleCall(kHandleLock, h);
    errors.push_back(ErrorOf(lock));
    // Unlocked even if the lock failed, and the text below is disposed even if it was never made.
    // The host accepts both, so the sequence of calls is the same whatever the schedule fails, and
    // runs can be compared call by call.
    errors.push_back(Unlock(h));
    // Sizes cycle through 16, 32 and 48 bytes, so the script both grows and shrinks the block.
    errors.push_back(Resize(h, 16 + 16 * static_cast<std::uint32_t>(i % 3)));
    const HostCallBlock text = Call(kHostNewText, [](HostCallBlock& b) { StoreU32(b.pointer, AddressOf(u"t")); });
    errors.push_back(ErrorOf(text));
    errors.push_back(DisposeText(text.textValue));
  }
  return errors;
}

TEST(SimHostFaultSchedule, TheSameSeedFailsTheSameCallsOfARunTheSameWay) {
  // Each run has a fresh host, so call numbers and the names in the records start again and equal
  // runs give equal strings. Forty rounds of five calls give the schedule 200 calls to decide on.
  const auto run = [](std::uint64_t seed) {
    SimHost host;
    host.SetFaultSchedule(FaultSchedule::FromSeed(seed));
    std::vector<std::uint16_t> errors = ScriptedCalls(host, 40);
    std::vector<std::string> applied;
    for (const AppliedFault& f : host.AppliedFaults()) {
      applied.push_back(std::to_string(f.call) + " " + f.text + ": " + Describe(f.fault));
    }
    return std::make_pair(errors, applied);
  };
  for (const std::uint64_t seed : {0ull, 1ull, 77ull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(run(seed), run(seed));
    // The records are compared rather than the errors, because a lock that gives no address
    // reports error 0 and would not show there. For the largest seed, seed + 1 wraps to 0.
    EXPECT_NE(run(seed).second, run(seed + 1).second);
  }
}

TEST(SimHostFaultSchedule, ARefusedResizeMovesTheBlockButKeepsItsSizeAndBytes) {
  SimHost host;
  const std::uint32_t h = NewHandle(8);
  unsigned char* data = Lock(h);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<unsigned char>(i + 1);
  Unlock(h);
  // Call 1 is the first call after the schedule is set, so the resize below is hit and the three
  // calls above are not counted.
  host.SetFaultSchedule(FaultSchedule::Listed({{1, {HostFault::Kind::Refusal, kRefusedError}}}));
  EXPECT_EQ(Resize(h, 32), kRefusedError);
  // The block moved although the resize was refused, so a caller must read the address again after
  // a failure too. The bytes are intact, but at the new place.
  EXPECT_NE(WordData(h), data);
  EXPECT_TRUE(test::Poisoned(data));
  EXPECT_EQ(host.HandleSize(h), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(WordData(h)[i], i + 1);
  DisposeHandle(h);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostFaultSchedule, EachFaultIsAnsweredAsItSaysAndRecordedWithItsCall) {
  SimHost host;
  const std::uint32_t h = host.MakeHandle(4);
  host.SetFaultSchedule(FaultSchedule::Listed({
      {1, {HostFault::Kind::NoAddress, 0}},          // a lock: no address, no error
      {3, {HostFault::Kind::NoAddress, 0}},          // a resize: no such fault, so an error
      {4, {HostFault::Kind::Error, 0x8000}},         // armed below as well: the arming wins
      {5, {HostFault::Kind::Refusal, kRefusedError}},  // a text: an error
  }));
  // Call 4 is also in the schedule with 0x8000; the 0x0404 returned below shows which of the two
  // applies.
  host.FailNthCall(4, 0x0404);
  const HostCallBlock lock = HandleCall(kHandleLock, h);
  EXPECT_EQ(LoadU32(lock.param3), 0u);
  EXPECT_EQ(ErrorOf(lock), 0);
  EXPECT_EQ(Unlock(h), 0);
  EXPECT_EQ(Resize(h, 8), kInjectedError);
  EXPECT_EQ(Resize(h, 8), 0x0404);
  EXPECT_EQ(host.NameOfText(NewText(u"x")), "t0");
  // The text that failed took no number, so the next one made is t1.
  EXPECT_EQ(host.NameOfText(NewText(u"y")), "t1");
  std::vector<std::string> applied;
  // Call 4 is missing from the list below because it failed through FailNthCall, not through the
  // schedule. The resize and the text show the fault as it was applied, error 0x0101, not the kind
  // that was listed.
  for (const AppliedFault& f : host.AppliedFaults()) applied.push_back(std::to_string(f.call) + " " + f.text + ": " + Describe(f.fault));
  EXPECT_THAT(applied, ElementsAre("1 Lock h1: no address, no error", "3 Resize h1 8: error 0x0101",
                                   "5 NewText \"x\": error 0x0101"));
  host.ClearFailures();
  EXPECT_NE(Lock(h), nullptr) << "cleared with the other failures";
  EXPECT_EQ(host.AppliedFaults().size(), 3u) << "what was applied stays on record";
  Unlock(h);
  DisposeHandle(h);
  DisposeText(NewText(u"z"));
}

// Each code's failure: non-zero error, the value it was asked for comes back 0, and
// nothing changes in the host.
TEST(SimHostFailures, AFailedCallAnswersZeroAndChangesNothing) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::function<void(SimHost&, HostCallBlock&)> fill;
    std::function<void(SimHost&, const HostCallBlock&)> check;
  };
  // Static so that the lambdas, which capture nothing, can share these with the loop. The loop
  // sets handle, liveText and liveRef anew for each case, since values from an earlier case belong
  // to a host that is gone.
  static const std::u16string text = u"abc";
  static HostVariable variable{};
  static HostVariable result{};
  static std::uint32_t handle = 0;
  static HostText liveText{};
  static std::uint32_t liveRef = 0;
  const Case cases[] = {
      {"new handle", kHostHandleOp, [](SimHost&, HostCallBlock& b) { StoreU32(b.param1, kHandleNew); StoreU32(b.param2, 8); },
       [](SimHost& h, const HostCallBlock& b) { EXPECT_EQ(LoadU32(b.pointer), 0u); EXPECT_EQ(h.LiveHandles(), 1u); }},
      {"lock", kHostHandleOp, [](SimHost&, HostCallBlock& b) { StoreU32(b.param1, kHandleLock); StoreU32(b.pointer, handle); },
       [](SimHost&, const HostCallBlock& b) { EXPECT_EQ(LoadU32(b.param3), 0u); }},
      {"resize", kHostHandleOp,
       [](SimHost&, HostCallBlock& b) { StoreU32(b.param1, kHandleResize); StoreU32(b.pointer, handle); StoreU32(b.param2, 32); },
       [](SimHost& h, const HostCallBlock&) { EXPECT_EQ(h.HandleSize(handle), 4u); }},
      {"dispose handle", kHostHandleOp,
       [](SimHost&, HostCallBlock& b) { StoreU32(b.param1, kHandleDispose); StoreU32(b.pointer, handle); },
       [](SimHost& h, const HostCallBlock&) { EXPECT_TRUE(h.IsLiveHandle(handle)); }},
      {"new text", kHostNewText, [](SimHost&, HostCallBlock& b) { StoreU32(b.pointer, AddressOf(text.c_str())); },
       [](SimHost& h, const HostCallBlock& b) { EXPECT_EQ(h.NameOfText(b.textValue), "t0"); EXPECT_EQ(h.LiveTexts(), 1u); }},
      {"dispose text", kHostDisposeText, [](SimHost&, HostCallBlock& b) { b.textValue = liveText; },
       [](SimHost& h, const HostCallBlock&) { EXPECT_TRUE(h.IsLiveText(liveText)); }},
      {"set result", kHostSetTextResult,
       [](SimHost&, HostCallBlock& b) { b.textValue = liveText; StoreU32(b.pointer, AddressOf(text.c_str())); },
       [](SimHost& h, const HostCallBlock& b) {
         // On success this field would hold a new text and the old one would be dead. After a
         // failure the caller still owns the value it passed in.
         EXPECT_EQ(std::memcmp(b.textValue.bytes, liveText.bytes, 16), 0) << "the current result stays";
         EXPECT_TRUE(h.IsLiveText(liveText));
         EXPECT_EQ(h.LiveTexts(), 1u);
       }},
      {"new reference", kHostNewRef, [](SimHost&, HostCallBlock& b) { StoreU32(b.variablePtr, 0); StoreU32(b.param1, 0); },
       [](SimHost& h, const HostCallBlock& b) { EXPECT_EQ(LoadU32(b.refValue), 0u); EXPECT_EQ(h.LiveRefs(), 1u); }},
      {"dispose reference", kHostDisposeRef, [](SimHost&, HostCallBlock& b) { StoreU32(b.refValue, liveRef); },
       [](SimHost& h, const HostCallBlock&) { EXPECT_TRUE(h.IsLiveRef(liveRef)); }},
      {"clear", kHostClearVariable,
       [](SimHost& h, HostCallBlock& b) { variable = h.MakeTextArray({u"", u"a"}); StoreU32(b.variablePtr, AddressOf(&variable)); },
       [](SimHost& h, const HostCallBlock&) { EXPECT_EQ(variable.kind, 34); EXPECT_EQ(h.LiveTexts(), 3u); }},
      {"version", kHostVersion, [](SimHost&, HostCallBlock& b) { StoreU32(b.param3, kVersionKey); },
       [](SimHost&, const HostCallBlock& b) { EXPECT_EQ(LoadU32(b.param2), 0u); }},
      {"run", kHostRunCommand,
       [](SimHost&, HostCallBlock& b) {
         // A pattern no successful reply would leave, so that any write to the result shows; the
         // check below looks for 0x11 still in the kind.
         std::memset(&result, 0x11, sizeof result);
         StoreU32(b.param1, kCommandNewObject);
         StoreU32(b.param2, 0);
         StoreU32(b.variablePtr, 0);
         StoreU32(b.resultPtr, AddressOf(&result));
       },
       [](SimHost& h, const HostCallBlock&) { EXPECT_EQ(result.kind, 0x11); EXPECT_EQ(h.LiveObjects(), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    // One live handle, text and reference per case form the baseline: a count of 1 in the checks
    // means that the failed call added nothing and removed nothing. These helpers add no log
    // entry, so the log holds the tested call alone.
    handle = host.MakeHandle(4);
    liveText = host.MakeText(u"live");
    liveRef = host.MakeRef();
    // With no sub-operation given, each handle case is failed by its code, whichever operation it
    // asks for.
    host.FailCode(c.code, std::nullopt, 0x0BAD);
    // Filled by hand and not through Call, because these fill functions also need the host.
    HostCallBlock b = JunkBlock();
    StoreAt<std::uint16_t>(b.error, 0, 0);
    c.fill(host, b);
    SimHost::Callback()(c.code, &b);
    EXPECT_EQ(ErrorOf(b), 0x0BAD);
    // For the clear case the count of 3 is liveText plus the two texts of the array, so the empty
    // string at element 0 is a live text as well.
    c.check(host, b);
    EXPECT_TRUE(HostSawNoProblem(host));
    ASSERT_EQ(host.Log().size(), 1u);
    EXPECT_TRUE(host.Log()[0].injected);
  }
}

// --- Clearing variables (-410) ------------------------------------------------------------

TEST(SimHostClear, ReleasesWhatEachKindHoldsAndLeavesItUndefined) {
  struct Case {
    const char* name;
    std::function<HostVariable(SimHost&)> make;
  };
  // The values are built by the host's helpers or by hand, with no host call, so the log of each
  // case holds the one Clear line.
  const Case cases[] = {
      {"Undefined", [](SimHost& h) { return h.MakeUndefined(); }},
      {"Integer", [](SimHost& h) { return h.MakeInteger(-5); }},
      {"Text", [](SimHost& h) { return h.MakeTextVariable(u"t"); }},
      {"Text holding no text", [](SimHost&) { HostVariable v{}; v.kind = 33; return v; }},
      {"Reference", [](SimHost& h) { return h.MakeReference(); }},
      {"Reference 0", [](SimHost&) { HostVariable v{}; v.kind = 10; return v; }},
      {"Object", [](SimHost& h) { return h.MakeObjectVariable(); }},
      {"Object 0", [](SimHost&) { HostVariable v{}; v.kind = 38; return v; }},
      {"HandleRecord", [](SimHost& h) { return h.MakeHandleRecord(0); }},
      {"TextArray", [](SimHost& h) { return h.MakeTextArray({u"", u"a", u"b"}); }},
      {"TextArray with zero elements",
       [](SimHost& h) { return h.MakeArray(ValueKind::TextArray, 2); }},
      {"ReferenceArray", [](SimHost& h) { return h.MakeReferenceArray(3); }},
      {"ReferenceArray with a 0 element",
       [](SimHost& h) {
         // Two 4-byte elements: element 0 stays zero and element 1 holds a live reference.
         // Clearing must pass over the zero and release the other.
         std::vector<unsigned char> block(8, 0);
         StoreAt(block.data(), 4, h.MakeRef());
         return h.MakeArray(ValueKind::ReferenceArray, 1, block);
       }},
      {"ObjectArray", [](SimHost& h) { return h.MakeObjectArray(2); }},
      {"ObjectArray with a 0 element",
       [](SimHost& h) {
         // The reverse of the reference case: the live object comes first and the zero element
         // after it.
         std::vector<unsigned char> block(8, 0);
         StoreAt(block.data(), 0, h.MakeObject());
         return h.MakeArray(ValueKind::ObjectArray, 1, block);
       }},
      {"HandleRecordArray", [](SimHost& h) { return h.MakeHandleRecordArray(2, 4); }},
      {"ArrayOfArrays of text rows",
       [](SimHost& h) { return h.MakeArrayOfArrays({h.MakeTextArray({u""}), h.MakeTextArray({u"", u"x"})}); }},
      {"ArrayOfArrays nested",
       [](SimHost& h) {
         // The reference array sits two levels down, so the clear has to follow rows within rows
         // to release it.
         HostVariable inner = h.MakeArrayOfArrays({h.MakeReferenceArray(1)});
         return h.MakeArrayOfArrays({inner, h.MakeUndefined()});
       }},
      {"ArrayOfArrays without a block", [](SimHost&) { HostVariable v{}; v.kind = 13; return v; }},
      {"RealArray", [](SimHost& h) { return h.MakeArray(ValueKind::RealArray, 3); }},
      {"BitArray with the default 2-byte block",
       [](SimHost& h) {
         // Size 8 makes a 2-byte block, while size 0 needs 1 byte. A block larger than its size
         // calls for is accepted; one that is too small is a reported problem.
         HostVariable v = h.MakeArray(ValueKind::BitArray, 8);
         SetArraySize(&v, 0);
         return v;
       }},
      {"Kind20", [](SimHost& h) { return h.MakeArray(ValueKind::Kind20, 1); }},
      {"Kind18", [](SimHost& h) { return h.MakeOpaque(18); }},
      {"code without a layout", [](SimHost& h) { return h.MakeOpaque(200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    HostVariable v = c.make(host);
    // Saved before the call, because Clear overwrites the kind and the log line names the old one.
    const int kind = v.kind;
    EXPECT_EQ(Clear(&v), 0);
    EXPECT_EQ(v.kind, static_cast<std::uint8_t>(ValueKind::Undefined));
    EXPECT_THAT(host.LogLines(), ElementsAre("Clear " + std::to_string(kind)));
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST(SimHostClear, ARowIsReleasedThroughItsTwelveBytesAlone) {
  SimHost host;
  HostVariable array = host.MakeArrayOfArrays({host.MakeTextArray({u"", u"keep"}), host.MakeTextArray({u"", u"go"})});
  // Locked, as the plug-in holds a block whose rows it clears: a compacting host would
  // otherwise move it away from under the row's address.
  unsigned char* block = Lock(GetArrayHandle(&array));
  // A copy of row 0, so that the test can show that clearing row 1 does not touch its neighbour.
  unsigned char row0[12];
  std::memcpy(row0, block, 12);
  // Row 1 ends the block: reading past its 12 bytes would trip ASan inside the host.
  EXPECT_EQ(Clear(block + 12), 0);
  EXPECT_EQ(block[12], static_cast<std::uint8_t>(ValueKind::Undefined));
  // The row's handle is zeroed together with its kind, so releasing the whole array later does not
  // dispose that block a second time.
  EXPECT_EQ(GetArrayHandle(block + 12), 0u);
  EXPECT_EQ(std::memcmp(block, row0, 12), 0) << "row 0 is untouched";
  // The two texts of row 0 remain, the empty one and "keep"; both texts of row 1 are gone.
  EXPECT_EQ(host.LiveTexts(), 2u);
  Unlock(GetArrayHandle(&array));
  host.Release(array);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostClear, ARowCannotHoldATextAndAPartOfOneIsReported) {
  SimHost host;
  // Size 0 means one element, so the block is a single row of 12 bytes.
  HostVariable array = host.MakeArray(ValueKind::ArrayOfArrays, 0);
  unsigned char* row = Lock(GetArrayHandle(&array));
  // Kind 33 is a text, whose 16-byte value cannot fit in a 12-byte row.
  row[0] = 33;
  Clear(row);
  EXPECT_TRUE(HostSawNoProblem(host)) << "zero bytes after the kind are a plain empty row";
  // Set again because the clear before it turned the kind back to undefined. The non-zero byte
  // added next is what makes the same row a problem.
  row[0] = 33;
  row[5] = 1;
  Clear(row);
  EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr("holding part of a host value")));
  Unlock(GetArrayHandle(&array));
  host.Release(array);
}

TEST(SimHostClear, AnArrayClaimingMoreThanItsBlockHoldsIsReported) {
  SimHost host;
  HostVariable v = host.MakeTextArray({u"", u"a"});
  // Claims three elements, 3 * 16 = 48 bytes, for a block made for two, 32 bytes.
  SetArraySize(&v, 2);
  Clear(&v);
  EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr("arraySize 2 needs 48 bytes but block h1 holds 32")));
  EXPECT_EQ(host.LiveTexts(), 0u) << "the elements that exist are still released";
}

TEST(SimHostClear, ElementsThatAreNotLiveAreReported) {
  struct Case {
    const char* name;
    std::function<HostVariable(SimHost&)> make;
    const char* expected;
  };
  const Case cases[] = {
      {"text disposed earlier",
       [](SimHost& h) {
         HostVariable v = h.MakeTextArray({u"", u"a"});
         HostText t;
         // Copies the value of element 1, at byte 16, and releases that text behind the array's
         // back. The array keeps the dead value, so Clear disposes it a second time. It is t2
         // because the empty element 0 was made first.
         std::memcpy(t.bytes, h.HandleData(GetArrayHandle(&v)) + 16, 16);
         h.ReleaseText(t);
         return v;
       },
       "text t2 disposed twice"},
      {"unknown object",
       [](SimHost& h) {
         std::vector<unsigned char> block(4);
         // A number the host never gave out, in a block of the right size, so the element is the
         // one thing wrong.
         StoreAt<std::uint32_t>(block.data(), 0, 0x99);
         return h.MakeArray(ValueKind::ObjectArray, 0, block);
       },
       "is not an object of this host"},
      {"unknown block", [](SimHost&) { HostVariable v{}; v.kind = 34; SetArrayHandle(&v, 0x4000); return v; },
       "unknown handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    HostVariable v = c.make(host);
    Clear(&v);
    EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr(c.expected)));
  }
}

// --- Version and host commands ----------------------------------------------------------

TEST(SimHostVersion, AnswersTheWholeSettableParam2) {
  SimHost host;
  EXPECT_EQ(LoadU32(VersionCall().param2), kDefaultVersion);
  // The values include one with its upper half set, which shows that the host answers all 32 bits
  // and does not cut the number to 16.
  for (std::uint32_t v : {0x1400u, 0x13FFu, 0xABCD1400u, 0xFFFFu}) {
    host.SetVersion(v);
    const HostCallBlock b = VersionCall();
    EXPECT_EQ(LoadU32(b.param2), v);
    EXPECT_EQ(ErrorOf(b), 0);
  }
  EXPECT_THAT(host.LogLines(), ElementsAre("Version", "Version", "Version", "Version", "Version"));
}

TEST(SimHostCommands, BothObjectCommandsMakeALiveObject) {
  SimHost host;
  HostVariable result{};
  // A junk kind, to show that the command replaces what the result held.
  result.kind = 5;
  ASSERT_EQ(RunCommand(kCommandNewObject, {}, &result), 0);
  EXPECT_EQ(result.kind, 38);
  EXPECT_TRUE(host.IsLiveObject(LoadAt<std::uint32_t>(result.payload)));

  // Command 1218 takes exactly these two: the text {} and the number 38, which is also the kind of
  // the result.
  HostVariable args[2] = {host.MakeTextVariable(u"{}"), host.MakeInteger(38)};
  HostVariable second{};
  ASSERT_EQ(RunCommand(kCommandNewObjectOfKind, {&args[0], &args[1]}, &second), 0);
  EXPECT_EQ(second.kind, 38);
  EXPECT_TRUE(host.IsLiveObject(LoadAt<std::uint32_t>(second.payload)));
  EXPECT_NE(LoadAt<std::uint32_t>(second.payload), LoadAt<std::uint32_t>(result.payload));
  // The argument list is 0 bytes for the first command and 2 * 4 = 8 for the second. The last
  // number on each Run line is the argument count.
  EXPECT_THAT(host.LogLines(),
              ElementsAre("NewHandle 0", "Lock h1", "Run 1471 0", "Unlock h1", "DisposeHandle h1",  //
                          "NewHandle 8", "Lock h2", "Run 1218 2", "Unlock h2", "DisposeHandle h2"));

  Clear(&result);
  Clear(&second);
  // Of the two arguments the text alone holds something of the host's, so the integer needs no
  // release.
  host.Release(args[0]);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostCommands, Command1218ChecksItsTwoArguments) {
  struct Case {
    const char* name;
    std::function<std::vector<HostVariable>(SimHost&)> args;
  };
  const Case cases[] = {
      {"text is not {}", [](SimHost& h) { return std::vector<HostVariable>{h.MakeTextVariable(u"[]"), h.MakeInteger(38)}; }},
      {"number is not 38", [](SimHost& h) { return std::vector<HostVariable>{h.MakeTextVariable(u"{}"), h.MakeInteger(39)}; }},
      {"first is no Text", [](SimHost& h) { return std::vector<HostVariable>{h.MakeInteger(38), h.MakeInteger(38)}; }},
      {"one argument", [](SimHost& h) { return std::vector<HostVariable>{h.MakeTextVariable(u"{}")}; }},
      {"a flag that is not 0", [](SimHost& h) {
         std::vector<HostVariable> args{h.MakeTextVariable(u"{}"), h.MakeInteger(38)};
         // Kind and number are both right here, so the flag is what the host must refuse.
         args[1].flag = 3;
         return args;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHost host;
    std::vector<HostVariable> args = c.args(host);
    std::vector<HostVariable*> pointers;
    // Taken once the vector is complete, since growing it would move the variables and leave these
    // addresses dangling.
    for (HostVariable& a : args) pointers.push_back(&a);
    HostVariable result{};
    result.kind = 5;
    EXPECT_NE(RunCommand(kCommandNewObjectOfKind, pointers, &result), 0);
    EXPECT_EQ(result.kind, 5) << "nothing written";
    EXPECT_THAT(host.Problems(), ElementsAre(HasSubstr("Run 1218")));
    EXPECT_EQ(host.LiveObjects(), 0u);
  }
}

TEST(SimHostCommands, RepliesCanBeChosenPerCommand) {
  SimHost host;
  // The command succeeds but answers with kind 9 and payload 7 instead of an object, which lets a
  // test see how a caller takes an unexpected result.
  host.SetCommandReply(kCommandNewObject, CommandReply::Kind(9, 7));
  HostVariable result{};
  result.kind = 5;
  EXPECT_EQ(RunCommand(kCommandNewObject, {}, &result), 0);
  EXPECT_EQ(result.kind, 9);
  EXPECT_EQ(LoadAt<std::uint32_t>(result.payload), 7u);

  // Error 0 with the result left untouched: success alone does not prove that a value was written.
  host.SetCommandReply(kCommandNewObject, CommandReply::Nothing());
  HostVariable untouched{};
  untouched.kind = 5;
  EXPECT_EQ(RunCommand(kCommandNewObject, {}, &untouched), 0);
  EXPECT_EQ(untouched.kind, 5);

  // An error is returned and the result is again not written, so its kind stays 5.
  host.SetCommandReply(kCommandNewObject, CommandReply::Refused());
  EXPECT_EQ(RunCommand(kCommandNewObject, {}, &untouched), kRefusedError);
  EXPECT_EQ(untouched.kind, 5);
  EXPECT_TRUE(HostIsClean(host));
}

// --- Texts and the text result ------------------------------------------------------------

TEST(SimHostTexts, NewTextCopiesTheCharactersDuringTheCall) {
  SimHost host;
  std::u16string source = u"h\u00e9llo \U0001F600";
  const HostText t = NewText(source);
  // Changing the source afterwards must not show in the text, so a caller may free its characters
  // as soon as the call returns.
  source[0] = u'X';
  EXPECT_EQ(host.TextContent(t), u"h\u00e9llo \U0001F600");
  // An empty string still makes a real text with a number of its own, which has to be disposed
  // like any other; it is not the zero text t0.
  EXPECT_EQ(host.NameOfText(NewText(u"")), "t2");
  // The log is UTF-8 while texts are UTF-16, so the surrogate pair of the emoji appears as one
  // four-byte sequence.
  EXPECT_THAT(host.LogLines(), ElementsAre("NewText \"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "NewText \"\""));
}

TEST(SimHostTexts, SetResultReplacesTheCurrentResultWithANewText) {
  SimHost host;
  // The zero text is accepted as the current result, which is the state before any result has been
  // set.
  const HostText first = SetResultCall(HostText{}, u"one").textValue;
  EXPECT_EQ(host.TextContent(first), u"one");
  const HostText second = SetResultCall(first, u"two").textValue;
  EXPECT_EQ(host.TextContent(second), u"two");
  EXPECT_FALSE(host.IsLiveText(first)) << "a caller that keeps the old value holds a dead text";
  EXPECT_THAT(host.LogLines(), ElementsAre("SetResult t0 \"one\"", "SetResult t1 \"two\""));
  // Two results were set, but the second call disposed the first text, so replacing a result does
  // not pile texts up.
  EXPECT_EQ(host.LiveTexts(), 1u);
}

// --- Host-side helpers ------------------------------------------------------------------

TEST(SimHostHelpers, TextArraysRoundTripAndFaultyOnesAreNamed) {
  SimHost host;
  HostVariable v = host.MakeTextArray({u"", u"a", u"bc"});
  // Three elements and a size of 2, because the size is the index of the last element.
  EXPECT_EQ(GetArraySize(&v), 2);
  EXPECT_THAT(host.ReadTextArray(v), ElementsAre(u"", u"a", u"bc"));

  // Made without a block of its own, this array has zero elements, which are not live texts. It
  // can be released but not read.
  HostVariable grown = host.MakeArray(ValueKind::TextArray, 1);
  EXPECT_THROW(host.ReadTextArray(grown), std::runtime_error);
  HostVariable undefined = host.MakeUndefined();
  EXPECT_THROW(host.ReadTextArray(undefined), std::runtime_error);
  // Size 1 needs two 16-byte elements, 32 bytes, and the block given has 16. The line below fails
  // for another reason: a single text is not an array kind.
  EXPECT_THROW(host.MakeArray(ValueKind::TextArray, 1, std::vector<unsigned char>(16)), std::invalid_argument);
  EXPECT_THROW(host.MakeArray(ValueKind::Text, 0), std::invalid_argument);
  host.Release(v);
  host.Release(grown);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(SimHostHelpers, ArrayBlocksHaveTheKindsByteCounts) {
  // The count n is the highest index, so a block holds n + 1 elements: text array 2 is 3 * 16 = 48
  // bytes and array of arrays 2 is 3 * 12 = 36. Bits are packed, so n = 7 is eight bits in 1 byte
  // and n = 8 needs a second.
  struct Case {
    ValueKind kind;
    std::int32_t n;
    std::size_t bytes;
  } const cases[] = {
      {ValueKind::ArrayOfArrays, 2, 36}, {ValueKind::RealArray, 0, 8},     {ValueKind::Kind15, 3, 8},
      {ValueKind::Kind16, 1, 8},         {ValueKind::Kind17, 1, 12},       {ValueKind::ReferenceArray, 0, 4},
      {ValueKind::Kind20, 1, 84},        {ValueKind::BitArray, 0, 1},      {ValueKind::BitArray, 7, 1},
      {ValueKind::BitArray, 8, 2},       {ValueKind::HandleRecordArray, 1, 16}, {ValueKind::Kind32, 2, 12},
      {ValueKind::TextArray, 2, 48},     {ValueKind::ObjectArray, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " n=" + std::to_string(c.n));
    SimHost host;
    HostVariable v = host.MakeArray(c.kind, c.n);
    EXPECT_EQ(host.HandleSize(GetArrayHandle(&v)), c.bytes);
    host.Release(v);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST(SimHostHelpers, OpaqueKindsKeepTheirBytes) {
  SimHost host;
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{18}, std::uint8_t{21}, std::uint8_t{24}}) {
    const HostVariable v = host.MakeOpaque(kind);
    EXPECT_EQ(v.kind, kind);
    // Samples a byte far into the payload, so filling just the first few would not pass.
    EXPECT_EQ(v.payload[257], kOpaqueByte);
  }
}

// --- One host at a time -------------------------------------------------------------------

TEST(SimHostLife, OnlyOneHostIsActiveAndCallsWithoutOneAreRefused) {
  {
    SimHost host;
    EXPECT_EQ(SimHost::Active(), &host);
    // The constructor refuses while another host is alive. Calls carry no host, so the callback
    // needs a single active one to answer them.
    EXPECT_THROW(SimHost second, std::logic_error);
  }
  EXPECT_EQ(SimHost::Active(), nullptr);
  // The count is kept for the whole process, so the test compares it with its earlier value and
  // not with 0.
  const std::size_t before = SimHost::OrphanCalls();
  // Captured and dropped, so that whatever the orphan call prints stays out of the test output.
  testing::internal::CaptureStderr();
  const HostCallBlock b = HandleCall(kHandleNew, 0, 4);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ErrorOf(b), kRefusedError);
  EXPECT_EQ(SimHost::OrphanCalls(), before + 1);
}

// --- The allocation counter ---------------------------------------------------------------

TEST(AllocationCounter, CountsLiveBlocksOutsideTheHostOnly) {
  test::AllocationWatch watch;
  auto* p = new int(3);
  EXPECT_EQ(watch.Leaked(), 1);
  {
    SimHost host;
    host.MakeTextArray({u"", u"a", u"b"});
    EXPECT_EQ(watch.Leaked(), 1) << "the host's own bookkeeping is not counted";
  }
  delete p;
  EXPECT_EQ(watch.Leaked(), 0);
}

TEST(AllocationCounter, TheNthAllocationFails) {
  // Counted from the arming and good for one failure: the first allocation passes, the second
  // throws and the third passes again. Between this line and the throw nothing else may allocate,
  // or the count would hit the wrong one.
  test::FailNthAllocation(2);
  std::unique_ptr<int> first(new int(1));
  EXPECT_THROW(std::unique_ptr<int>(new int(2)), std::bad_alloc);
  EXPECT_TRUE(test::AllocationFailureHappened());
  std::unique_ptr<int> third(new int(3));
  test::FailNthAllocation(1);
  // The nothrow form reports the same injected failure as a null pointer instead of an exception.
  EXPECT_EQ(new (std::nothrow) int(4), nullptr);
  // Zero disarms the counter, so no later allocation in this process is failed by it.
  test::FailNthAllocation(0);
}

// --- The harness, driving the linked-in plug-in --------------------------------------------

TEST(Harness, HandshakeWritesTheVersionAndNothingElseForBothSelectors) {
  for (std::int32_t selector : {-1, -200}) {
    SCOPED_TRACE(selector);
    SimHost host;
    Harness harness(host, &OrvanePackex);
    const InitOutcome init = harness.Initialise(selector);
    EXPECT_TRUE(init.ok) << init.message;
    EXPECT_EQ(init.version, 0x1400u);
    // The version is written without asking the host for anything, so the handshake cannot fail
    // through a host call.
    EXPECT_EQ(host.CallCount(), 0u);
  }
}

TEST(Harness, ACommandRunLeavesFourTextArraysAndAResultAndReleasesCleanly) {
  SimHost host;
  Harness harness(host, &OrvanePackex);
  ASSERT_TRUE(harness.Initialise().ok);
  CommandFrame frame;
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u""});
  frame.Result() = host.MakeText(u"");
  // Started after the frame is filled, so that it measures what the run itself allocates and
  // keeps.
  test::AllocationWatch watch;
  const RunOutcome run = harness.Run(frame);
  EXPECT_EQ(watch.Leaked(), 0);
  EXPECT_GT(run.hostCalls, 0u);
  EXPECT_EQ(run.hostCalls, host.Log().size() - run.firstLogEntry);
  std::size_t elements = 0;
  for (std::size_t n = 1; n <= 4; ++n) {
    const std::vector<std::u16string> texts = host.ReadTextArray(frame.Param(n));
    // The first array sets the expected length and the other three must match it, so that one
    // index is valid in all four. Element 0 stays empty; at() throws if an array came back with no
    // elements.
    if (n == 1) elements = texts.size();
    EXPECT_EQ(texts.size(), elements) << "parameter " << n;
    EXPECT_EQ(texts.at(0), u"");
  }
  EXPECT_TRUE(host.TextContent(frame.Result()).has_value());
  harness.Release(frame);
  EXPECT_TRUE(HostIsClean(host));
}

TEST(Harness, AnAllocationFailureInsideTheCommandLeavesTheOutputsAsTheyWere) {
  SimHost host;
  Harness harness(host, &OrvanePackex);
  ASSERT_TRUE(harness.Initialise().ok);
  CommandFrame frame;
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = host.MakeTextArray({u"", u"old"});
  frame.Result() = host.MakeText(u"old");
  // A bytewise copy that shares its handles and texts with frame. It is there for comparison, and
  // only frame may be released; releasing both would dispose the same values twice.
  CommandFrame before;
  for (std::size_t n = 1; n <= 4; ++n) before.Param(n) = frame.Param(n);
  before.Result() = frame.Result();

  test::AllocationWatch watch;
  test::FailNthAllocation(1);
  const RunOutcome run = harness.Run(frame);
  // Read and disarmed before the assertions, which may allocate themselves.
  const bool failed = test::AllocationFailureHappened();
  test::FailNthAllocation(0);
  ASSERT_TRUE(failed) << "the command allocates";
  // The first allocation fails before the command has called the host at all, so there is nothing
  // to undo and the outputs can stay byte for byte the same.
  EXPECT_EQ(run.hostCalls, 0u);
  EXPECT_EQ(watch.Leaked(), 0);
  for (std::size_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(std::memcmp(&frame.Param(n), &before.Param(n), sizeof(HostVariable)), 0) << n;
  }
  EXPECT_EQ(std::memcmp(&frame.Result(), &before.Result(), 16), 0);
  harness.Release(frame);
  EXPECT_TRUE(HostIsClean(host));
}

// --- Loading a plug-in ---------------------------------------------------------------------

TEST(PluginLibrary, LoadsTheBuiltPlugInAndExplainsEveryRefusalInOneLine) {
  std::string error;
  auto plugin = PluginLibrary::Open(ORVANE_PLUGIN_PATH, error);
  ASSERT_TRUE(plugin) << error;
  EXPECT_NE(plugin->Entry(), nullptr);

  // A file that exists but is no library, to tell this refusal apart from a path that is not
  // there.
  const std::string textFile = testing::TempDir() + "not_a_plugin.so";
  if (std::FILE* f = std::fopen(textFile.c_str(), "w")) {
    std::fputs("just text\n", f);
    std::fclose(f);
  }
  // Four ways to be refused: no such file, a file that is no library, a directory, and a real
  // library without the entry point. The last one depends on a 32-bit libm being installed at that
  // path.
  struct Case {
    std::string path;
    const char* expected;
  } const cases[] = {
      {"/nonexistent/liborvane.so", "plug-in not found: /nonexistent/liborvane.so"},
      {textFile, "not a loadable plug-in: "},
      {"/tmp", "not a loadable plug-in: /tmp"},
      {"/usr/lib32/libm.so.6", "no export OrvanePackex in /usr/lib32/libm.so.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh string per case, so a message left from an earlier refusal cannot satisfy the check.
    std::string why;
    EXPECT_EQ(PluginLibrary::Open(c.path, why), nullptr);
    EXPECT_THAT(why, HasSubstr(c.expected));
    EXPECT_EQ(why.find('\n'), std::string::npos);
  }
  std::remove(textFile.c_str());
}

}  // namespace
}  // namespace orvane::sim
