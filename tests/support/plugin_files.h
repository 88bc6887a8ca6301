#pragma once
// The builds of the plug-in that the integration tests drive. On Linux: the i386 shared
// object, where ASan and UBSan watch the code. In the Windows test build, which runs under
// Wine: the release DLL, loaded with LoadLibrary against Wine's own system DLLs. A case's
// name ends with the build it ran on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/dll_heap.h"
#if defined(_WIN32)
#include "tests/support/windows/release_dll.h"
#endif

#if !defined(ORVANE_PLUGIN_PATH) && !defined(_WIN32)
#error "ORVANE_PLUGIN_PATH must name the shared object"
#endif

namespace orvane::test {

struct PluginFile {
  std::string name;  // test-name suffix
  std::string path;
};

inline std::vector<PluginFile> PluginFiles() {
#if defined(_WIN32) && defined(ORVANE_RELEASE_DLL_PATH)
  // A program that runs only in the build tree (the tool's test, the differential runner)
  // names the DLL by the path the build gave it.
  return {{"WindowsDllUnderWine", ORVANE_RELEASE_DLL_PATH}};
#elif defined(_WIN32)
  return {{"WindowsDllUnderWine", ReleaseDllPath()}};
#else
  return {{"SharedObject", ORVANE_PLUGIN_PATH}};
#endif
}

// For INSTANTIATE_TEST_SUITE_P: names each case after the file it runs on.
inline std::string PluginFileName(const ::testing::TestParamInfo<PluginFile>& info) { return info.param.name; }

// How gtest prints a case's parameter: the file's name, not the struct's bytes.
inline void PrintTo(const PluginFile& file, std::ostream* out) { *out << file.name; }

// `path` loaded as the host loads it, with the plug-in's heap blocks counted by the
// allocation counter: on Windows the DLL's C heap imports are routed there; the shared
// object finds the counter's heap pair in the program. Null with `error` set when it
// cannot be loaded.
inline std::unique_ptr<sim::PluginLibrary> OpenPlugin(const std::string& path, std::string& error) {
  std::unique_ptr<sim::PluginLibrary> plugin = sim::PluginLibrary::Open(path, error);
#if defined(_WIN32)
  if (plugin != nullptr && RouteDllHeapToCounter(plugin->Module()) == 0) {
    error = path + ": no msvcrt.dll heap import to count";
    return nullptr;
  }
#endif
  return plugin;
}

// `file` loaded once for the whole test program and kept until its end; throws
// std::runtime_error with the loader's message when it cannot be loaded. Nothing runs in
// it before the first test: neither build allocates anything for good on first use, so
// what a test counts and fails is the command's own from the first command on.
inline const sim::PluginLibrary& LoadedPlugin(const PluginFile& file) {
  static std::map<std::string, std::unique_ptr<sim::PluginLibrary>> loaded;
  std::unique_ptr<sim::PluginLibrary>& slot = loaded[file.path];
  if (slot != nullptr) return *slot;
  std::string error;
  std::unique_ptr<sim::PluginLibrary> plugin = OpenPlugin(file.path, error);
  if (plugin == nullptr) throw std::runtime_error(error);
  slot = std::move(plugin);
  return *slot;
}

}  // namespace orvane::test
