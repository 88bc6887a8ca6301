#pragma once
// Asks the system for the adapter records, growing the buffer when it is too small.
#include <cstddef>

#include "plugin/system/heap.h"
#include "plugin/system/system_api.h"

namespace orvane {

constexpr ULONG kFirstQueryBytes = 30000;
constexpr int kMaxAdapterQueries = 4;

// The records of one query, in a buffer the object owns.
class AdapterRecords {
 public:
  enum class Outcome {
    Listed,       // the system filled the buffer
    Failed,       // the system answered anything else, four overflows included
    OutOfMemory,  // no buffer could be allocated
  };

  Outcome Result() const { return outcome_; }
  // The first record, or null when there is none.
  const IP_ADAPTER_ADDRESSES* First() const;
  // The size of the buffer the system filled; 0 unless Listed.
  std::size_t BufferBytes() const { return bytes_; }
  // Queries made, retries included.
  int Queries() const { return queries_; }

 private:
  friend AdapterRecords QueryAdapterRecords(AdapterQueryFn query);
  HeapPtr<void> buffer_;
  std::size_t bytes_ = 0;
  Outcome outcome_ = Outcome::Failed;
  int queries_ = 0;
};

// Queries with 30000 bytes; on ERROR_BUFFER_OVERFLOW asks again with the size the system
// reported, at most four queries in all. Any other failure yields no records.
AdapterRecords QueryAdapterRecords(AdapterQueryFn query = &GetAdaptersAddresses);

}  // namespace orvane
