// Writing a list into a text-array parameter, against its floor. Once the array has the
// list's size, each element costs the plug-in two host calls, a new text (-612) and the
// disposal of the element's old one (-614); everything else it does per element stays
// inside the plug-in. The floor makes exactly those two calls bare, against the same host
// holding the same number of live texts, so the ratio is the plug-in's own overhead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/text_array_param.h"
#include "bench/bench_support.h"
#include "host/sim/harness.h"

namespace orvane::bench {
namespace {

constexpr std::int32_t kFirstParameter = 1;
constexpr std::int64_t kFewestEntries = 1000;
constexpr std::int64_t kMostEntries = 1000000;
constexpr int kSizeStep = 10;

void SetPerElementCounters(benchmark::State& state, std::size_t calls, std::size_t entries) {
  state.counters["calls/elem"] = PerUnit(calls, state, entries);
  // Inverted rate: seconds of CPU per element, printed with an SI prefix.
  state.counters["time/elem"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<std::int64_t>(entries));
}

void SetTextArrayParamOverList(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const std::vector<std::u16string> list = MacLikeList(entries);
  const std::vector<std::u16string_view> views(list.begin(), list.end());
  RoutedHost routed;
  sim::SimHost& host = routed.host();
  sim::CommandFrame frame(1);
  // Already the list's size: every iteration overwrites each element and none resizes,
  // as when the host passes the same variable again.
  frame.Param(kFirstParameter) = host.MakeTextArray(list);

  const std::size_t before = host.CallCount();
  for (auto _ : state) {
    SetTextArrayParam(TextList(views.data(), views.size()), frame.ParamsAddress(), kFirstParameter);
  }
  const std::size_t calls = host.CallCount() - before;

  if (host.ReadTextArray(frame.Param(kFirstParameter)) != list) {
    state.SkipWithError("the array does not hold the list");
  }
  host.Release(frame.Param(kFirstParameter));
  if (!routed.Verify(state, true)) return;
  SetPerElementCounters(state, calls, entries);
}

void TwoBareHostCallsPerEntry(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const std::vector<std::u16string> list = MacLikeList(entries);
  const std::vector<std::u16string_view> views(list.begin(), list.end());
  RoutedHost routed;
  sim::SimHost& host = routed.host();
  std::vector<HostText> slots;
  slots.reserve(entries);
  for (const std::u16string& text : list) slots.push_back(host.MakeText(text));

  const std::size_t before = host.CallCount();
  for (auto _ : state) {
    for (std::size_t i = 0; i < entries; ++i) {
      HostCallBlock make{};
      StoreU32(make.pointer, AddressOf(list[i].c_str()));
      CallHost(kHostNewText, make);
      HostCallBlock dispose{};
      dispose.textValue = slots[i];
      CallHost(kHostDisposeText, dispose);
      slots[i] = make.textValue;
    }
    benchmark::ClobberMemory();
  }
  const std::size_t calls = host.CallCount() - before;

  for (HostText& text : slots) host.ReleaseText(text);
  if (!routed.Verify(state, true)) return;
  SetPerElementCounters(state, calls, entries);
}

BENCHMARK(SetTextArrayParamOverList)
    ->Name("SetTextArrayParam")
    ->RangeMultiplier(kSizeStep)
    ->Range(kFewestEntries, kMostEntries)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

BENCHMARK(TwoBareHostCallsPerEntry)
    ->Name("TwoBareHostCalls")
    ->RangeMultiplier(kSizeStep)
    ->Range(kFewestEntries, kMostEntries)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

}  // namespace
}  // namespace orvane::bench
