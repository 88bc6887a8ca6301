/*
 * Both functions have empty bodies, so calling them changes nothing.
 */
#include "commands/list_network_adapters.h"

namespace orvane {
void ListNetworkAdapters(const CommandParams*) {}
void SetTextResult(std::uint32_t, const std::u16string&) {}
}  // namespace orvane
