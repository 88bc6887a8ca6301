#pragma once
#include <cstdint>

#include "plugin/entry/command_params.h"

namespace orvane {

constexpr std::int32_t kSelectorInitialise = -1;
constexpr std::int32_t kSelectorInitialiseAlt = -200;
constexpr std::int32_t kSelectorListNetworkAdapters = 1;

// Runs the command that `selector` names, if any; returns normally in every case.
void DispatchSelector(std::int32_t selector, CommandParams* params);

}  // namespace orvane
