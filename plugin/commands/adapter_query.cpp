#include "plugin/commands/adapter_query.h"

#include <cstring>

namespace orvane {
namespace {

// Constant-initialised: no code runs for it when the DLL loads.
QuerySizeMemory g_processQuerySize;

}  // namespace

QuerySizeMemory& ProcessQuerySize() { return g_processQuerySize; }

const IP_ADAPTER_ADDRESSES* AdapterRecords::First() const {
  return outcome_ == Outcome::Listed ? static_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.get()) : nullptr;
}

AdapterRecords QueryAdapterRecords(AdapterQueryFn query, QuerySizeMemory& memory) {
  AdapterRecords records;
  ULONG size = memory.StartBytes();
  // The list can grow between two calls (an adapter plugged in), so one retry is not
  // always enough; a bounded number keeps a misbehaving system from looping forever.
  while (records.queries_ < kMaxAdapterQueries) {
    // The old buffer goes before the new one comes, so a retry never holds both.
    records.buffer_.reset();
    const std::size_t bytes = size == 0 ? 1 : size;
    records.buffer_.reset(AllocateBytes(bytes));
    if (!records.buffer_ && records.queries_ == 0 && size > kFirstQueryBytes) {
      // Before the first query the size is an earlier command's, larger than a fresh
      // process would ask for: it must not keep this command and every later one from
      // running once memory is short. After a query, it is what the system asks for now.
      memory.Forget(size);
      size = kFirstQueryBytes;
      continue;
    }
    if (!records.buffer_) {
      records.outcome_ = AdapterRecords::Outcome::OutOfMemory;
      return records;
    }
    std::memset(records.buffer_.get(), 0, bytes);
    ++records.queries_;
    const ULONG asked = size;
    const ULONG result = query(kQueryFamily, kQueryFlags, nullptr,
                               static_cast<IP_ADAPTER_ADDRESSES*>(records.buffer_.get()), &size);
    // A success in a buffer that cannot hold what the walk reads of one record (after an
    // overflow that reported too small a size) has nothing the walk could read. The bound is
    // the walk's, not the record type's size: XP's records are shorter than that type.
    if (result == ERROR_SUCCESS && bytes >= adapter_layout::kCommandReadBytes) {
      memory.Remember(asked);
      records.bytes_ = bytes;
      records.outcome_ = AdapterRecords::Outcome::Listed;
      return records;
    }
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  records.buffer_.reset();
  records.outcome_ = AdapterRecords::Outcome::Failed;
  return records;
}

}  // namespace orvane
