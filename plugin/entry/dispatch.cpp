#include "plugin/entry/dispatch.h"

#include "plugin/commands/list_network_adapters.h"
#include "plugin/hostapi/call_block.h"

namespace orvane {

void DispatchSelector(std::int32_t selector, CommandParams* params) {
  if (selector != kSelectorListNetworkAdapters) return;
  // A host that runs the command before handing over its callback gets nothing back:
  // every output needs a host call.
  if (!HasHostCallback()) return;
  // Nothing in the plug-in throws: a command that cannot get its memory ends by itself,
  // before it has written anything.
  ListNetworkAdapters(params);
}

}  // namespace orvane
