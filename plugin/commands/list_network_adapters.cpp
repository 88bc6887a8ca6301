#include "plugin/commands/list_network_adapters.h"

#include "plugin/commands/adapter_query.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/text_array_param.h"

namespace orvane {
namespace {

enum AdapterParam : std::int32_t {
  kParamMacAddresses = 1,
  kParamTypeNames = 2,
  kParamDescriptions = 3,
  kParamFriendlyNames = 4,
};

// Everything the command allocates happens here, before any output is written, so an
// allocation failure leaves the host's values as they were. A failed query still gives
// lists: each holds only its empty entry 0.
AdapterLists CollectAdapters() {
  const AdapterRecords records = QueryAdapterRecords();
  if (records.Result() == AdapterRecords::Outcome::OutOfMemory) return AdapterLists();
  return WalkAdapterRecords(records.Buffer(), records.BufferBytes());
}

}  // namespace

void SetTextResult(std::uint32_t resultSlot, std::u16string_view text) {
  // The slot word is read afresh on each side of the call: the result may live in a block
  // the host moves during it, so an address read before the call may be the block's old,
  // freed place afterwards. A word of 0 names no value to read or write, and a slot
  // address of 0 names no word; with nowhere to keep a result, the host is not asked to
  // make one.
  if (resultSlot == 0) return;
  const std::uint32_t before = LoadAt<std::uint32_t>(PointerFrom(resultSlot));
  if (before == 0) return;
  HostCallBlock block{};
  block.textValue = LoadAt<HostText>(PointerFrom(before));
  StoreU32(block.pointer, AddressOf(text.data()));
  CallHost(kHostSetTextResult, block);
  const std::uint32_t after = LoadAt<std::uint32_t>(PointerFrom(resultSlot));
  if (after == 0) return;
  StoreAt(PointerFrom(after), 0, block.textValue);
}

void WriteAdapterOutputs(const AdapterLists& lists, const CommandParams* params) {
  SetTextArrayParam(lists.MacAddresses(), params->params, kParamMacAddresses);
  SetTextArrayParam(lists.TypeNames(), params->params, kParamTypeNames);
  SetTextArrayParam(lists.Descriptions(), params->params, kParamDescriptions);
  SetTextArrayParam(lists.FriendlyNames(), params->params, kParamFriendlyNames);
  SetTextResult(params->resultSlot, lists.PrimaryMac());
}

void ListNetworkAdapters(const CommandParams* params) {
  const AdapterLists lists = CollectAdapters();
  if (!lists.Made()) return;
  WriteAdapterOutputs(lists, params);
}

}  // namespace orvane
