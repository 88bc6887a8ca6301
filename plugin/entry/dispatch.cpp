#include "plugin/entry/dispatch.h"

#include "plugin/commands/list_network_adapters.h"
#include "plugin/hostapi/call_block.h"

namespace orvane {

void DispatchSelector(std::int32_t selector, CommandParams* params) {
  if (selector != kSelectorListNetworkAdapters) return;
  // A host that runs the command before handing over its callback gets nothing back:
  // every output needs a host call.
  if (!HasHostCallback()) return;
  try {
    ListNetworkAdapters(params);
  } catch (...) {
    // The host has no way to receive an exception; the command's outputs stay as they
    // were, because it allocates everything before it writes anything.
  }
}

}  // namespace orvane
