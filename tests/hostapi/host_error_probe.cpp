// A DLL around the host-error record for the tests: it makes host calls through a stand-in
// host that fails each call with the error it is asked for.
#include <cstdint>

#include "plugin/hostapi/call_block.h"

namespace {

// The stand-in host answers with the error the caller put into param1, so that no state is
// shared between the threads that call it.
void ORVANE_STDCALL StandInHost(std::int32_t, orvane::HostCallBlock* block) {
  const std::uint32_t error = orvane::LoadU32(block->param1);
  orvane::StoreAt<std::uint16_t>(block->error, 0, static_cast<std::uint16_t>(error));
}

}  // namespace

extern "C" __declspec(dllexport) void ProbeHostCall(std::uint16_t error) {
  orvane::SetHostCallback(&StandInHost);
  orvane::HostCallBlock block{};
  orvane::StoreU32(block.param1, error);
  orvane::CallHost(orvane::kHostVersion, block);
}

extern "C" __declspec(dllexport) std::uint16_t ProbeLastHostError() { return orvane::LastHostError(); }
