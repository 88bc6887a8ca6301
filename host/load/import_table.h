#pragma once
// The import address table of a loaded 32-bit Windows module, for tests that put their own
// functions where the module calls into a system DLL.
#include <windows.h>

namespace orvane::sim {

// Points `module`'s import of `name` from `dll` (any case) at `replacement`; returns the
// function it pointed at before, or null when the module imports no such name.
void* ReplaceImport(HMODULE module, const char* dll, const char* name, void* replacement);

}  // namespace orvane::sim
