// Host memory handles against the strict simulated host: which operations reach the host
// and with what, what each one answers on failure, that no data address outlives a
// resize, and that a scoped lock is matched by exactly one unlock whatever happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/handles.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/host_expect.h"


namespace orvane {
namespace {

using Lines = std::vector<std::string>;
using test::HostIsClean;

// Each test makes its own host (one per case where cases must not see each other's ids),
// so the fixture only routes the plug-in's calls to whichever host is active.
class HandlesTest : public test::HostCallsRouted {};

TEST_F(HandlesTest, DisposingHandleZeroStaysAwayFromTheHostAndClearsTheLastError) {
  sim::SimHost host;
  host.FailNthCall(1, 0x0909);
  EXPECT_EQ(NewHostHandle(4), 0u);
  ASSERT_EQ(LastHostError(), 0x0909) << "the failure must be on record before the dispose";
  const std::size_t callsBefore = host.CallCount();

  test::AllocationWatch heap;
  DisposeHostHandle(0);
  EXPECT_EQ(heap.Leaked(), 0);

  EXPECT_EQ(host.CallCount(), callsBefore) << "handle 0 reached the host";
  EXPECT_EQ(LastHostError(), 0);
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(HandlesTest, AZeroByteHandleIsARealHandleThatCanBeLockedGrownAndDisposed) {
  sim::SimHost host;
  const HostHandle h = NewHostHandle(0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(LastHostError(), 0);
  EXPECT_TRUE(host.IsLiveHandle(h));
  EXPECT_EQ(host.HandleSize(h), 0u);

  EXPECT_NE(LockHostHandle(h), nullptr) << "a zero-byte handle still has a home";
  UnlockHostHandle(h);
  ASSERT_TRUE(ResizeHostHandle(h, 4));
  unsigned char* data = LockHostHandle(h);
  ASSERT_NE(data, nullptr);
  std::memset(data, 0x11, 4);
  UnlockHostHandle(h);
  DisposeHostHandle(h);

  EXPECT_EQ(host.LogLines(), (Lines{"NewHandle 0", "Lock h1", "Unlock h1", "Resize h1 4", "Lock h1", "Unlock h1",
                                    "DisposeHandle h1"}));
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(HandlesTest, EachOperationSendsItsSubOperationAndRecordsTheHostsError) {
  // The operation runs on h1, a handle of 8 bytes that the host made, and the host fails
  // that one call with kInjected.
  constexpr std::uint16_t kInjected = 0x4321;
  struct Case {
    const char* name;
    void (*run)(HostHandle);
    std::string line;
    bool lockedBefore;  // the operation needs a lock to undo
    bool lockedAfter;   // a failed lock still counts as a lock to be undone
  } const cases[] = {
      {"new", [](HostHandle) { EXPECT_EQ(NewHostHandle(24), 0u) << "a failed create gives handle 0"; },
       "NewHandle 24", false, false},
      {"dispose", [](HostHandle h) { DisposeHostHandle(h); }, "DisposeHandle h1", false, false},
      {"resize", [](HostHandle h) { EXPECT_FALSE(ResizeHostHandle(h, 16)); }, "Resize h1 16", false, false},
      {"lock", [](HostHandle h) { EXPECT_EQ(LockHostHandle(h), nullptr) << "a failed lock gives no address"; },
       "Lock h1", false, true},
      {"unlock", [](HostHandle h) { UnlockHostHandle(h); }, "Unlock h1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    const HostHandle h = host.MakeHandle(8);
    if (c.lockedBefore) {
      ASSERT_NE(LockHostHandle(h), nullptr);
      host.ClearLog();
    }
    host.FailNthCall(1, kInjected);
    c.run(h);
    EXPECT_EQ(LastHostError(), kInjected);
    EXPECT_EQ(host.LogLines(), Lines{c.line});
    EXPECT_EQ(host.LockDepth(h), c.lockedAfter ? 1 : 0);

    if (c.lockedAfter) UnlockHostHandle(h);
    DisposeHostHandle(h);
    EXPECT_EQ(LastHostError(), 0) << "a call that succeeds replaces the failure on record";
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(HandlesTest, ResizeSucceedsOnlyWhenTheHostLeavesTheErrorAtZero) {
  // 0x0100 and 0xFF00 have a zero low byte, 0x8000 is negative as a signed 16-bit number:
  // an error read too narrowly or compared by sign would pass them as success.
  const std::uint16_t errors[] = {0, 0x0001, 0x0100, 0xFF00, 0x8000, 0xFFFF};
  for (std::uint16_t error : errors) {
    SCOPED_TRACE(error);
    sim::SimHost host;
    const HostHandle h = host.MakeHandle(8);
    if (error != 0) host.FailNthCall(1, error);
    EXPECT_EQ(ResizeHostHandle(h, 40), error == 0);
    EXPECT_EQ(LastHostError(), error);
    EXPECT_EQ(host.HandleSize(h), error == 0 ? 40u : 8u);
    DisposeHostHandle(h);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(HandlesTest, HandleZeroIsLockedAndUnlockedThroughTheHost) {
  sim::SimHost host;
  EXPECT_EQ(LockHostHandle(0), nullptr);
  UnlockHostHandle(0);
  EXPECT_EQ(host.LogLines(), (Lines{"Lock h0", "Unlock h0"}));
  EXPECT_EQ(HandleData(0), nullptr) << "no handle, no data";
  EXPECT_EQ(host.CallCount(), 2u) << "reading a handle's word is no host call";
  EXPECT_TRUE(HostIsClean(host));
}

TEST_F(HandlesTest, AResizeMovesTheDataAndTheHandlesWordFollows) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
  } const cases[] = {{8, 32}, {32, 4}, {8, 0}, {0, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    sim::SimHost host;
    const HostHandle h = NewHostHandle(c.from);
    ASSERT_NE(h, 0u);
    {
      ScopedHostLock lock(h);
      ASSERT_NE(lock.data(), nullptr);
      for (std::uint32_t i = 0; i < c.from; ++i) lock.data()[i] = static_cast<unsigned char>(0x30 + i);
    }
    unsigned char* const old = HandleData(h);
    EXPECT_EQ(old, host.HandleData(h));

    ASSERT_TRUE(ResizeHostHandle(h, c.to));
    unsigned char* const moved = HandleData(h);
    EXPECT_EQ(moved, host.HandleData(h)) << "the word must be read afresh, not remembered";
    EXPECT_NE(moved, old);
    EXPECT_TRUE(test::Poisoned(old)) << "the old home is no longer the handle's";
    for (std::uint32_t i = 0; i < c.from && i < c.to; ++i) {
      EXPECT_EQ(moved[i], 0x30 + i) << "byte " << i << " was not carried over";
    }
    {
      // Where the word says the data is: the resize's new home, unless a compacting
      // host moved it once more for the lock.
      ScopedHostLock lock(h);
      EXPECT_EQ(lock.data(), HandleData(h));
      EXPECT_EQ(lock.data() == moved, !host.Compacting());
    }
    DisposeHostHandle(h);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(HandlesTest, AScopedLockIsUndoneExactlyOnceWhateverTheLockGave) {
  enum class Handle { Live, LiveButLockFails, Zero };
  struct Case {
    const char* name;
    Handle handle;
    bool unlockEarly;  // Unlock() before the scope ends
    Lines log;
  } const cases[] = {
      {"address", Handle::Live, false, {"Lock h1", "Unlock h1"}},
      {"address, unlocked early", Handle::Live, true, {"Lock h1", "Unlock h1"}},
      {"no address", Handle::LiveButLockFails, false, {"Lock h1", "Unlock h1"}},
      {"no address, unlocked early", Handle::LiveButLockFails, true, {"Lock h1", "Unlock h1"}},
      {"handle 0", Handle::Zero, false, {"Lock h0", "Unlock h0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    const HostHandle h = c.handle == Handle::Zero ? 0 : host.MakeHandle(4);
    if (c.handle == Handle::LiveButLockFails) host.FailCode(kHostHandleOp, kHandleLock);
    {
      ScopedHostLock lock(h);
      if (c.handle == Handle::Live) {
        EXPECT_EQ(lock.data(), host.HandleData(h));
      } else {
        EXPECT_EQ(lock.data(), nullptr);
      }
      if (h != 0) {
        EXPECT_EQ(host.LockDepth(h), 1);
      }
      if (c.unlockEarly) {
        lock.Unlock();
        EXPECT_EQ(lock.data(), nullptr) << "an address must not outlive its lock";
        if (h != 0) {
          EXPECT_EQ(host.LockDepth(h), 0);
        }
      }
    }
    EXPECT_EQ(host.LogLines(), c.log);
    if (h != 0) {
      EXPECT_EQ(host.LockDepth(h), 0);
      host.ClearFailures();
      DisposeHostHandle(h);
    }
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(HandlesTest, ScopedLocksUnlockInReverseOrderUnlessUnlockedExplicitly) {
  struct Case {
    const char* name;
    bool unlockOuterFirst;
    Lines log;
  } const cases[] = {
      {"scope order", false, {"Lock h1", "Lock h2", "Unlock h2", "Unlock h1"}},
      {"outer unlocked first", true, {"Lock h1", "Lock h2", "Unlock h1", "Unlock h2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimHost host;
    const HostHandle outer = host.MakeHandle(4);
    const HostHandle inner = host.MakeHandle(4);
    {
      ScopedHostLock first(outer);
      ScopedHostLock second(inner);
      if (c.unlockOuterFirst) first.Unlock();
    }
    EXPECT_EQ(host.LogLines(), c.log);
    DisposeHostHandle(inner);
    DisposeHostHandle(outer);
    EXPECT_TRUE(HostIsClean(host));
  }
}

TEST_F(HandlesTest, AScopedLockIsUndoneWhenAnExceptionLeavesItsScope) {
  sim::SimHost host;
  const HostHandle h = host.MakeHandle(4);
  EXPECT_THROW(
      {
        ScopedHostLock lock(h);
        throw std::length_error("list too long");
      },
      std::length_error);
  EXPECT_EQ(host.LogLines(), (Lines{"Lock h1", "Unlock h1"}));
  EXPECT_EQ(host.LockDepth(h), 0);
  DisposeHostHandle(h);
  EXPECT_TRUE(HostIsClean(host));
}

}  // namespace
}  // namespace orvane
