#pragma once
// The two builds of the plug-in that the integration tests drive: the i386 shared object,
// where ASan and UBSan watch the code, and the release DLL, whose own machine code runs
// through the project's PE loader. Every case runs on both; neither is ever skipped.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/harness.h"
#include "host/plugin_loader.h"
#include "host/sim_host.h"
#include "tests/support/alloc_counter.h"

#ifndef ORVANE_PLUGIN_PATH
#error "ORVANE_PLUGIN_PATH must name the shared object"
#endif
#ifndef ORVANE_RELEASE_DLL_PATH
#error "ORVANE_RELEASE_DLL_PATH must name the release DLL"
#endif

namespace orvane::test {

struct PluginFile {
  std::string name;  // test-name suffix
  std::string path;
};

inline std::vector<PluginFile> PluginFiles() {
  return {{"SharedObject", ORVANE_PLUGIN_PATH}, {"WindowsDll", ORVANE_RELEASE_DLL_PATH}};
}

// For INSTANTIATE_TEST_SUITE_P: names each case after the file it runs on.
inline std::string PluginFileName(const ::testing::TestParamInfo<PluginFile>& info) { return info.param.name; }

// How gtest prints a case's parameter: the file's name, not the struct's bytes.
inline void PrintTo(const PluginFile& file, std::ostream* out) { *out << file.name; }

// `file` loaded once for the whole test program and kept until its end; throws
// std::runtime_error with the loader's message when it cannot be loaded. Nothing runs in
// it before the first test: neither build allocates anything for good on first use, so
// what a test counts and fails is the command's own from the first command on.
inline const sim::PluginLibrary& LoadedPlugin(const PluginFile& file) {
  static std::map<std::string, std::unique_ptr<sim::PluginLibrary>> loaded;
  std::unique_ptr<sim::PluginLibrary>& slot = loaded[file.path];
  if (slot != nullptr) return *slot;
  std::string error;
  std::unique_ptr<sim::PluginLibrary> plugin = sim::PluginLibrary::Open(file.path, error);
  if (plugin == nullptr) throw std::runtime_error(error);
  slot = std::move(plugin);
  return *slot;
}

}  // namespace orvane::test
