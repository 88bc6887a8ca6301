// The whole command while the host fails many of its calls at once, as a host under
// memory pressure does: each run under a seeded fault schedule (host/sim/fault_schedule.h)
// of its own, rare, frequent or failing almost every call, half of them against a host
// that moves every unlocked block at every call. The sweeps fail one call or one code;
// here faults meet in one command, where clean-up paths run into each other. Every run
// must survive as the sweeps define it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <vector>
#include <string>

#include "host/sim/fault_schedule.h"
#include "tests/support/command_sweep.h"
#include "tests/support/plugin_files.h"
#include "tests/support/schedule_run.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// Every command frees a few hundred kilobytes (the query buffer, the stand-in's file
// buffers, the host's moved blocks); with ASan's default quarantine of 256 MB held back,
// thousands of commands use up the 32-bit address space that qemu-i386 leaves the
// program. A smaller quarantine still catches a use of anything freed in the last
// several commands.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace orvane {
namespace {

// The run in progress, for a run that ends the process (a fault that ASan or UBSan stops
// at in the shared object) and so cannot be cut down here.
struct CurrentRun {
  std::size_t start = 0;
  std::uint64_t seed = 0;
  bool compacting = false;
  bool active = false;
} g_current;

#if defined(__SANITIZE_ADDRESS__)
// Prints the seed and the faults the host applied up to the fault, and writes them as an
// input of the schedule fuzzer, whose crash minimisation cuts them down. (Under Wine the
// loader turns the DLL's crash into a failure of the run instead.)
void ReportRunThatEndsTheProcess() {
  if (!g_current.active) return;
  const char* start = test::StartSetups()[g_current.start].name;
  const auto seed = static_cast<unsigned long long>(g_current.seed);
  if (sim::SimHost::Active() == nullptr) {
    std::fprintf(stderr, "fault schedules [%s]: seed %llu%s ended the process\n", start, seed,
                 g_current.compacting ? " (compacting)" : "");
    return;
  }
  const std::vector<sim::AppliedFault>& applied = sim::SimHost::Active()->AppliedFaults();
  test::EncodedSchedule encoded;
  encoded.start = g_current.start;
  encoded.compacting = g_current.compacting;
  encoded.listing = test::ListingOf(applied);
  const std::vector<unsigned char> bytes = test::EncodeSchedule(encoded);
  std::error_code noPath;
  const std::string file =
      (std::filesystem::current_path(noPath) / ("fault-schedule-" + std::to_string(g_current.seed) + ".bin")).string();
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  std::fprintf(stderr,
               "fault schedules [%s]: seed %llu%s ended the process after %zu faulted calls:\n%s"
               "  written to %s; cut it down with the schedule fuzzer:\n"
               "  scripts/run-i386 build/linux-i386/bin/host_schedule_fuzzer -minimize_crash=1 -runs=5000 %s\n",
               start, seed, g_current.compacting ? " (compacting)" : "", applied.size(), test::DescribeFaults(applied).c_str(),
               file.c_str(), file.c_str());
}
#endif

using test::PluginFile;
using test::ScheduleRun;
using test::StartSetup;

// Schedules per start on each file. The shared object runs under ASan and UBSan, where a
// stray access stops the run at once; the DLL runs its own machine code.
const std::map<std::string, std::size_t> kSchedulesPerStart = {
    {"SharedObject", 10000}, {"WindowsDllUnderWine", 1000}};
// A failing run is cut down to its fewest faults, which takes hundreds of runs: the
// first few of each start are, the rest are counted.
constexpr std::size_t kShrunkPerStart = 3;

// ORVANE_FAULT_SCHEDULES=n runs n per start on every file instead, for a longer search or
// a quick look.
std::size_t SchedulesPerStart(const std::string& file) {
  if (const char* n = std::getenv("ORVANE_FAULT_SCHEDULES")) return static_cast<std::size_t>(std::strtoull(n, nullptr, 10));
  return kSchedulesPerStart.at(file);
}

// Distinct for every start and run; the same on both files, so that the DLL's runs are
// the shared object's first ones.
std::uint64_t SeedOf(std::size_t start, std::size_t run) {
  return (static_cast<std::uint64_t>(start + 1) << 32) | run;
}

// The table: every start of the host tool on every file, one case each, so that the
// cases can run side by side.
struct Case {
  PluginFile file;
  std::size_t start;  // index in test::StartSetups()
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const PluginFile& file : test::PluginFiles()) {
    for (std::size_t s = 0; s < test::StartSetups().size(); ++s) cases.push_back({file, s});
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(test::StartSetups()[info.param.start].name) + "_" + info.param.file.name;
}

void PrintTo(const Case& c, std::ostream* out) { *out << test::StartSetups()[c.start].name << ", " << c.file.name; }

class FaultSchedules : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(StartsAndFiles, FaultSchedules, ::testing::ValuesIn(Cases()), CaseName);

TEST_P(FaultSchedules, EveryScheduleIsSurvived) {
  const PluginFile& file = GetParam().file;
  const std::size_t s = GetParam().start;
  const StartSetup& setup = test::StartSetups()[s];
  const sim::PackexFn entry = test::LoadedPlugin(file).Entry();
  const std::size_t schedules = SchedulesPerStart(file.name);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(ReportRunThatEndsTheProcess);
#endif
  test::SweepTally tally("fault schedules [" + std::string(setup.name) + ", " + file.name + "]");
  std::map<sim::FaultDensity, std::size_t> densities;
  std::size_t faults = 0, compacting = 0, shrunk = 0;
  for (std::size_t i = 0; i < schedules; ++i) {
    const sim::FaultSchedule schedule = sim::FaultSchedule::FromSeed(SeedOf(s, i));
    const bool moving = i % 2 == 1;
    g_current = {s, schedule.Seed(), moving, true};
    ScheduleRun run = test::RunUnderSchedule(entry, setup, schedule, moving);
    g_current.active = false;
    ++densities[schedule.Density()];
    faults += run.applied.size();
    compacting += moving;
    std::string what = "seed " + std::to_string(schedule.Seed()) + " (" + sim::DensityName(schedule.Density()) +
                       (moving ? ", compacting" : "") + ", " + std::to_string(run.applied.size()) + " faults)";
    if (run.Failed() && shrunk < kShrunkPerStart) {
      ++shrunk;
      const ScheduleRun least = test::ShrinkSchedule(entry, setup, run, moving);
      what += ", shrunk to " + std::to_string(least.applied.size()) + " faulted calls:\n" +
              test::DescribeFaults(least.applied) + "  which leave:";
      for (const std::string& fault : least.run.faults) what += "\n    " + fault;
      std::cout << tally.name << ": " << what << std::endl;
    }
    tally.Count(run.run, what);
  }
  tally.detail = std::to_string(compacting) + " compacting; " + std::to_string(densities[sim::FaultDensity::Rare]) +
                 " rare, " + std::to_string(densities[sim::FaultDensity::Frequent]) + " frequent, " +
                 std::to_string(densities[sim::FaultDensity::AlmostEvery]) + " almost every call; " +
                 std::to_string(faults) + " faults";
  tally.Report();
  EXPECT_EQ(tally.tried, schedules);
  EXPECT_TRUE(tally.Clean()) << tally.Faults();
}

}  // namespace
}  // namespace orvane
