#pragma once
// The pure part of the command: from a chain of adapter records to the four lists and the
// primary MAC. No system or host call is made here but the UTF-8 conversion.
#include <cstddef>
#include <string_view>

#include "plugin/hostapi/text_list.h"
#include "plugin/system/heap.h"
#include "plugin/system/system_api.h"

namespace orvane {

// The four lists of one command and its primary MAC, all held in one heap block: a view
// per entry, then the texts the views show, each followed by a 0 unit.
class AdapterLists {
 public:
  // No lists: what a walk whose block could not be allocated gives.
  AdapterLists() = default;

  // False when the walk could not get its memory; the lists are then empty.
  bool Made() const { return block_ != nullptr; }
  // Each list starts with one empty entry; entry k of all four is the k-th adapter.
  TextList MacAddresses() const { return List(kMacAddresses); }
  TextList TypeNames() const { return List(kTypeNames); }
  TextList Descriptions() const { return List(kDescriptions); }
  TextList FriendlyNames() const { return List(kFriendlyNames); }
  // The MAC text of the last qualifying Ethernet adapter; empty when there is none.
  std::u16string_view PrimaryMac() const { return primaryMac_; }

 private:
  friend AdapterLists WalkAdapterRecords(const void* buffer, std::size_t bytes);
  enum Which : std::size_t { kMacAddresses, kTypeNames, kDescriptions, kFriendlyNames, kListCount };
  TextList List(Which which) const { return {Views() + which * entries_, entries_}; }
  std::u16string_view* Views() const { return static_cast<std::u16string_view*>(block_.get()); }

  HeapPtr<void> block_;
  std::size_t entries_ = 0;  // per list: the adapters and the empty entry 0
  std::u16string_view primaryMac_{u"", 0};
};

// The type name for an interface type number; empty for types without one.
const char* AdapterTypeName(unsigned long ifType);

// Walks the chain of records that the system wrote into `buffer` (`bytes` long, null for
// none), from the record at its first byte, in order, one entry per record, whichever of
// Windows' record layouts it holds. Only records whose read fields lie inside the buffer,
// on the record's alignment, are read: a Next that leaves the buffer or does not move
// forward ends the walk with the records read so far.
// The lists are not made when their block cannot be allocated.
AdapterLists WalkAdapterRecords(const void* buffer, std::size_t bytes);

}  // namespace orvane
