#pragma once
// Hand-built adapters, the same on every build, so each test states one scenario as data.
// They are laid by the one laying of adapter records (host/sim/adapter_laying.h), as
// the generator's machines and the walk fuzzer's chains are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/sim/adapter_laying.h"

namespace orvane::testing {

struct FakeAdapter {
  unsigned long ifType = 6;
  std::u16string description;
  std::u16string friendlyName;
  std::vector<unsigned char> address;  // its length becomes PhysicalAddressLength (at most 8 kept)
  bool nullDescription = false;
  bool nullFriendlyName = false;
};

// The adapter as the laying takes it.
inline sim::MachineAdapter Described(const FakeAdapter& a) {
  sim::MachineAdapter described;
  described.ifType = static_cast<std::uint32_t>(a.ifType);
  described.addressLength = static_cast<std::uint32_t>(a.address.size());
  for (std::size_t b = 0; b < a.address.size() && b < sizeof described.address; ++b) described.address[b] = a.address[b];
  described.hasDescription = !a.nullDescription;
  described.hasFriendlyName = !a.nullFriendlyName;
  described.description = a.description;
  described.friendlyName = a.friendlyName;
  return described;
}

inline std::vector<sim::MachineAdapter> Described(const std::vector<FakeAdapter>& adapters) {
  std::vector<sim::MachineAdapter> described;
  for (const FakeAdapter& a : adapters) described.push_back(Described(a));
  return described;
}

// How a system lays a chain into the caller's buffer: the records' size (376 from Vista on,
// 144 on XP and Server 2003), where the texts go, and any bytes it asked for but left unused.
using sim::RecordLayout;
using sim::TextPlace;

// The bytes the system needs to lay `adapters` as `layout` says, spare bytes included.
inline std::size_t BytesFor(const std::vector<FakeAdapter>& adapters, const RecordLayout& layout) {
  return sim::BytesToLay(Described(adapters), adapters.size(), layout) + layout.spareBytes;
}

}  // namespace orvane::testing
