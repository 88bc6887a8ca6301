#include "host/sim/fault_schedule.h"

#include <cstdio>
#include <utility>

#include "host/sim/sim_host.h"
#include "plugin/hostapi/call_block.h"

namespace orvane::sim {
namespace {

// splitmix64's finaliser: every bit of the input reaches every bit of the output, so
// neighbouring seeds and neighbouring calls give unrelated decisions.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Out of 32 calls, how many fail at each density.
unsigned FailingOf32(FaultDensity density) {
  switch (density) {
    case FaultDensity::Rare: return 1;
    case FaultDensity::Frequent: return 8;
    case FaultDensity::AlmostEvery: return 30;
  }
  return 0;
}

constexpr std::uint16_t kLikelyErrors[] = {kOutOfMemoryError, kHandleLockedError, kBadValueError,
                                           kBusyError,        kInjectedError,     kRefusedError};
// The edges of the 16-bit field: a sign bit, all bits, the smallest.
constexpr std::uint16_t kEdgeErrors[] = {0x0001, 0x7FFF, 0x8000, 0xFFFF};

bool IsLock(std::int32_t code, std::uint32_t sub) { return code == kHostHandleOp && sub == kHandleLock; }
bool IsResize(std::int32_t code, std::uint32_t sub) { return code == kHostHandleOp && sub == kHandleResize; }

}  // namespace

std::string Describe(const HostFault& fault) {
  switch (fault.kind) {
    case HostFault::Kind::NoAddress: return "no address, no error";
    case HostFault::Kind::Refusal: return "refused";
    case HostFault::Kind::Error: break;
  }
  char text[24];
  std::snprintf(text, sizeof text, "error 0x%04x", static_cast<unsigned>(fault.error));
  return text;
}

const char* DensityName(FaultDensity density) {
  switch (density) {
    case FaultDensity::Rare: return "rare";
    case FaultDensity::Frequent: return "frequent";
    case FaultDensity::AlmostEvery: return "almost every call";
  }
  return "?";
}

FaultSchedule FaultSchedule::FromSeed(std::uint64_t seed) {
  FaultSchedule schedule;
  schedule.seeded_ = true;
  schedule.seed_ = seed;
  schedule.density_ = static_cast<FaultDensity>(Mix(seed) % 3);
  return schedule;
}

FaultSchedule FaultSchedule::Listed(std::map<std::size_t, HostFault> faults) {
  FaultSchedule schedule;
  schedule.listed_ = std::move(faults);
  return schedule;
}

std::optional<HostFault> FaultSchedule::For(std::size_t k, std::int32_t code, std::uint32_t subOperation) const {
  const bool lock = IsLock(code, subOperation);
  const bool resize = IsResize(code, subOperation);
  if (!seeded_) {
    auto it = listed_.find(k);
    if (it == listed_.end()) return std::nullopt;
    HostFault fault = it->second;
    if ((fault.kind == HostFault::Kind::NoAddress && !lock) || (fault.kind == HostFault::Kind::Refusal && !resize)) {
      fault = {HostFault::Kind::Error, kInjectedError};
    }
    return fault;
  }

  const std::uint64_t call = Mix(seed_ ^ Mix(k));
  if ((call & 31) >= FailingOf32(density_)) return std::nullopt;
  const std::uint64_t how = Mix(call);
  if (lock && how % 3 == 0) return HostFault{HostFault::Kind::NoAddress, 0};
  if (resize && how % 3 == 0) return HostFault{HostFault::Kind::Refusal, kRefusedError};
  const std::uint64_t which = how >> 8;
  std::uint16_t error;
  switch (which % 8) {
    case 0: case 1: case 2: case 3: case 4:
      error = kLikelyErrors[(which >> 3) % (sizeof kLikelyErrors / sizeof kLikelyErrors[0])];
      break;
    case 5:
      error = kEdgeErrors[(which >> 3) % (sizeof kEdgeErrors / sizeof kEdgeErrors[0])];
      break;
    default:
      error = static_cast<std::uint16_t>(which >> 3);
      if (error == 0) error = 0xFFFF;
      break;
  }
  return HostFault{HostFault::Kind::Error, error};
}

}  // namespace orvane::sim
