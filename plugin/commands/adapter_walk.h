#pragma once
// The pure part of the command: from a chain of adapter records to the four lists and the
// primary MAC. No system or host call is made here.
#include <string>
#include <vector>

#include "plugin/system/system_api.h"

namespace orvane {

struct AdapterLists {
  // Each list starts with one empty entry; entry k of all four is the k-th adapter.
  std::vector<std::u16string> macAddresses{std::u16string()};
  std::vector<std::u16string> typeNames{std::u16string()};
  std::vector<std::u16string> descriptions{std::u16string()};
  std::vector<std::u16string> friendlyNames{std::u16string()};
  std::u16string primaryMac;
};

// The type name for an interface type number; empty for types without one.
const char* AdapterTypeName(unsigned long ifType);

// Walks the chain from `first` (null for none) in order, one entry per record.
AdapterLists WalkAdapterRecords(const IP_ADAPTER_ADDRESSES* first);

}  // namespace orvane
