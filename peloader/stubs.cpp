/*
 * Resolves an import in two steps, first the stub table for a system DLL and then the named row in
 * it. Both are linear scans of constant tables that return null when nothing matches, so a miss is
 * left for the caller to judge.
 */
#include "peloader/stubs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace orvane::pe {
namespace {

const StubLibrary* const kLibraries[] = {&kKernel32Stubs, &kMsvcrtStubs, &kIphlpapiStubs};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast comes first because std::tolower is undefined for negative values other than EOF,
    // and a char above 127 is negative where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const StubLibrary* const* StubLibraries(std::size_t& count) {
  count = sizeof kLibraries / sizeof kLibraries[0];
  return kLibraries;
}

const StubLibrary* FindStubLibrary(std::string_view dllName) {
  for (const StubLibrary* library : kLibraries) {
    if (SameIgnoringCase(library->dllName, dllName)) return library;
  }
  return nullptr;
}

const Stub* FindStub(const StubLibrary& library, std::string_view name) {
  for (std::size_t i = 0; i < library.count; ++i) {
    if (library.stubs[i].name == name) return &library.stubs[i];
  }
  return nullptr;
}

void StopAtUnprovided(const char* dllName, const char* name) {
  std::fprintf(stderr, "peloader: the DLL called %s!%s, which the loader binds but does not provide\n", dllName,
               name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::pe
