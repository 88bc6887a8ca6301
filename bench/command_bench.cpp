// The whole command against the work it cannot avoid. Over synthetic adapters: walking
// the records and writing the four arrays and the result, against the walk alone. On
// this machine: the command through the export, against the system query alone.
//
// Every run passes the same four variables again after one untimed warm-up call, so the
// arrays already have the adapters' count and each element is one new text and one
// disposal, as when a script calls the command in a loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "plugin/commands/adapter_query.h"
#include "plugin/commands/adapter_walk.h"
#include "plugin/commands/list_network_adapters.h"
#include "plugin/entry/command_params.h"
#include "plugin/entry/orvane_packex.h"
#include "bench/bench_support.h"
#include "host/sim/harness.h"

namespace orvane::bench {
namespace {

constexpr std::size_t kOutputParameters = 4;
constexpr std::int64_t kFewestAdapters = 1;
constexpr std::int64_t kMostAdapters = 1024;
constexpr int kAdapterStep = 16;

std::size_t CountAdapters(const IP_ADAPTER_ADDRESSES* first) {
  std::size_t count = 0;
  for (const IP_ADAPTER_ADDRESSES* r = first; r != nullptr; r = r->Next) ++count;
  return count;
}

void ReleaseFrame(sim::SimHost& host, sim::CommandFrame& frame) {
  for (std::size_t n = 1; n <= frame.ParamCount(); ++n) host.Release(frame.Param(n));
  host.ReleaseText(frame.Result());
}

void CommandOverSyntheticAdapters(benchmark::State& state) {
  const auto adapters = static_cast<std::size_t>(state.range(0));
  const SyntheticAdapters chain(adapters);
  RoutedHost routed;
  sim::SimHost& host = routed.host();
  sim::CommandFrame frame(kOutputParameters);
  const CommandParams params{frame.ParamsAddress(), frame.ResultSlotAddress()};
  WriteAdapterOutputs(WalkAdapterRecords(chain.Buffer(), chain.Bytes()), &params);

  const std::size_t before = host.CallCount();
  for (auto _ : state) {
    WriteAdapterOutputs(WalkAdapterRecords(chain.Buffer(), chain.Bytes()), &params);
  }
  const std::size_t calls = host.CallCount() - before;

  if (host.ReadTextArray(frame.Param(1)).size() != adapters + 1) {
    state.SkipWithError("the MAC array does not hold one element per adapter");
  }
  ReleaseFrame(host, frame);
  if (!routed.Verify(state, true)) return;
  state.counters["adapters"] = static_cast<double>(adapters);
  state.counters["calls/adapter"] = PerUnit(calls, state, adapters);
}

void WalkOverSyntheticAdapters(benchmark::State& state) {
  const auto adapters = static_cast<std::size_t>(state.range(0));
  const SyntheticAdapters chain(adapters);
  for (auto _ : state) {
    AdapterLists lists = WalkAdapterRecords(chain.Buffer(), chain.Bytes());
    benchmark::DoNotOptimize(lists);
  }
  state.counters["adapters"] = static_cast<double>(adapters);
}

void CommandOnThisMachine(benchmark::State& state) {
  RoutedHost routed;
  sim::SimHost& host = routed.host();
  sim::Harness harness(host, &OrvanePackex);
  if (!harness.Initialise().ok) {
    state.SkipWithError("the plug-in refused the initialisation");
    return;
  }
  sim::CommandFrame frame(kOutputParameters);
  harness.Run(frame);

  std::size_t calls = 0;
  for (auto _ : state) {
    calls += harness.Run(frame).hostCalls;
  }
  const std::size_t adapters = host.ReadTextArray(frame.Param(1)).size() - 1;
  ReleaseFrame(host, frame);
  if (!routed.Verify(state, true)) return;
  state.counters["adapters"] = static_cast<double>(adapters);
  state.counters["calls/run"] = PerUnit(calls, state, 1);
}

void QueryOnThisMachine(benchmark::State& state) {
  std::size_t adapters = 0;
  for (auto _ : state) {
    const AdapterRecords records = QueryAdapterRecords();
    benchmark::DoNotOptimize(records.First());
    adapters = CountAdapters(records.First());
  }
  state.counters["adapters"] = static_cast<double>(adapters);
}

BENCHMARK(CommandOverSyntheticAdapters)
    ->Name("Command")
    ->RangeMultiplier(kAdapterStep)
    ->Range(kFewestAdapters, kMostAdapters)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

BENCHMARK(WalkOverSyntheticAdapters)
    ->Name("BareWalk")
    ->RangeMultiplier(kAdapterStep)
    ->Range(kFewestAdapters, kMostAdapters)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

BENCHMARK(CommandOnThisMachine)->Name("RealCommand")->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(QueryOnThisMachine)->Name("BareQuery")->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

}  // namespace
}  // namespace orvane::bench
