// Stand-in plug-ins for the tool's tests, each wrong in one way the real plug-in is not, so
// that the tests see the tool notice it. The way is chosen when the file is built:
//   ORVANE_STAND_IN_VERSION=V   answers interface version V to the handshake and does
//                               nothing when asked for the command;
//   ORVANE_STAND_IN_OVERSIZED   answers the right version, and the command makes two
//                               host calls: it resizes the blocks of parameters 1 and 2
//                               to one element more than their arrays hold, and touches
//                               nothing else.
#include <cstddef>
#include <cstdint>

#include "plugin/entry/dispatch.h"
#include "plugin/entry/init_record.h"
#include "plugin/entry/orvane_packex.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"

#if !defined(ORVANE_STAND_IN_VERSION) && !defined(ORVANE_STAND_IN_OVERSIZED)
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
#endif
}
