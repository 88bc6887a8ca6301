// The contract check's groups (host/check/contract_check.h), which the tool's --check prints, on
// each build of the plug-in with its heap counted by the tests' allocation counter; and
// the check's own judges, each shown failing on a listing planted with one fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/check/contract_check.h"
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

// A second command on the same parameters: arrays that already hold the count need no
// resize, as docs/command.md counts them (41 calls for four adapters).
TEST(ContractCheck, ExpectedHostCallsOnArraysThatAlreadyHoldTheCount) {
  const struct {
    std::size_t adapters, calls;
  } cases[] = {{4, 41}, {0, 9}, {1, 17}, {240, 8 * 240 + 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.adapters) + " adapters");
    EXPECT_EQ(check::ExpectedHostCalls(check::HeldAgain(c.adapters), c.adapters), c.calls);
  }
  // One element more or fewer than the array holds is a resize again.
  EXPECT_EQ(check::ExpectedHostCalls(check::HeldAgain(3), 4), 8 * 4 + 9 + 4 * 3);
  EXPECT_EQ(check::ExpectedHostCalls(check::HeldAgain(5), 4), 8 * 4 + 9 + 4 * 4);
}

// The machines group's oracle on the first hand-made machine, worked out by hand from its
// adapters: the rule's primary is the last Ethernet adapter with a MAC before the Bluetooth
// one, the tunnel and the 8-byte address have no MAC text.
TEST(ContractCheck, MachineOracleListsTheFirstHandMadeMachineByTheRule) {
  const check::MachineExpectation e = check::ExpectFromMachine(check::HandMadeMachines().front(), 30000);
  ASSERT_EQ(e.queries.size(), 1u);
  EXPECT_EQ(e.queries[0].answer, 0u);
  EXPECT_EQ(e.kept, 30000u);
  const check::Listing& l = e.listing;
  EXPECT_EQ(l.macs, (std::vector<std::u16string>{u"", u"0a:1b:2c:3d:4e:5f", u"20:31:42:53:64:75",
                                                 u"3c:4d:5e:6f:80:91", u"", u"", u"70:81:92:a3:b4:c5"}));
  EXPECT_EQ(l.types, (std::vector<std::u16string>{u"Software-Loopback", u"Ethernet", u"Ethernet", u"Ethernet",
                                                  u"Tunnel", u"IEEE1394", u"IEEE80211"}));
  EXPECT_EQ(l.descriptions[1], u"Intel(R) Ethernet Connection I219-V");
  EXPECT_EQ(l.friendlyNames[1], u"Ethernet");
  EXPECT_EQ(l.primary, u"20:31:42:53:64:75");
}

// The oracle's walk through a bent Next: the list ends after the bent record, except where
// it skips one record inside the list; text cut at an embedded 0, a null text empty.
TEST(ContractCheck, MachineOracleFollowsTheWalksRules) {
  sim::AdapterMachine m = check::HandMadeMachines().front();
  m.adapters.resize(4);
  m.listedAtFirst = 4;
  m.adapters[1].description = std::u16string(u"Intel\0hidden", 12);
  m.adapters[2].hasFriendlyName = false;
  const struct {
    sim::LinkFault fault;
    std::size_t at;
    std::vector<std::u16string> descriptions;
  } cases[] = {
      {sim::LinkFault::None, 0,
       {u"Software Loopback Interface 1", u"Intel", u"Hyper-V Virtual Ethernet Adapter",
        u"Bluetooth Device (Personal Area Network)"}},
      {sim::LinkFault::Itself, 1, {u"Software Loopback Interface 1", u"Intel"}},
      {sim::LinkFault::Earlier, 2, {u"Software Loopback Interface 1", u"Intel", u"Hyper-V Virtual Ethernet Adapter"}},
      {sim::LinkFault::FarAhead, 0, {u"Software Loopback Interface 1"}},
      {sim::LinkFault::SkipOne, 0,
       {u"Software Loopback Interface 1", u"Hyper-V Virtual Ethernet Adapter",
        u"Bluetooth Device (Personal Area Network)"}},
      {sim::LinkFault::SkipOne, 2, {u"Software Loopback Interface 1", u"Intel", u"Hyper-V Virtual Ethernet Adapter"}},
      {sim::LinkFault::Misaligned, 3,
       {u"Software Loopback Interface 1", u"Intel", u"Hyper-V Virtual Ethernet Adapter",
        u"Bluetooth Device (Personal Area Network)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.fault)) + " at " + std::to_string(c.at));
    m.bent.fault = c.fault;
    m.bent.at = c.at;
    const check::MachineExpectation e = check::ExpectFromMachine(m, 30000);
    EXPECT_EQ(e.listing.descriptions, c.descriptions);
  }
  m.bent.fault = sim::LinkFault::None;
  EXPECT_EQ(check::ExpectFromMachine(m, 30000).listing.friendlyNames[2], u"");
}

// The oracle's judge, shown failing on listings and query runs planted with one fault each.
TEST(ContractCheck, MachineDifferenceNamesEachPlantedFault) {
  const check::MachineExpectation small = check::ExpectFromMachine(check::HandMadeMachines()[0], 30000);
  const check::MachineExpectation large = check::ExpectFromMachine(check::HandMadeMachines()[2], 30000);
  const check::MachineExpectation full = check::ExpectFromMachine(check::HandMadeMachines()[4], 30000);
  ASSERT_EQ(large.queries.size(), 2u) << "the list needs more than the first query's size";
  ASSERT_EQ(full.queries.size(), 4u) << "every query overflows";
  const std::string big = std::to_string(large.queries[1].given);
  EXPECT_EQ(check::MachineDifference(small, small.queries, &small.listing), "");
  EXPECT_EQ(check::MachineDifference(large, large.queries, &large.listing), "");
  EXPECT_EQ(check::MachineDifference(full, full.queries, &full.listing), "");

  using Plant = std::function<void(check::Listing&, std::vector<sim::ServedQuery>&)>;
  const struct {
    const char* plant;
    const check::MachineExpectation* machine;
    Plant plant_it;
    std::string difference;
  } cases[] = {
      {"the Bluetooth adapter as the primary", &small, [](check::Listing& l, auto&) { l.primary = l.macs[3]; },
       "the primary MAC: \"3c:4d:5e:6f:80:91\" listed, \"20:31:42:53:64:75\" by the rule"},
      {"the first candidate as the primary", &small, [](check::Listing& l, auto&) { l.primary = l.macs[1]; },
       "the primary MAC: \"0a:1b:2c:3d:4e:5f\" listed, \"20:31:42:53:64:75\" by the rule"},
      {"Tunnel and IEEE1394 swapped", &small, [](check::Listing& l, auto&) { std::swap(l.types[4], l.types[5]); },
       "adapter 5's type: \"IEEE1394\" listed, \"Tunnel\" by the rule"},
      {"the description and the friendly name swapped", &small,
       [](check::Listing& l, auto&) { std::swap(l.descriptions, l.friendlyNames); },
       "adapter 1's description: \"Loopback Pseudo-Interface 1\" listed, \"Software Loopback Interface 1\" by the "
       "rule"},
      {"a MAC for an 8-byte address", &small, [](check::Listing& l, auto&) { l.macs[5] = u"60:71:82:93:a4:b5"; },
       "adapter 6's MAC: \"60:71:82:93:a4:b5\" listed, \"\" by the rule"},
      {"the last adapter dropped", &small,
       [](check::Listing& l, auto&) {
         for (auto* column : {&l.macs, &l.types, &l.descriptions, &l.friendlyNames}) column->pop_back();
       },
       "6 adapters listed, 7 by the rule"},
      {"no second query after an overflow", &large, [](auto&, std::vector<sim::ServedQuery>& q) { q.pop_back(); },
       "query 2 not made: expected one of " + big +
           " bytes, the size the overflow of query 1 asked for (queries made: 30000)"},
      {"a query after the one filled", &large,
       [](auto&, std::vector<sim::ServedQuery>& q) { q.push_back(q.back()); },
       "query 3 of " + big + " bytes made, expected none after an answer of 0 (queries made: 30000, " + big + ", " +
           big + ")"},
      {"a fifth query", &full, [](auto&, std::vector<sim::ServedQuery>& q) { q.push_back(q.back()); },
       "query 5 of " + std::to_string(full.queries[3].given) + " bytes made, expected none after four (queries made: " +
           [&] {
             std::string sizes;
             for (const sim::ServedQuery& q : full.queries) sizes += std::to_string(q.given) + ", ";
             return sizes + std::to_string(full.queries[3].given);
           }() + ")"},
      {"a first query of another size", &small, [](auto&, std::vector<sim::ServedQuery>& q) { q[0].given = 29999; },
       "query 1 of 29999 bytes, expected 30000 (30000, or the size the last filled query had)"},
      {"a retry of the size given before", &large,
       [](auto&, std::vector<sim::ServedQuery>& q) { q[1].given = q[0].given; },
       "query 2 of 30000 bytes, expected " + big + " (the size the overflow asked for)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    check::Listing listing = c.machine->listing;
    std::vector<sim::ServedQuery> queries = c.machine->queries;
    c.plant_it(listing, queries);
    EXPECT_EQ(check::MachineDifference(*c.machine, queries, &listing), c.difference);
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
    context.module = test::LoadedPlugin(GetParam()).Module();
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
      check::CheckMachines(context),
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
