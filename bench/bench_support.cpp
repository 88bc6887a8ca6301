/*
 * Runs before, during and after a benchmark's timed loop: routes host calls to a simulated host,
 * builds the input lists and adapter chains, and turns call counts into per-unit figures. The
 * callback is process-wide state, so a RoutedHost has to outlive every host call of its run.
 * Verify belongs after the loop, once the benchmark has released its values.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>

#include "plugin/hostapi/call_block.h"

namespace orvane::bench {

RoutedHost::RoutedHost() {
  host_.SetLogging(false);
  SetHostCallback(sim::SimHost::Callback());
  RestoreLastHostError(0);
}

// The body runs before host_ is destroyed, so the callback never points at a dead host.
RoutedHost::~RoutedHost() { SetHostCallback(nullptr); }

bool RoutedHost::Verify(benchmark::State& state, bool expectClean) const {
  const bool good = expectClean ? host_.Clean() : host_.Problems().empty();
  if (!good) state.SkipWithError(("the simulated host objected:\n" + host_.Report()).c_str());
  return good;
}

double Fastest(const std::vector<double>& repetitions) {
  // min_element returns end() for an empty list, which must not be dereferenced.
  return repetitions.empty() ? 0 : *std::min_element(repetitions.begin(), repetitions.end());
}

std::vector<std::u16string> MacLikeList(std::size_t entries) {
  std::vector<std::u16string> list;
  list.reserve(entries);
  if (entries > 0) list.emplace_back();
  for (std::size_t i = 1; i < entries; ++i) {
    char mac[18];
    // The index fills the last four bytes, high byte first: entry 258 is 02:00:00:00:01:02.
    std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", static_cast<unsigned>((i >> 24) & 0xFF),
                  static_cast<unsigned>((i >> 16) & 0xFF), static_cast<unsigned>((i >> 8) & 0xFF),
                  static_cast<unsigned>(i & 0xFF));
    // Widens the 17 characters one by one and leaves out snprintf's terminator.
    list.emplace_back(mac, mac + 17);
  }
  return list;
}

double PerUnit(std::size_t calls, const benchmark::State& state, std::size_t unitsPerIteration) {
  const double units = static_cast<double>(state.iterations()) * static_cast<double>(unitsPerIteration);
  return units == 0 ? 0 : static_cast<double>(calls) / units;
}

namespace {

constexpr unsigned long kIfEthernet = 6;
constexpr unsigned long kIfWireless = 71;
constexpr unsigned long kIfTunnel = 131;

struct AdapterPattern {
  unsigned long ifType;
  const char* description;
  const char* friendlyName;
  bool hasMac;
};

// Each text is a format taking exactly one std::size_t, the record's index.
constexpr AdapterPattern kPatterns[] = {
    {kIfEthernet, "Intel(R) Ethernet Connection (7) I219-V #%zu", "Ethernet %zu", true},
    {kIfWireless, "Intel(R) Wi-Fi 6 AX201 160MHz #%zu", "Wi-Fi %zu", true},
    {kIfEthernet, "Bluetooth Device (Personal Area Network) #%zu", "Bluetooth Network Connection %zu", true},
    {kIfTunnel, "Teredo Tunneling Pseudo-Interface #%zu", "Teredo %zu", false},
};

}  // namespace

// The records get their final number here and never move, so the Next pointers stay valid. They
// start zeroed, which ends the chain and leaves a tunnel's address length 0.
SyntheticAdapters::SyntheticAdapters(std::size_t count) : records_(count) {
  constexpr std::size_t kMacBytes = 6;
  for (std::size_t i = 0; i < count; ++i) {
    // Record 5 takes pattern 1 and becomes "Wi-Fi 5".
    const AdapterPattern& p = kPatterns[i % (sizeof kPatterns / sizeof kPatterns[0])];
    IP_ADAPTER_ADDRESSES& r = records_[i];
    char text[96];
    std::snprintf(text, sizeof text, p.description, i);
    r.Description = Keep(text);
    std::snprintf(text, sizeof text, p.friendlyName, i);
    r.FriendlyName = Keep(text);
    r.IfType = static_cast<decltype(r.IfType)>(p.ifType);
    if (p.hasMac) {
      const unsigned char mac[kMacBytes] = {0x0a, 0x1b, 0x2c, static_cast<unsigned char>(i >> 16),
                                            static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
      for (std::size_t b = 0; b < kMacBytes; ++b) r.PhysicalAddress[b] = mac[b];
      r.PhysicalAddressLength = static_cast<decltype(r.PhysicalAddressLength)>(kMacBytes);
    }
    if (i > 0) records_[i - 1].Next = &r;
  }
}

WideUnit* SyntheticAdapters::Keep(const std::string& ascii) {
  // A deque keeps its elements in place as it grows, so pointers handed out earlier stay valid.
  texts_.emplace_back(ascii.begin(), ascii.end());
  // Terminate first: push_back may reallocate the units.
  texts_.back().push_back(0);
  return texts_.back().data();
}

}  // namespace orvane::bench
