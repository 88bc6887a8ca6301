#pragma once
// The stub system DLLs: for each DLL the loader can bind, the table of names it binds.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::pe {

// Windows' own stdcall and cdecl for functions called from the DLL. Every stub realigns
// the stack on entry, because Windows code keeps it only 4-byte aligned and Linux code
// built for i386 expects 16.
#define ORVANE_WINAPI __attribute__((stdcall, force_align_arg_pointer))
#define ORVANE_CDECL __attribute__((cdecl, force_align_arg_pointer))

enum class StubKind {
  Stdcall,     // callee pops `argBytes`
  Cdecl,       // caller pops
  Data,        // the import names a variable; `address` is the variable
  Unprovided,  // bound so that the load succeeds; prints its name and aborts if called
};

struct Stub {
  const char* name;
  void* address;
  StubKind kind;
  unsigned argBytes;  // bytes of arguments a stdcall stub pops; 0 otherwise
};

struct StubLibrary {
  const char* dllName;  // as the DLL's import table spells it; matched case-insensitively
  const Stub* stubs;
  std::size_t count;
};

// The stub DLLs: KERNEL32.dll, msvcrt.dll and IPHLPAPI.DLL.
const StubLibrary* const* StubLibraries(std::size_t& count);
// The library called `dllName` (any case), or null.
const StubLibrary* FindStubLibrary(std::string_view dllName);
// The stub `name` (exact case, as Windows matches import names) in `library`, or null.
const Stub* FindStub(const StubLibrary& library, std::string_view name);

// Defined by each stub file.
extern const StubLibrary kKernel32Stubs;
extern const StubLibrary kMsvcrtStubs;
extern const StubLibrary kIphlpapiStubs;

// Stops the process naming the import that was called but is not provided.
[[noreturn]] void StopAtUnprovided(const char* dllName, const char* name);

// Whether TlsAlloc has handed out `index` and TlsFree has not taken it back: what a DLL
// holds of the process's TLS indexes.
bool TlsIndexInUse(std::uint32_t index);

// What IPHLPAPI's GetAdaptersAddresses answers with: the Linux stand-in, unless a test puts
// a system of its own in its place. Returns the one it replaces; null restores the stand-in.
using AdapterQuery = std::uint32_t (*)(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer,
                                       std::uint32_t* size);
AdapterQuery ReplaceAdapterQuery(AdapterQuery query);

// The bytes of arguments a stdcall function pops, from its type.
template <typename R, typename... A>
constexpr unsigned StdcallArgBytes(R(__attribute__((stdcall)) *)(A...)) {
  return (0u + ... + static_cast<unsigned>((sizeof(A) + 3) & ~std::size_t{3}));
}
// Only compiles for a cdecl function, so a table cannot list a stdcall one as cdecl.
template <typename R, typename... A>
constexpr unsigned CdeclArgBytes(R (*)(A...)) {
  return 0;
}

}  // namespace orvane::pe

// Table rows. A function must have the convention its row says, or the row does not compile.
#define ORVANE_STDCALL_STUB(name, function) \
  { name, reinterpret_cast<void*>(&function), ::orvane::pe::StubKind::Stdcall, ::orvane::pe::StdcallArgBytes(&function) }
#define ORVANE_CDECL_STUB(name, function) \
  { name, reinterpret_cast<void*>(&function), ::orvane::pe::StubKind::Cdecl, ::orvane::pe::CdeclArgBytes(&function) }
#define ORVANE_DATA_STUB(name, variable) \
  { name, static_cast<void*>(&variable), ::orvane::pe::StubKind::Data, 0 }
// One aborting function per unprovided name, so the message can say which was called.
#define ORVANE_DEFINE_UNPROVIDED(dll, name) \
  [[noreturn]] void Unprovided_##name() { ::orvane::pe::StopAtUnprovided(dll, #name); }
#define ORVANE_UNPROVIDED_STUB(name) \
  { #name, reinterpret_cast<void*>(&Unprovided_##name), ::orvane::pe::StubKind::Unprovided, 0 }
