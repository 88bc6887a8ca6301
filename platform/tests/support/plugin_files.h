#pragma once
// The two builds of the plug-in that the integration tests drive: the i386 shared object,
// where ASan and UBSan watch the code, and the release DLL, whose own machine code runs
// through the project's PE loader. Every case runs on both; neither is ever skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace orvane::test
