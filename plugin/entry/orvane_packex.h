#pragma once
#include <cstdint>

#include "plugin/hostapi/call_block.h"

#if defined(_WIN32)
#define ORVANE_EXPORT
#else
#define ORVANE_EXPORT __attribute__((visibility("default")))
#endif

// The plug-in's only export. Selectors -1 and -200 take the host callback from the
// record at `data` and answer the interface version; selector 1 lists the adapters into
// the parameters at `data` and the result at `result`; all others are ignored.
extern "C" ORVANE_EXPORT void ORVANE_STDCALL OrvanePackex(std::int32_t selector, std::uint32_t data,
                                                          std::uint32_t unused, std::uint32_t result);
