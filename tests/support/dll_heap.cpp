#include "tests/support/dll_heap.h"

#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/alloc_counter.h"

namespace orvane::test {
namespace {

bool SameName(const char* a, const char* b) { return _stricmp(a, b) == 0; }

// The counter's function for the import `name`, or null for an import left alone.
void* CounterFunction(const CHeap& counter, const char* name) {
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(counter.malloc);
  if (std::strcmp(name, "calloc") == 0) return reinterpret_cast<void*>(counter.calloc);
  if (std::strcmp(name, "realloc") == 0) return reinterpret_cast<void*>(counter.realloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(counter.free);
  return nullptr;
}

// msvcrt's own heap, where the blocks the DLL had before the routing go back.
CHeap MsvcrtHeap() {
  HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
  if (msvcrt == nullptr) throw std::runtime_error("msvcrt.dll is not loaded");
  const auto find = [&](const char* name) {
    void* f = reinterpret_cast<void*>(GetProcAddress(msvcrt, name));
    if (f == nullptr) throw std::runtime_error(std::string("msvcrt.dll has no ") + name);
    return f;
  };
  CHeap heap;
  heap.malloc = reinterpret_cast<void* (*)(std::size_t)>(find("malloc"));
  heap.calloc = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(find("calloc"));
  heap.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(find("realloc"));
  heap.free = reinterpret_cast<void (*)(void*)>(find("free"));
  return heap;
}

void Write(void** slot, void* value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) {
    throw std::runtime_error("VirtualProtect failed on an import slot: error " + std::to_string(GetLastError()));
  }
  *slot = value;
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof *slot, old, &ignored);
}

}  // namespace

std::size_t RouteDllHeapToCounter(void* module) {
  const auto* base = static_cast<const unsigned char*>(module);
  if (base == nullptr) throw std::runtime_error("no module");
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    throw std::runtime_error("not a PE32 module");
  }
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;

  // The msvcrt functions themselves rather than what the slots hold, which is the counter
  // already when this module was routed before.
  static const CHeap counter = CountingCHeap(MsvcrtHeap());
  std::size_t routed = 0;
  for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (!SameName(reinterpret_cast<const char*>(base + entry->Name), "msvcrt.dll")) continue;
    // The name table says what each slot of the address table was bound to.
    if (entry->OriginalFirstThunk == 0) throw std::runtime_error("msvcrt.dll imports without a name table");
    const auto* name = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + entry->OriginalFirstThunk);
    auto** slot = reinterpret_cast<void**>(const_cast<unsigned char*>(base) + entry->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if ((name->u1.Ordinal & IMAGE_ORDINAL_FLAG32) != 0) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      void* replacement = CounterFunction(counter, reinterpret_cast<const char*>(byName->Name));
      if (replacement == nullptr) continue;
      if (*slot != replacement) Write(slot, replacement);
      ++routed;
    }
  }
  return routed;
}

}  // namespace orvane::test

#endif  // _WIN32
