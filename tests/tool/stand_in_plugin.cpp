// Stand-in plug-ins for the tool's tests, each wrong in one way the real plug-in is not, so
// that the tests see the tool notice it. The way is chosen when the file is built:
//   ORVANE_STAND_IN_VERSION=V   answers interface version V to the handshake and does
//                               nothing when asked for the command;
//   ORVANE_STAND_IN_OVERSIZED   answers the right version, and the command makes two
//                               host calls: it resizes the blocks of parameters 1 and 2
//                               to one element more than their arrays hold, and touches
//                               nothing else.
// The hostile ones answer the right version too; their command
//   ORVANE_STAND_IN_HANGS            grows parameter 1's block, then never returns;
//   ORVANE_STAND_IN_OVERFLOWS_STACK  recurses until the stack runs out;
//   ORVANE_STAND_IN_BREAKPOINT       runs a breakpoint instruction (int3);
//   ORVANE_STAND_IN_RAISES           raises a software exception that may not be continued
//                                    (RaiseException; on Linux the signal SIGBUS);
//   ORVANE_STAND_IN_DOES_NOTHING     returns at once, without a host call;
//   ORVANE_STAND_IN_CRASHES          writes through address 16, in the unmapped first page;
//   ORVANE_STAND_IN_HUGE_ARRAY       grows parameter 2's block by one element, then writes
//                                    arraySize 0x0FFFFFFF into parameter 1, whose block
//                                    holds one element.
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

#include "plugin/entry/dispatch.h"
#include "plugin/entry/init_record.h"
#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"

#if !defined(ORVANE_STAND_IN_VERSION) && !defined(ORVANE_STAND_IN_OVERSIZED) && !defined(ORVANE_STAND_IN_HANGS) && \
    !defined(ORVANE_STAND_IN_OVERFLOWS_STACK) && !defined(ORVANE_STAND_IN_BREAKPOINT) &&                      \
    !defined(ORVANE_STAND_IN_RAISES) && !defined(ORVANE_STAND_IN_DOES_NOTHING) &&                             \
    !defined(ORVANE_STAND_IN_CRASHES) && !defined(ORVANE_STAND_IN_HUGE_ARRAY)
#error "say which stand-in to build"
#endif
#ifndef ORVANE_STAND_IN_VERSION
#define ORVANE_STAND_IN_VERSION kPluginInterfaceVersion
#endif

using namespace orvane;

namespace {

HostCallbackFn g_host = nullptr;

// Parameter n counts from 0 here.
[[maybe_unused]] void GrowParameter(std::uint32_t data, std::size_t n) {
  if (g_host == nullptr || data == 0) return;
  unsigned char* param = PointerFrom(LoadAt<std::uint32_t>(PointerFrom(data), n * 4));
  const std::uint32_t handle = GetArrayHandle(param);
  if (handle == 0) return;
  const auto elements = static_cast<std::uint32_t>(GetArraySize(param)) + 1;
  HostCallBlock block{};
  StoreU32(block.param1, kHandleResize);
  StoreU32(block.pointer, handle);
  StoreU32(block.param2, (elements + 1) * 16);
  g_host(kHostHandleOp, &block);
}

// Parameter n (from 0) of the command, as the host laid it out.
[[maybe_unused]] unsigned char* Parameter(std::uint32_t data, std::size_t n) {
  return PointerFrom(LoadAt<std::uint32_t>(PointerFrom(data), n * 4));
}

// Always true; the compiler cannot know that the recursion below never ends.
volatile bool g_deeper = true;
// An address in the first page.
volatile std::uintptr_t g_nowhere = 16;

// Each level keeps a page of its own alive, so that the stack runs out after a few
// hundred levels, whatever the optimiser does with the rest.
[[maybe_unused]] __attribute__((noinline)) std::uint32_t Recurse(std::uint32_t depth) {
  volatile unsigned char page[4096];
  page[0] = static_cast<unsigned char>(depth);
  page[sizeof page - 1] = static_cast<unsigned char>(depth >> 8);
  if (!g_deeper) return page[0];
  return Recurse(depth + 1) + page[0] + page[sizeof page - 1];
}

[[maybe_unused]] void Hostile(std::uint32_t data) {
#if defined(ORVANE_STAND_IN_HANGS)
  GrowParameter(data, 0);
  for (volatile bool forever = true; forever;) {
  }
#elif defined(ORVANE_STAND_IN_OVERFLOWS_STACK)
  (void)data;
  Recurse(0);
#elif defined(ORVANE_STAND_IN_BREAKPOINT)
  (void)data;
  __asm__ volatile("int3");
#elif defined(ORVANE_STAND_IN_RAISES)
  (void)data;
#if defined(_WIN32)
  RaiseException(0xE0DEAD01, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
  raise(SIGBUS);
#endif
#elif defined(ORVANE_STAND_IN_CRASHES)
  (void)data;
  // Not null itself, which the undefined-behaviour sanitizer would stop at first, but as
  // unmapped: the first page is never mapped on either system.
  *reinterpret_cast<std::uint32_t*>(g_nowhere) = 0x0BAD;
#elif defined(ORVANE_STAND_IN_HUGE_ARRAY)
  GrowParameter(data, 1);
  SetArraySize(Parameter(data, 0), 0x0FFFFFFF);
#else
  (void)data;
#endif
}

}  // namespace

extern "C" ORVANE_EXPORT void ORVANE_STDCALL OrvanePackex(std::int32_t selector, std::uint32_t data,
                                                          std::uint32_t /*unused*/, std::uint32_t /*result*/) {
  if (selector == kSelectorInitialise || selector == kSelectorInitialiseAlt) {
    unsigned char* record = PointerFrom(data);
    g_host = reinterpret_cast<HostCallbackFn>(
        static_cast<std::uintptr_t>(LoadAt<std::uint32_t>(record, kInitCallbackOffset)));
    StoreAt(record, kInitVersionOffset, static_cast<std::uint32_t>(ORVANE_STAND_IN_VERSION));
    return;
  }
#if defined(ORVANE_STAND_IN_OVERSIZED)
  if (selector == kSelectorListNetworkAdapters) {
    GrowParameter(data, 0);
    GrowParameter(data, 1);
  }
#else
  if (selector == kSelectorListNetworkAdapters && data != 0) Hostile(data);
#endif
}
