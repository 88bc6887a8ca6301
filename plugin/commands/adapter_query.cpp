#include "plugin/commands/adapter_query.h"

namespace orvane {
namespace {

constexpr ULONG kFamilyUnspecified = 0;
constexpr ULONG kIncludePrefix = 0x10;

}  // namespace

const IP_ADAPTER_ADDRESSES* AdapterRecords::First() const {
  return storage_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage_.data());
}

AdapterRecords QueryAdapterRecords(AdapterQueryFn query) {
  AdapterRecords records;
  ULONG size = kFirstQueryBytes;
  // The list can grow between two calls (an adapter plugged in), so one retry is not
  // always enough; a bounded number keeps a misbehaving system from looping forever.
  for (int attempt = 0; attempt < kMaxAdapterQueries; ++attempt) {
    const std::size_t words = (static_cast<std::size_t>(size) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    records.storage_.assign(words == 0 ? 1 : words, 0);
    ULONG result = query(kFamilyUnspecified, kIncludePrefix, nullptr,
                         reinterpret_cast<IP_ADAPTER_ADDRESSES*>(records.storage_.data()), &size);
    if (result == ERROR_SUCCESS) return records;
    if (result != ERROR_BUFFER_OVERFLOW) break;
  }
  records.storage_.clear();
  records.storage_.shrink_to_fit();
  return records;
}

}  // namespace orvane
