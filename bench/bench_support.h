#pragma once
// What the benchmarks share: a simulated host that serves calls without logging them,
// with the plug-in's host calls routed to it, and synthetic adapter records.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "host/sim/sim_host.h"
#include "plugin/system/system_api.h"

namespace orvane::bench {

// The active simulated host for one benchmark run, with its log off (millions of calls
// would otherwise fill memory with log lines) and the plug-in's host callback pointing
// at it; the callback is forgotten again when the run ends.
class RoutedHost {
 public:
  RoutedHost();
  ~RoutedHost();
  RoutedHost(const RoutedHost&) = delete;
  RoutedHost& operator=(const RoutedHost&) = delete;

  sim::SimHost& host() { return host_; }
  // Marks the run as failed with the host's report when it saw a problem or, with
  // `expectClean`, when a value is still live: a timing of wrong behaviour is worthless.
  bool Verify(benchmark::State& state, bool expectClean) const;

 private:
  sim::SimHost host_;
};

// The fastest repetition: on a shared machine the least disturbed one, so the ratios of
// minima hold better than those of means. Registered on every benchmark as "min".
double Fastest(const std::vector<double>& repetitions);

// `entries` distinct MAC-like texts of 17 units, entry 0 empty as every command list starts.
std::vector<std::u16string> MacLikeList(std::size_t entries);

// Host calls per unit of work across the run so far, for a counter.
double PerUnit(std::size_t calls, const benchmark::State& state, std::size_t unitsPerIteration);

// A chain of `count` adapter records cycling through an Ethernet card, a wireless card,
// a Bluetooth network adapter and a tunnel without an address, each with its own texts.
class SyntheticAdapters {
 public:
  explicit SyntheticAdapters(std::size_t count);
  SyntheticAdapters(const SyntheticAdapters&) = delete;
  SyntheticAdapters& operator=(const SyntheticAdapters&) = delete;
  // The first record; null when the chain is empty.
  const IP_ADAPTER_ADDRESSES* First() const { return records_.empty() ? nullptr : &records_[0]; }
  // The one buffer the records lie in, back to back, and its size.
  const void* Buffer() const { return First(); }
  std::size_t Bytes() const { return records_.size() * sizeof(IP_ADAPTER_ADDRESSES); }

 private:
  WideUnit* Keep(const std::string& ascii);
  std::vector<IP_ADAPTER_ADDRESSES> records_;
  std::deque<std::vector<WideUnit>> texts_;
};

}  // namespace orvane::bench
