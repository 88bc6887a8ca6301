#pragma once
#include "plugin/hostapi/variables.h"

namespace orvane {

// Builds the default value of `kind` into `record`: kind and flag always, then what the
// kind's default holds, making its host values. Kinds without a default leave bytes 2 on
// as they were, so records that are stored start from zero-filled storage. An array
// whose new block cannot be locked to write element 0 is left without a block.
void MakeDefaultValue(ValueKind kind, HostVariable& record);

// Has the host release what the variable (or array row) at `variable` holds.
void ClearVariable(void* variable);

// Writes what `content` says into `destination`: `bytes` zero bytes, or a new host value.
// Shared by the default values and by new array rows.
void WriteDefaultContent(const KindLayout& layout, unsigned char* destination);

}  // namespace orvane
