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
#include <optional>
#include <string>
#include <vector>

#include "host/sim/adapter_machine.h"
#include "host/check/command_run.h"
#include "host/load/machine_query.h"
#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"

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
  std::uint64_t luid = 0;  // the interface LUID; 0 where the record has none (XP's)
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
  // Called with each load's module (PluginLibrary::Module()) before its first command: the
  // caller's load (CheckAll) and each of the load group's; the Windows tool routes the
  // DLL's heap imports to its count there. Null calls nothing.
  void (*loaded)(void* module) = nullptr;
  void* module = nullptr;             // the loaded plug-in (an HMODULE on Windows), to serve machines
  std::size_t loadCycles = 300;
  std::size_t threads = 4;
  std::size_t commandsPerThread = 12;
  std::size_t machines = 300;         // generated machines for the machines group, past the hand-made
};

// What each parameter holds before a command: the old elements past element 0 of its text
// array, or nothing for an Undefined one.
using HeldElements = std::array<std::optional<std::size_t>, 4>;
// What the parameters of `setup` hold.
HeldElements HeldBy(const StartSetup& setup);
// Four text arrays of `elements` old elements each: what a second command on the same
// parameters starts from.
HeldElements HeldAgain(std::size_t elements);

// The host calls a command makes from `held` on a machine of `adapters` adapters with
// every host call granted: per parameter 2(N + 1) for the elements (a new text and the old
// one's disposal each), plus 3 for a growth from L old elements (resize, lock, unlock for
// the zero-fill) or L - N + 3 for a shrink (lock, a disposal per cut element, unlock,
// resize), nothing more when L = N, plus 5 for an Undefined one (its clearing, then a new
// block, its lock, element 0's text and the unlock); and 1 for the result. Fresh: 8N + 21;
// arrays that already hold N: 8N + 9.
std::size_t ExpectedHostCalls(const HeldElements& held, std::size_t adapters);
// The same for the parameters of `setup`.
std::size_t ExpectedHostCalls(const StartSetup& setup, std::size_t adapters);

// One run from `setup` under the strict host (or the compacting one), its parameters first
// made arrays of `again` old elements each when given, judged whole: the run's faults, its
// blocks' sizes, its listing's own faults and its host calls. Empty when sound. `outputs`
// gets what it listed when the run itself left no fault, even when the listing is unsound.
std::string JudgedRun(const CheckContext& context, const StartSetup& setup, bool compacting, OutputTexts& outputs,
                      std::size_t* moved = nullptr, std::optional<std::size_t> again = std::nullopt);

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
// b. Every start under the strict host, and one more whose arrays already hold the fresh
// listing's count (a second command on the same parameters): a clean run, a sound listing,
// the same listing from every start (and the system's, when `reference` is available),
// every block of exactly its elements, and ExpectedHostCalls. `listing` gets the fresh start's listing,
// and `listed` says whether there was one: its outputs were sound text arrays.
GroupResult CheckStarts(const CheckContext& context, const SystemView& reference, Listing& listing, bool& listed);
// c. The same against a host that moves every unlocked block at every call, and with the
// result's own block moving at every call.
GroupResult CheckCompacting(const CheckContext& context, const Listing& listing);
// d. Host call K failing, for every K of each start: the host sees no problem, nothing
// leaks once the host reclaims what it kept or lost, every parameter is as it was or a
// sound text array, the result as it was or a live text.
GroupResult CheckHostFaults(const CheckContext& context);
// e. Several threads at once through the concurrent host, each served a machine of its own
// (where the plug-in's query can be served: `context.module` on Windows, the hook on Linux),
// some with host calls failing on them, each command getting exactly the outputs and host
// calls of the same command alone; and, on Windows, each thread's host error record its
// own, read from the DLL's TLS slot once every thread has run.
GroupResult CheckThreads(const CheckContext& context);
// e'. The plug-in's own code on generated machines (host/sim/adapter_machine.h) and hand-made
// ones that hold what the generator may not, served through its adapter query: each
// command's queries by the documented protocol and its listing by the rule, as the check's
// own oracle works them out from the machine, under the strict host with its host calls
// exact and nothing leaked; then again on arrays that already hold the listing's count.
GroupResult CheckMachines(const CheckContext& context);

// What a served machine gives by the documented query protocol and walk: the queries the
// command makes, the size it keeps for the next command, and the listing.
struct MachineExpectation {
  std::vector<sim::ServedQuery> queries;
  std::optional<std::uint32_t> kept;  // the size a filled query leaves for later commands
  Listing listing;
  // False after a success that wrote nothing into a buffer that could hold a record: what
  // the walk reads there is the command's own bytes, of which the protocol says nothing.
  bool listingKnown = true;
};
// Works out what a command whose first query has `firstBytes` bytes gets from `machine`
// (as it is before its first query: the copy is the oracle's own).
MachineExpectation ExpectFromMachine(sim::AdapterMachine machine, std::uint32_t firstBytes);
// The first difference between what a served command did and what was expected, in words:
// its queries, then its listing (null when its outputs could not be read). Empty when none.
std::string MachineDifference(const MachineExpectation& expected, const std::vector<sim::ServedQuery>& queries,
                              const Listing* listing);
// `count` machines for the threads group, one per thread, each of many adapters with MACs
// and texts unlike every other machine's, answered as Windows answers in one query of 30000
// bytes.
std::vector<sim::AdapterMachine> ThreadMachines(std::size_t count);
// The hand-made machines that the machines group runs before the generated ones.
std::vector<sim::AdapterMachine> HandMadeMachines();
// f. Loads, one command and unloads: the process keeps no thread of the plug-in, and its
// handles (file descriptors on Linux), TLS indexes (Windows), the plug-in's heap blocks and,
// where they are judged, private bytes do not grow.
GroupResult CheckLoadCycles(const CheckContext& context);
// g. The fresh listing against the system's interface table (`table`), element by element
// in the system's order, and the primary by the plug-in's rule applied to the table.
GroupResult CheckInterfaceTable(const Listing& listing, const SystemView& table);

// The adapters in the order and texts of the system's adapter query, each text taken
// from the system's interface table by the adapter's LUID (MatchInterfaceRows; Windows: the
// GetAdaptersAddresses records, then GetIfTable2's rows; asked again once when a row is
// missing). Not available where the system has no such table, saying why.
SystemView InterfaceTable();
// The adapters as the system's adapter query alone describes them (GetAdaptersAddresses
// with the plug-in's family and flags); not available where the plug-in's query is not
// the system's (Linux: the stand-in lives inside the shared object).
SystemView AdapterQuery();

// The rows of the system's interface table (`rows`) in the order of the adapter query
// (`order`): each adapter's row is the one with its LUID, or, for an adapter without one,
// the one with its interface index (an adapter without IPv4 has index 0, and a row's index
// says nothing of its place). An adapter with no row is left out and named in `missing`,
// the first one only; `missing` stays empty when every adapter has its row.
std::vector<SystemAdapter> MatchInterfaceRows(const std::vector<SystemAdapter>& order,
                                              const std::vector<SystemAdapter>& rows, std::string& missing);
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
  long freeTlsIndexes = -1;  // Windows only
  long long privateBytes = -1;
};
ProcessResources MeasureProcess();
// What MeasureProcess counts as handles, in words: "handles" or "file descriptors".
const char* HandleWord();

}  // namespace orvane::check
