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

// The most that QuerySizeMemory keeps: about 2,000 adapters at the 400 to 500 bytes each
// that one takes with these flags. A list larger still costs each command one more query,
// and a size the system reports in error costs at most one buffer of this size.
constexpr ULONG kMaxRememberedQueryBytes = 1u << 20;

// The size of the last query that the system filled, kept for the next query so that on
// a machine whose list needs more than kFirstQueryBytes only the first command pays for a
// second query.
class QuerySizeMemory {
 public:
  constexpr QuerySizeMemory() = default;
  // The size a query starts with: kFirstQueryBytes, or more if a query filled more.
  ULONG StartBytes() const {
    const ULONG filled = filled_.load(std::memory_order_relaxed);
    return filled > kFirstQueryBytes ? filled : kFirstQueryBytes;
  }
  // Keeps the size of a buffer the system filled, at most kMaxRememberedQueryBytes; it
  // replaces the size kept before, larger or not.
  void Remember(ULONG filled) {
    filled_.store(filled < kMaxRememberedQueryBytes ? filled : kMaxRememberedQueryBytes, std::memory_order_relaxed);
  }
  // Forgets `start`, a start that could not be allocated, unless another query has
  // replaced it since.
  void Forget(ULONG start) { filled_.compare_exchange_strong(start, 0, std::memory_order_relaxed); }

 private:
  std::atomic<ULONG> filled_{0};
};

// The one memory every command of the process shares.
QuerySizeMemory& ProcessQuerySize();

// The records of one query, in a buffer the object owns.
class AdapterRecords {
 public:
  enum class Outcome {
    Listed,       // the system filled the buffer, which can hold what the walk reads of
                  // a record
    Failed,       // the system answered anything else, four overflows included, or a
                  // success in a buffer too small for that
    OutOfMemory,  // no buffer could be allocated
  };

  Outcome Result() const { return outcome_; }
  // The first record, or null when there is none.
  const IP_ADAPTER_ADDRESSES* First() const;
  // The buffer the system filled, null unless Listed, and its size (0 unless Listed).
  const void* Buffer() const { return First(); }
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
// ERROR_BUFFER_OVERFLOW asks again with the size the system reported, at most four
// queries in all. A start from `memory` that cannot be allocated is forgotten there and
// the query starts with kFirstQueryBytes instead. A filled buffer's size is remembered.
// Any other failure yields no records.
AdapterRecords QueryAdapterRecords(AdapterQueryFn query = &GetAdaptersAddresses,
                                   QuerySizeMemory& memory = ProcessQuerySize());

}  // namespace orvane
