#pragma once
// Asks the system for the adapter records, growing the buffer when it is too small.
#include <atomic>
#include <cstddef>

#include "plugin/system/heap.h"
#include "plugin/system/system_api.h"

namespace orvane {

constexpr ULONG kFirstQueryBytes = 30000;
constexpr int kMaxAdapterQueries = 4;
// What the query asks for: AF_UNSPEC, and none of the address lists (GAA_FLAG_SKIP_UNICAST,
// SKIP_ANYCAST, SKIP_MULTICAST, SKIP_DNS_SERVER; no prefixes). The command reads only the
// adapter records themselves, which these flags leave as they are.
constexpr ULONG kQueryFamily = 0;
constexpr ULONG kQueryFlags = 0x0F;

// The size the system last asked for, kept for the next query so that on a machine whose
// list needs more than kFirstQueryBytes only the first command pays for a second query.
class QuerySizeMemory {
 public:
  constexpr QuerySizeMemory() = default;
  // The size a query starts with: kFirstQueryBytes, or more if the system asked for more.
  ULONG StartBytes() const {
    const ULONG asked = asked_.load(std::memory_order_relaxed);
    return asked > kFirstQueryBytes ? asked : kFirstQueryBytes;
  }
  void Remember(ULONG asked) { asked_.store(asked, std::memory_order_relaxed); }

 private:
  std::atomic<ULONG> asked_{0};
};

// The one memory every command of the process shares.
QuerySizeMemory& ProcessQuerySize();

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
  friend AdapterRecords QueryAdapterRecords(AdapterQueryFn query, QuerySizeMemory& memory);
  HeapPtr<void> buffer_;
  std::size_t bytes_ = 0;
  Outcome outcome_ = Outcome::Failed;
  int queries_ = 0;
};

// Queries with the larger of kFirstQueryBytes and the size `memory` holds; on
// ERROR_BUFFER_OVERFLOW remembers the size the system reported and asks again with it, at
// most four queries in all. Any other failure yields no records.
AdapterRecords QueryAdapterRecords(AdapterQueryFn query = &GetAdaptersAddresses,
                                   QuerySizeMemory& memory = ProcessQuerySize());

}  // namespace orvane
