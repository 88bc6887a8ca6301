// A hardware fault while the plug-in's call runs, as a write through address 0 is under
// Windows and Wine (page 0 is never mapped there): the host's loader reports it as a
// failure of the case that caused it, naming the fault, and the test program goes on.
// The fault is raised by the host callback that the DLL calls, so it happens inside the
// DLL's call, below the DLL's own frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

#if defined(_WIN32)
using ::testing::HasSubstr;

std::uint32_t* volatile g_nowhere = nullptr;  // volatile: the compiler may not assume it null
bool g_crashNext = false;

void ORVANE_STDCALL CrashingCallback(std::int32_t code, HostCallBlock* block) {
  if (g_crashNext) {
    g_crashNext = false;
    *g_nowhere = 0x0BAD;
  }
  sim::SimHost::Callback()(code, block);
}
#endif

class CrashInsideTheCall : public ::testing::TestWithParam<test::PluginFile> {};

INSTANTIATE_TEST_SUITE_P(EveryBuild, CrashInsideTheCall, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

TEST_P(CrashInsideTheCall, AWriteThroughAddressZeroFailsTheCaseNamingItAndTheHostGoesOn) {
#if !defined(_WIN32)
  GTEST_SKIP() << "runs in the Windows build under Wine (plugin_crash_test.exe), where the loader turns a fault "
                  "inside the call into an exception to report; on Linux, natively or under qemu-i386, the "
                  "fault ends the test process (SIGSEGV), which would fail the case";
#else
  std::string error;
  const std::unique_ptr<sim::PluginLibrary> plugin = test::OpenPlugin(GetParam().path, error);
  ASSERT_NE(plugin, nullptr) << error;
  {
    sim::SimHost host;
    sim::Harness harness(host, plugin->Entry());
    ASSERT_TRUE(harness.Initialise(-1, &CrashingCallback).ok);
    sim::CommandFrame frame;
    frame.Result() = host.MakeText(u"");
    g_crashNext = true;
    try {
      harness.Run(frame);
      ADD_FAILURE() << "the command returned although its first host call crashed";
    } catch (const sim::PluginCrash& crash) {
      std::cout << "reported: " << crash.what() << std::endl;
      EXPECT_THAT(crash.what(), HasSubstr("access violation writing address 0x00000000"));
      EXPECT_THAT(crash.what(), HasSubstr("plugin_crash_test.exe+0x"));
    }
    EXPECT_FALSE(g_crashNext);
  }
  // The same thread calls the plug-in again, through a host that behaves.
  sim::SimHost next;
  sim::Harness again(next, plugin->Entry());
  ASSERT_TRUE(again.Initialise().ok);
  sim::CommandFrame frame;
  frame.Result() = next.MakeText(u"");
  EXPECT_GT(again.Run(frame).hostCalls, 0u);
  again.Release(frame);
#endif
}

}  // namespace
}  // namespace orvane
