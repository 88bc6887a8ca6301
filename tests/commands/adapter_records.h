#pragma once
// Hand-built adapter record chains, the same on every build, so each test states one
// scenario as data.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "plugin/system/system_api.h"

namespace orvane::testing {

struct FakeAdapter {
  unsigned long ifType = 6;
  std::u16string description;
  std::u16string friendlyName;
  std::vector<unsigned char> address;  // its length becomes PhysicalAddressLength (at most 8 kept)
  bool nullDescription = false;
  bool nullFriendlyName = false;
};

// Owns a chain of records built from `adapters`, linked in the given order.
class AdapterChain {
 public:
  explicit AdapterChain(const std::vector<FakeAdapter>& adapters) : records_(adapters.size()) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const FakeAdapter& a = adapters[i];
      IP_ADAPTER_ADDRESSES& r = records_[i];
      std::memset(&r, 0, sizeof r);
      r.IfType = static_cast<decltype(r.IfType)>(a.ifType);
      r.Description = a.nullDescription ? nullptr : Keep(a.description);
      r.FriendlyName = a.nullFriendlyName ? nullptr : Keep(a.friendlyName);
      r.PhysicalAddressLength = static_cast<decltype(r.PhysicalAddressLength)>(a.address.size());
      for (std::size_t b = 0; b < a.address.size() && b < 8; ++b) r.PhysicalAddress[b] = a.address[b];
      if (i > 0) records_[i - 1].Next = &r;
    }
  }
  const IP_ADAPTER_ADDRESSES* First() const { return records_.empty() ? nullptr : &records_[0]; }
  // The records lie back to back in one buffer, as the system writes them: its start and size.
  const void* Buffer() const { return First(); }
  std::size_t Bytes() const { return records_.size() * sizeof(IP_ADAPTER_ADDRESSES); }

 private:
  WideUnit* Keep(const std::u16string& text) {
    texts_.emplace_back(text.begin(), text.end());
    texts_.back().push_back(0);
    return texts_.back().data();
  }
  std::vector<IP_ADAPTER_ADDRESSES> records_;
  std::deque<std::vector<WideUnit>> texts_;
};

}  // namespace orvane::testing
