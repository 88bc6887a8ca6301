// The contract check's groups (host/contract_check.h), which the tool's --check prints, on
// each build of the plug-in with its heap counted by the tests' allocation counter; and
// the check's own judges, each shown failing on a listing planted with one fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/contract_check.h"
#include "tests/support/command_run.h"
#include "tests/support/plugin_files.h"

namespace orvane {
namespace {

using check::Status;

// The host calls per start on a machine of 4 adapters, as the fault sweep counts them
// (README, "Proof under faults and threads"), and the edges of the formula: no adapter
// (no resize at all for a fresh array), and more adapters than a larger start's 32 old
// elements (a growth again).
TEST(ContractCheck, ExpectedHostCallsFollowTheProtocolsCountsPerStart) {
  struct Case {
    const char* start;
    std::size_t adapters;
    std::size_t calls;
  } const cases[] = {
      {"fresh", 4, 53},  {"undefined", 4, 73},  {"larger", 4, 165}, {"mixed", 4, 91},
      {"fresh", 0, 9},   {"undefined", 0, 29},  {"larger", 0, 149}, {"larger", 32, 265},
      {"larger", 40, 8 * 40 + 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ", " + std::to_string(c.adapters) + " adapters");
    for (const test::StartSetup& setup : test::StartSetups()) {
      if (std::string(setup.name) == c.start) {
        EXPECT_EQ(check::ExpectedHostCalls(setup, c.adapters), c.calls);
      }
    }
  }
}

TEST(ContractCheck, ListingFaultsNameEachPlantedFault) {
  const check::OutputTexts sound{{{{u"", u"0a:1b:2c:3e:0e:0f", u""},
                                   {u"", u"Ethernet", u"Software-Loopback"},
                                   {u"", u"Realtek", u"lo"},
                                   {u"", u"eth0", u"lo"}}},
                                 u"0a:1b:2c:3e:0e:0f"};
  EXPECT_TRUE(check::ListingFaults(sound).empty());
  struct Case {
    const char* plant;
    std::size_t array, element;  // where the text goes; array 4 is the result
    std::u16string text;
    std::string fault;
  } const cases[] = {
      {"element 0 not empty", 2, 0, u"x", "parameter 3 (descriptions): element 0 is \"x\", expected the empty text"},
      {"a MAC in capitals", 0, 1, u"0A:1B:2C:3E:0E:0F",
       "adapter 1's MAC \"0A:1B:2C:3E:0E:0F\" is neither 17 characters of lower-case hex with colons nor empty"},
      {"a misspelt type", 1, 1, u"Fthernet", "adapter 1's type \"Fthernet\" is none of the nine type names"},
      {"Bluetooth in the description", 2, 1, u"Bluetooth PAN",
       "the result \"0a:1b:2c:3e:0e:0f\" is not the primary adapter's MAC \"\""},
      {"a result of no adapter", 4, 0, u"10:20:30:40:50:60",
       "the result \"10:20:30:40:50:60\" is not the primary adapter's MAC \"0a:1b:2c:3e:0e:0f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    check::OutputTexts planted = sound;
    (c.array == 4 ? planted.result : planted.arrays[c.array][c.element]) = c.text;
    const std::vector<std::string> faults = check::ListingFaults(planted);
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.front(), c.fault);
  }
  check::OutputTexts shorter = sound;
  shorter.arrays[3].pop_back();
  ASSERT_FALSE(check::ListingFaults(shorter).empty());
  EXPECT_EQ(check::ListingFaults(shorter).front(), "parameter 4 (friendly names): 2 elements, parameter 1 has 3");
}

class ContractCheckGroups : public ::testing::TestWithParam<test::PluginFile> {
 protected:
  void SetUp() override {
    context.entry = test::LoadedPlugin(GetParam()).Entry();
    context.pluginPath = GetParam().path;
    context.heap = &test::CountedHeap();
  }
  check::CheckContext context;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, ContractCheckGroups, ::testing::ValuesIn(test::PluginFiles()),
                         test::PluginFileName);

// The load group stays with the tool's own test: here the test program holds the plug-in
// loaded throughout, so a load would only count references.
TEST_P(ContractCheckGroups, EveryGroupButTheLoadsPassesWithTheHeapCounted) {
  check::Listing listing;
  bool listed = false;
  const check::SystemView reference = check::AdapterQuery();
  const std::vector<check::GroupResult> results = {
      check::CheckHandshake(context),
      check::CheckStarts(context, reference, listing, listed),
      check::CheckCompacting(context, listing),
      check::CheckHostFaults(context),
      check::CheckThreads(context),
      check::CheckInterfaceTable(listing, check::InterfaceTable()),
  };
  EXPECT_TRUE(listed);
  for (const check::GroupResult& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(r.status, Status::Failed) << r.message;
  }
#if defined(_WIN32)
  EXPECT_EQ(results.back().status, Status::Ok) << "Wine has GetIfTable2: " << results.back().message;
#endif
}

}  // namespace
}  // namespace orvane
