#pragma once
// The plug-in's contract with Orvane, checked group by group against a loaded plug-in: the
// handshake, every start under the strict host, the compacting host, a fault at every host
// call, threads, loads and unloads, and the listing against the system's own interface
// table. The tool's --check prints these groups; the tests run through the same functions.
// Plain C++ without the test framework.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/command_run.h"
#include "host/harness.h"
#include "host/plugin_loader.h"

namespace orvane::check {

enum class Status { Ok, Failed, Skipped };

// One group's verdict: the first failure in words, or why it was skipped; empty when ok.
struct GroupResult {
  std::string name;
  Status status = Status::Ok;
  std::string message;
};

// "ok", "failed" or "skipped".
const char* StatusName(Status status);

// The listing one command gave: elements 1..N of the four arrays, and the result.
struct Listing {
  std::vector<std::u16string> macs, types, descriptions, friendlyNames;
  std::u16string primary;
  bool operator==(const Listing& o) const {
    return macs == o.macs && types == o.types && descriptions == o.descriptions &&
           friendlyNames == o.friendlyNames && primary == o.primary;
  }
};

// One adapter as the system describes it, in the texts the plug-in makes of it.
struct SystemAdapter {
  std::uint32_t interfaceIndex = 0;
  std::u16string mac, type, description, friendlyName;
};

// What the system's own calls say about the adapters, for the last group.
struct SystemView {
  bool available = false;
  std::string why;  // when not available: why not, in words
  std::vector<SystemAdapter> adapters;
};

// What the groups need besides the plug-in's export.
struct CheckContext {
  sim::PackexFn entry = nullptr;      // for every group but the load group
  std::string pluginPath;             // loaded and unloaded again and again by the load group
  const HeapCounter* heap = nullptr;  // the plug-in's heap, where the caller can count it
  std::size_t loadCycles = 300;
  std::size_t threads = 4;
  std::size_t commandsPerThread = 12;
};

// The host calls a command makes from `setup` on a machine of `adapters` adapters with
// every host call granted: per parameter 2(N + 1) for the elements (a new text and the old
// one's disposal each), plus 3 for a growth (resize, lock, unlock for the zero-fill) or
// L - N + 3 for a shrink from L old elements (lock, a disposal per cut element, unlock,
// resize), plus 5 for an Undefined one (its clearing, then a new block, its lock, element
// 0's text and the unlock); and 1 for the result. Fresh: 8N + 21.
std::size_t ExpectedHostCalls(const StartSetup& setup, std::size_t adapters);

// The listing of a clean run's outputs: elements 1..N of each array.
Listing ListingOf(const OutputTexts& outputs);

// Faults of a listing on its own, one line each: element 0 not empty, arrays of different
// sizes, a MAC not of the form "0a:1b:..", a type name not one of the nine, a result that
// is not the primary adapter by the plug-in's rule.
std::vector<std::string> ListingFaults(const OutputTexts& outputs);

// The last adapter that is Ethernet, has a MAC and whose description lacks "Bluetooth".
std::u16string PrimaryOf(const std::vector<std::u16string>& macs, const std::vector<std::u16string>& types,
                         const std::vector<std::u16string>& descriptions);

// The plug-in's type name for interface type `ifType`: one of nine, or the empty text.
std::u16string TypeName(std::uint32_t ifType);
// Lower-case hex with colons for a 6-byte address, the empty text for any other length.
std::u16string MacText(const unsigned char* address, std::size_t length);

// a. Selectors -1 and -200 answer 0x1400 and touch nothing else of the InitRecord; the
// ignored selectors make no host call and change none of the bytes they are given.
GroupResult CheckHandshake(const CheckContext& context);
// b. Every start under the strict host: a clean run, a sound listing, the same listing
// from every start (and the system's, when `reference` is available), every block of
// exactly its elements, and ExpectedHostCalls. `listing` gets the fresh start's listing,
// and `listed` says whether there was one: its outputs were sound text arrays.
GroupResult CheckStarts(const CheckContext& context, const SystemView& reference, Listing& listing, bool& listed);
// c. The same against a host that moves every unlocked block at every call, and with the
// result's own block moving at every call.
GroupResult CheckCompacting(const CheckContext& context, const Listing& listing);
// d. Host call K failing, for every K of each start: the host sees no problem, nothing
// leaks once the host reclaims what it kept or lost, every parameter is as it was or a
// sound text array, the result as it was or a live text.
GroupResult CheckHostFaults(const CheckContext& context);
// e. Several threads at once through the concurrent host, each command getting exactly
// the outputs and host calls of the same command alone.
GroupResult CheckThreads(const CheckContext& context);
// f. Loads, one command and unloads: the process keeps no thread of the plug-in, and its
// handles (file descriptors on Linux) and private bytes do not grow.
GroupResult CheckLoadCycles(const CheckContext& context);
// g. The fresh listing against the system's interface table (`table`), element by element
// in the system's order, and the primary by the plug-in's rule applied to the table.
GroupResult CheckInterfaceTable(const Listing& listing, const SystemView& table);

// The adapters in the order and texts of the system's adapter query, each text taken
// from the system's interface table by the adapter's interface index (Windows: the
// GetAdaptersAddresses records, then GetIfTable2's rows; asked again once when a row is
// missing). Not available where the system has no such table, saying why.
SystemView InterfaceTable();
// The adapters as the system's adapter query alone describes them (GetAdaptersAddresses
// with the plug-in's family and flags); not available where the plug-in's query is not
// the system's (Linux: the stand-in lives inside the shared object).
SystemView AdapterQuery();

// The names of CheckAll's groups, in the order it returns them.
const std::vector<std::string>& GroupNames();
// The groups the latest CheckAll of this process has finished so far, in the order they
// finished: for a report made from another thread while a group still runs (a hang).
std::vector<GroupResult> FinishedGroups();

// Every group in order, on `library`, which is let go of before the load group; the
// context's entry and path are taken from it.
std::vector<GroupResult> CheckAll(std::unique_ptr<sim::PluginLibrary> library, CheckContext context);

// Measured process resources, for the load group: -1 where unknown.
struct ProcessResources {
  long threads = -1;
  long handles = -1;       // handles on Windows, open file descriptors on Linux
  long long privateBytes = -1;
};
ProcessResources MeasureProcess();
// What MeasureProcess counts as handles, in words: "handles" or "file descriptors".
const char* HandleWord();

}  // namespace orvane::check
