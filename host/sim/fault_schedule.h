#pragma once
// Which host calls of a command fail, and how: decided by a seed, so that many different
// combinations of faults can be tried and any one of them replayed, or listed call by
// call, so that a failing combination can be cut down to the faults that matter.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvane::sim {

// Error codes a host may answer with. The first four are what a memory manager runs
// into; the simulated host's own two codes follow them in sim_host.h.
constexpr std::uint16_t kOutOfMemoryError = 0x0110;
constexpr std::uint16_t kHandleLockedError = 0x0111;
constexpr std::uint16_t kBadValueError = 0x0112;
constexpr std::uint16_t kBusyError = 0x0113;

// How one host call fails.
struct HostFault {
  enum class Kind : std::uint8_t {
    Error,      // the call reports `error` and hands back 0 for every output
    NoAddress,  // a lock that gives address 0 and reports no error
    Refusal,    // a resize turned down with the host's refusal code; the block moves anyway,
                // as a memory manager moves blocks while it looks for room
  };
  Kind kind = Kind::Error;
  std::uint16_t error = 0;  // for Error

  bool operator==(const HostFault& o) const { return kind == o.kind && error == o.error; }
};

// "error 0x0110", "no address, no error", "refused".
std::string Describe(const HostFault& fault);

// How many of a seeded schedule's calls fail.
enum class FaultDensity : std::uint8_t {
  Rare,         // about one call in 32
  Frequent,     // about one call in 4
  AlmostEvery,  // about 15 calls in 16
};
const char* DensityName(FaultDensity density);

class FaultSchedule {
 public:
  // No call fails.
  FaultSchedule() = default;
  // Decided by `seed` alone: the density, and for every call whether it fails and how.
  // The decision for call k depends on the seed, k and the call's code only, so the same
  // seed always fails the same calls of the same command.
  static FaultSchedule FromSeed(std::uint64_t seed);
  // Fails exactly the calls listed, by number from 1. A fault that does not fit its call
  // (no address for anything but a lock, a refusal for anything but a resize) becomes
  // an error.
  static FaultSchedule Listed(std::map<std::size_t, HostFault> faults);

  // The fault for call `k` (1-based) of `code`, with `subOperation` for -434; none when
  // the call succeeds.
  std::optional<HostFault> For(std::size_t k, std::int32_t code, std::uint32_t subOperation) const;

  bool Seeded() const { return seeded_; }
  std::uint64_t Seed() const { return seed_; }
  FaultDensity Density() const { return density_; }
  const std::map<std::size_t, HostFault>& Listing() const { return listed_; }

 private:
  bool seeded_ = false;
  std::uint64_t seed_ = 0;
  FaultDensity density_ = FaultDensity::Rare;
  std::map<std::size_t, HostFault> listed_;
};

// A fault that the host applied: the call's number within the schedule, what it was and
// the call as the log writes it.
struct AppliedFault {
  std::size_t call = 0;
  std::int32_t code = 0;
  std::uint32_t subOperation = 0;
  HostFault fault;
  std::string text;
};

}  // namespace orvane::sim
