// Runs the whole command of one build of the plug-in on the adapter machines of a run of
// seeds, in order, in one process, and prints one line per machine: what the command listed,
// as a digest, its text result and how many queries it made. The i386 build loads the shared
// object (under ASan and UBSan), whose adapter query it answers through the shared object's
// weak query hook; the Windows build loads the release DLL under Wine, whose import of
// GetAdaptersAddresses it points at the same machines. Two builds that list alike print the
// same lines; tests/differential/differential_check.sh compares them.
//
// Usage: differential_runner [--plugin FILE] [--show INDEX|all] FIRST_SEED COUNT
//   chain i runs the machine of seed FIRST_SEED + i; --show prints the machine and the lists
//   in full after the line of chain INDEX, or of every chain.
//
// A machine may ask for a fresh process. The plug-in is not loaded again for it: under
// qemu-i386 each new load of the shared object lands higher in the address space, and after
// a few hundred ASan stops at one outside its shadow. Instead the command's first allocation,
// the query buffer of the size a larger machine left behind, is made to fail, and the
// plug-in then forgets that size and asks as a new process does. Exit status 1 when a run left a fault behind (leaked host values or
//   heap blocks, unsound outputs, host problems), 2 on bad arguments or a plug-in that does
//   not load.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/system/system_api.h"
#include "host/sim/adapter_machine.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/command_run.h"
#include "tests/support/plugin_files.h"

#if defined(_WIN32)
#include "host/load/import_table.h"
#else
#include "plugin/system/linux/adapters_standin.h"
#endif

namespace {

using orvane::sim::AdapterMachine;
#if !defined(_WIN32)
using orvane::IP_ADAPTER_ADDRESSES;
using orvane::ULONG;
#endif

AdapterMachine g_machine;
// The size of the latest query the machines answered with success: what the plug-in starts
// its next query with, when more than the first query's size.
std::uint32_t g_lastFilledQuery = 0;
constexpr std::uint32_t kFirstQueryBytes = 30000;

ULONG Answer(IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  std::uint32_t bytes = *size;
  const std::uint32_t asked = bytes;
  const std::uint32_t result = orvane::sim::AnswerQuery(g_machine, buffer, &bytes);
  if (result == 0) g_lastFilledQuery = asked;
  *size = bytes;
  return result;
}

#if defined(_WIN32)
ULONG WINAPI FakeQuery(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) { return Answer(buffer, size); }
#endif

// Each unit that is not plain printable ASCII as \uXXXX, so that lines stay one line and
// byte-comparable whatever the texts hold.
void AppendEscaped(std::string& out, const std::u16string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (const char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'"' && unit != u'|' && unit != u',') {
      out.push_back(static_cast<char>(unit));
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  }
}

// The four lists, each entry quoted, lists apart by " | ".
std::string FullText(const orvane::test::OutputTexts& outputs) {
  std::string text;
  for (std::size_t n = 0; n < outputs.arrays.size(); ++n) {
    if (n > 0) text += " | ";
    for (std::size_t i = 0; i < outputs.arrays[n].size(); ++i) {
      if (i > 0) text += ",";
      text += '"';
      AppendEscaped(text, outputs.arrays[n][i]);
      text += '"';
    }
  }
  return text;
}

// FNV-1a, 64 bits, as 16 hexadecimal digits.
std::string Digest(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  std::string digits;
  for (int shift = 60; shift >= 0; shift -= 4) digits.push_back(kHex[(hash >> shift) & 0xF]);
  return digits;
}

// printf's formats for 64-bit numbers differ between the C libraries; std::to_string's do not.
void PrintLine(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

bool ParseNumber(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 0);
  return *text != '\0' && *end == '\0';
}

// Loads the plug-in at `path` into `plugin`, its adapter query answered by g_machine.
bool Load(const std::string& path, std::unique_ptr<orvane::sim::PluginLibrary>& plugin) {
  std::string error;
  plugin = orvane::test::OpenPlugin(path, error);
  if (plugin == nullptr) {
    std::fprintf(stderr, "differential runner: %s\n", error.c_str());
    return false;
  }
#if defined(_WIN32)
  if (orvane::sim::ReplaceImport(static_cast<HMODULE>(plugin->Module()), "IPHLPAPI.DLL", "GetAdaptersAddresses",
                                  reinterpret_cast<void*>(&FakeQuery)) == nullptr) {
    std::fprintf(stderr, "differential runner: %s does not import GetAdaptersAddresses\n", path.c_str());
    return false;
  }
#endif
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: differential_runner [--plugin FILE] [--show INDEX|all] FIRST_SEED COUNT\n");
  return 2;
}

}  // namespace

#if !defined(_WIN32)
// Takes the place of the shared object's query of Linux.
extern "C" ULONG orvane_system_adapter_query(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  return Answer(buffer, size);
}
#endif

int main(int argc, char** argv) {
  orvane::test::PluginFile file = orvane::test::PluginFiles().front();
  std::uint64_t show = UINT64_MAX;
  bool showAll = false;
  int at = 1;
  for (; at + 1 < argc && argv[at][0] == '-' && argv[at][1] == '-'; at += 2) {
    if (std::strcmp(argv[at], "--plugin") == 0) {
      file.path = argv[at + 1];
    } else if (std::strcmp(argv[at], "--show") == 0 && std::strcmp(argv[at + 1], "all") == 0) {
      showAll = true;
    } else if (std::strcmp(argv[at], "--show") != 0 || !ParseNumber(argv[at + 1], show)) {
      return Usage();
    }
  }
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  if (argc - at != 2 || !ParseNumber(argv[at], first) || !ParseNumber(argv[at + 1], count)) return Usage();

  std::unique_ptr<orvane::sim::PluginLibrary> plugin;
  if (!Load(file.path, plugin)) return 2;
  // The call log only costs time here: nothing reads it.
  orvane::test::RunOptions options;
  const orvane::test::StartSetup& fresh = orvane::test::StartSetups().front();
  std::uint64_t faulty = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t seed = first + i;
    g_machine = orvane::sim::MachineFromSeed(seed);
    const bool forget = g_machine.freshProcess && g_lastFilledQuery > kFirstQueryBytes;
    options.arm = [forget](orvane::sim::SimHost& host) {
      host.SetLogging(false);
      if (forget) orvane::test::FailNthAllocation(1);
    };
    if (forget) g_lastFilledQuery = 0;
    const orvane::test::CommandRun run = orvane::test::RunCommand(plugin->Entry(), fresh, options);
    std::string result;
    AppendEscaped(result, run.outputs.result);
    const std::string full = FullText(run.outputs);
    const std::string chain = "chain " + std::to_string(i) + " seed " + std::to_string(seed) + ": ";
    const std::size_t listed = run.outputs.arrays[0].empty() ? 0 : run.outputs.arrays[0].size() - 1;
    PrintLine(chain + "queries " + std::to_string(g_machine.queries) + ", listed " + std::to_string(listed) +
              ", result \"" + result + "\", lists " + Digest(full));
    for (const std::string& fault : run.faults) PrintLine(chain + "FAULT " + fault);
    if (forget && !run.allocationFailed) PrintLine(chain + "FAULT the query buffer was not allocated to be failed");
    if (!run.faults.empty() || forget != run.allocationFailed) ++faulty;
    if (i == show || showAll) {
      PrintLine(chain + "machine: " + orvane::sim::DescribeMachine(g_machine));
      PrintLine(chain + "lists: " + full);
    }
  }
  PrintLine("differential runner: " + file.name + ", " + std::to_string(count) + " chains from seed " +
            std::to_string(first) + ", " + std::to_string(faulty) + " with faults");
  std::fflush(stdout);
  return faulty == 0 ? 0 : 1;
}
