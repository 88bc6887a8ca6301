#include "plugin/commands/list_network_adapters.h"

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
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
// allocation failure leaves the host's values as they were.
AdapterLists CollectAdapters() {
  const AdapterRecords records = QueryAdapterRecords();
  return WalkAdapterRecords(records.First());
}

}  // namespace

void SetTextResult(std::uint32_t resultSlot, const std::u16string& text) {
  HostText* result = PointerFrom<HostText>(LoadAt<std::uint32_t>(PointerFrom(resultSlot)));
  HostCallBlock block{};
  block.textValue = *result;
  StoreU32(block.pointer, AddressOf(text.c_str()));
  CallHost(kHostSetTextResult, block);
  *result = block.textValue;
}

void WriteAdapterOutputs(const AdapterLists& lists, const CommandParams* params) {
  SetTextArrayParam(lists.macAddresses, params->params, kParamMacAddresses);
  SetTextArrayParam(lists.typeNames, params->params, kParamTypeNames);
  SetTextArrayParam(lists.descriptions, params->params, kParamDescriptions);
  SetTextArrayParam(lists.friendlyNames, params->params, kParamFriendlyNames);
  SetTextResult(params->resultSlot, lists.primaryMac);
}

void ListNetworkAdapters(const CommandParams* params) { WriteAdapterOutputs(CollectAdapters(), params); }

}  // namespace orvane
