/*
 * Packs the host's raw arguments into a stack record, handles the two initialisation selectors in
 * place, then passes every selector on to the dispatcher.
 */
#include "plugin/entry/orvane_packex.h"

#include "plugin/entry/dispatch.h"
#include "plugin/entry/init_record.h"
#include "plugin/hostapi/address.h"

using namespace orvane;

extern "C" ORVANE_EXPORT void ORVANE_STDCALL OrvanePackex(std::int32_t selector, std::uint32_t data,
                                                          std::uint32_t /*unused*/, std::uint32_t result) {
  CommandParams params{data, result};
  if (selector == kSelectorInitialise || selector == kSelectorInitialiseAlt) {
    unsigned char* record = PointerFrom(data);
    SetHostCallback(reinterpret_cast<HostCallbackFn>(
        static_cast<std::uintptr_t>(LoadAt<std::uint32_t>(record, kInitCallbackOffset))));
    StoreAt(record, kInitVersionOffset, kPluginInterfaceVersion);
  }
  // Initialisation selectors get here too, but DispatchSelector returns at once for anything other
  // than 1.
  DispatchSelector(selector, &params);
}
