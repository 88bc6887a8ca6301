#pragma once
// Asks the system for the adapter records, growing the buffer when it is too small.
#include <cstdint>
#include <vector>

#include "plugin/system/system_api.h"

namespace orvane {

constexpr ULONG kFirstQueryBytes = 30000;
constexpr int kMaxAdapterQueries = 4;

// The records of one successful query; empty when the query failed.
class AdapterRecords {
 public:
  // The first record, or null when there is none.
  const IP_ADAPTER_ADDRESSES* First() const;
  std::size_t BufferBytes() const { return storage_.size() * sizeof(std::uint64_t); }

 private:
  friend AdapterRecords QueryAdapterRecords(AdapterQueryFn query);
  // 8-byte words, so that the records the system writes are aligned on every build.
  std::vector<std::uint64_t> storage_;
};

// Queries with 30000 bytes; on ERROR_BUFFER_OVERFLOW asks again with the size the system
// reported, at most four queries in all. Any other failure yields no records.
AdapterRecords QueryAdapterRecords(AdapterQueryFn query = &GetAdaptersAddresses);

}  // namespace orvane
