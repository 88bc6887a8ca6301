// The contract check's groups that ask the system itself: the process's threads, handles
// and memory across loads and unloads, and the system's own view of the adapters.
#include "host/check/contract_check.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <tlhelp32.h>

#include "host/load/process_handles.h"
#else
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#endif

#include "host/sim/sim_host.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for it; libasan has it.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace orvane::check {
namespace {

// How much the loads and unloads may leave behind, measured over the whole run of cycles.
// Threads: none. Handles or descriptors: none either; a plug-in that keeps one per load
// leaves hundreds. Private bytes: 256 KiB, which 300 cycles of the real plug-in stay far
// below (under Wine a few pages come and go with the system's own caches; under ASan its
// allocator keeps freed blocks for a while), while a plug-in that keeps 1 KiB a load
// exceeds it.
constexpr long kThreadSlack = 0;
constexpr long kHandleSlack = 0;
constexpr long long kPrivateByteSlack = 256 * 1024;
// Under ASan on Linux every dlopen and dlclose leaves about 40 KiB of the loader's and the
// sanitizer's own behind (12 MB over 300 cycles, measured with no command run at all), so
// there the plug-in's memory is judged by its heap blocks alone, which the tool counts.
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
constexpr bool kPrivateBytesJudged = false;
#else
constexpr bool kPrivateBytesJudged = true;
#endif
// Loads before the first measurement, so that what the first load sets up for good (the
// loader's own tables, the system's caches) is not counted against the plug-in.
constexpr std::size_t kWarmUpLoads = 5;

#if defined(_WIN32)

template <typename Fn>
Fn Find(const char* module, const char* name) {
  HMODULE m = GetModuleHandleA(module);
  return m == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

long CountThreads() {
  using Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
  using Walk = BOOL(WINAPI*)(HANDLE, THREADENTRY32*);
  const auto snapshot = Find<Snapshot>("kernel32.dll", "CreateToolhelp32Snapshot");
  const auto first = Find<Walk>("kernel32.dll", "Thread32First");
  const auto next = Find<Walk>("kernel32.dll", "Thread32Next");
  if (snapshot == nullptr || first == nullptr || next == nullptr) return -1;
  const HANDLE all = snapshot(TH32CS_SNAPTHREAD, 0);
  if (all == INVALID_HANDLE_VALUE) return -1;
  long count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = first(all, &entry); more; more = next(all, &entry)) count += entry.th32OwnerProcessID == self;
  CloseHandle(all);
  return count;
}

// PROCESS_MEMORY_COUNTERS_EX, which not every SDK has: the same fields in the same order.
struct MemoryCounters {
  DWORD cb;
  DWORD pageFaultCount;
  SIZE_T peakWorkingSetSize, workingSetSize, quotaPeakPagedPoolUsage, quotaPagedPoolUsage,
      quotaPeakNonPagedPoolUsage, quotaNonPagedPoolUsage, pagefileUsage, peakPagefileUsage, privateUsage;
};
static_assert(sizeof(MemoryCounters) == 44, "the 32-bit PROCESS_MEMORY_COUNTERS_EX");

long long PrivateBytes() {
  using MemoryInfo = BOOL(WINAPI*)(HANDLE, MemoryCounters*, DWORD);
  // Windows 7 and later have it in kernel32; older ones in psapi.dll only, loaded once and
  // kept, so that its own load does not count as growth.
  static const MemoryInfo info = [] {
    if (const auto k = Find<MemoryInfo>("kernel32.dll", "K32GetProcessMemoryInfo")) return k;
    LoadLibraryA("psapi.dll");
    return Find<MemoryInfo>("psapi.dll", "GetProcessMemoryInfo");
  }();
  if (info == nullptr) return -1;
  MemoryCounters counters{};
  counters.cb = sizeof counters;
  if (!info(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  // Wine leaves PrivateUsage 0; PagefileUsage is the same commit charge of private memory.
  return static_cast<long long>(counters.privateUsage != 0 ? counters.privateUsage : counters.pagefileUsage);
}

std::u16string Text16(const wchar_t* text) {
  if (text == nullptr) return u"";
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// IP_ADAPTER_ADDRESSES as the 32-bit system lays it out: the fields read here by offset,
// since XP's 144-byte record ends before Luid, and a record's Length says which it is.
namespace adapter_record {
constexpr std::size_t kLength = 0;
constexpr std::size_t kLuid = 176;  // NET_LUID, from Vista on
constexpr std::size_t kLuidEnd = kLuid + 8;
}  // namespace adapter_record

#if defined(_WIN32_WINNT) && _WIN32_WINNT >= 0x0600
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Length) == adapter_record::kLength, "Length");
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Luid) == adapter_record::kLuid, "Luid");
#endif

// The record's LUID, or 0 when the record is too short to hold one.
std::uint64_t RecordLuid(const IP_ADAPTER_ADDRESSES* record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  ULONG length = 0;
  std::memcpy(&length, bytes + adapter_record::kLength, sizeof length);
  if (length < adapter_record::kLuidEnd) return 0;
  std::uint64_t luid = 0;
  std::memcpy(&luid, bytes + adapter_record::kLuid, sizeof luid);
  return luid;
}

// The records the plug-in's own query asks for: any family, no address lists.
SystemView QueryAdapters() {
  SystemView view;
  using GetAdapters = ULONG(WINAPI*)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);
  HMODULE iphlpapi = LoadLibraryA("iphlpapi.dll");
  const auto get = iphlpapi == nullptr ? nullptr
                                       : reinterpret_cast<GetAdapters>(
                                             reinterpret_cast<void*>(GetProcAddress(iphlpapi, "GetAdaptersAddresses")));
  if (get == nullptr) {
    view.why = "iphlpapi.dll has no GetAdaptersAddresses";
    return view;
  }
  std::vector<unsigned char> buffer(30000);
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG bytes = static_cast<ULONG>(buffer.size());
    status = get(0, 0x0F, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &bytes);
    if (status == ERROR_BUFFER_OVERFLOW) buffer.resize(bytes);
  }
  if (status == ERROR_NO_DATA) {
    view.available = true;
    return view;
  }
  if (status != NO_ERROR) {
    view.why = "GetAdaptersAddresses failed with error " + std::to_string(status);
    return view;
  }
  view.available = true;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    SystemAdapter adapter;
    adapter.interfaceIndex = a->IfIndex;
    adapter.luid = RecordLuid(a);
    adapter.mac = MacText(a->PhysicalAddress, a->PhysicalAddressLength);
    adapter.type = TypeName(a->IfType);
    adapter.description = Text16(a->Description);
    adapter.friendlyName = Text16(a->FriendlyName);
    view.adapters.push_back(adapter);
  }
  return view;
}

// MIB_IF_ROW2 as Windows lays it out: only the fields read here are named, at their offsets
// in the 1352-byte row, so that the row is read the same with an SDK that lacks the type.
namespace if_row {
constexpr std::size_t kBytes = 1352;
constexpr std::size_t kInterfaceLuid = 0;  // NET_LUID
constexpr std::size_t kInterfaceIndex = 8;
constexpr std::size_t kAlias = 28;         // WCHAR[257]
constexpr std::size_t kDescription = 542;  // WCHAR[257]
constexpr std::size_t kPhysicalAddressLength = 1056;
constexpr std::size_t kPhysicalAddress = 1060;  // UCHAR[32]
constexpr std::size_t kType = 1128;  // after PermanentPhysicalAddress and Mtu
constexpr std::size_t kTextUnits = 257;
}  // namespace if_row

// The offsets held to the SDK's own row, where it has one.
#if defined(_NETIOAPI_H_)
static_assert(sizeof(MIB_IF_ROW2) == if_row::kBytes, "MIB_IF_ROW2's size");
static_assert(offsetof(MIB_IF_ROW2, InterfaceLuid) == if_row::kInterfaceLuid, "InterfaceLuid");
static_assert(offsetof(MIB_IF_ROW2, InterfaceIndex) == if_row::kInterfaceIndex, "InterfaceIndex");
static_assert(offsetof(MIB_IF_ROW2, Alias) == if_row::kAlias, "Alias");
static_assert(offsetof(MIB_IF_ROW2, Description) == if_row::kDescription, "Description");
static_assert(offsetof(MIB_IF_ROW2, PhysicalAddressLength) == if_row::kPhysicalAddressLength, "PhysicalAddressLength");
static_assert(offsetof(MIB_IF_ROW2, PhysicalAddress) == if_row::kPhysicalAddress, "PhysicalAddress");
static_assert(offsetof(MIB_IF_ROW2, Type) == if_row::kType, "Type");
#endif

std::u16string RowText(const unsigned char* row, std::size_t offset) {
  std::u16string text;
  for (std::size_t i = 0; i < if_row::kTextUnits; ++i) {
    char16_t unit;
    std::memcpy(&unit, row + offset + 2 * i, sizeof unit);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// GetIfTable2's rows by interface index. Empty with `why` set when there is no table.
bool IfTable(std::vector<SystemAdapter>& rows, std::string& why) {
  using GetTable = LONG(WINAPI*)(void**);
  using FreeTable = void(WINAPI*)(void*);
  HMODULE iphlpapi = LoadLibraryA("iphlpapi.dll");
  const auto get = iphlpapi == nullptr ? nullptr
                                       : reinterpret_cast<GetTable>(
                                             reinterpret_cast<void*>(GetProcAddress(iphlpapi, "GetIfTable2")));
  const auto release = iphlpapi == nullptr ? nullptr
                                           : reinterpret_cast<FreeTable>(
                                                 reinterpret_cast<void*>(GetProcAddress(iphlpapi, "FreeMibTable")));
  if (get == nullptr || release == nullptr) {
    why = "this Windows has no GetIfTable2 (it came with Vista)";
    return false;
  }
  void* table = nullptr;
  const LONG status = get(&table);
  if (status != 0 || table == nullptr) {
    why = "GetIfTable2 failed with error " + std::to_string(status);
    return false;
  }
  // MIB_IF_TABLE2: the row count, then the rows, 8-aligned.
  ULONG count = 0;
  std::memcpy(&count, table, sizeof count);
  const auto* first = static_cast<const unsigned char*>(table) + 8;
  for (ULONG i = 0; i < count; ++i) {
    const unsigned char* row = first + static_cast<std::size_t>(i) * if_row::kBytes;
    SystemAdapter adapter;
    std::memcpy(&adapter.luid, row + if_row::kInterfaceLuid, 8);
    std::memcpy(&adapter.interfaceIndex, row + if_row::kInterfaceIndex, 4);
    ULONG length = 0;
    std::memcpy(&length, row + if_row::kPhysicalAddressLength, 4);
    adapter.mac = MacText(row + if_row::kPhysicalAddress, length);
    ULONG type = 0;
    std::memcpy(&type, row + if_row::kType, 4);
    adapter.type = TypeName(type);
    adapter.description = RowText(row, if_row::kDescription);
    adapter.friendlyName = RowText(row, if_row::kAlias);
    rows.push_back(adapter);
  }
  release(table);
  return true;
}

#else

long CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

#endif

}  // namespace

const char* HandleWord() {
#if defined(_WIN32)
  return "handles";
#else
  return "file descriptors";
#endif
}

ProcessResources MeasureProcess() {
  ProcessResources r;
#if defined(__SANITIZE_ADDRESS__)
  // ASan keeps freed blocks in its quarantine, megabytes of them, and the host frees many:
  // given back first, they do not pass for growth.
  __sanitizer_purge_allocator();
#endif
#if defined(_WIN32)
  r.threads = CountThreads();
  r.handles = sim::ProcessHandleCount();
  r.freeTlsIndexes = static_cast<long>(sim::FreeTlsIndexes());
  r.privateBytes = PrivateBytes();
#else
  r.threads = CountEntries("/proc/self/task");
  // The folder's own descriptor, open while it is read, is not the process's.
  const long fds = CountEntries("/proc/self/fd");
  r.handles = fds < 0 ? -1 : fds - 1;
  // Resident pages that are not shared with a file or another process.
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0, shared = 0;
  if (statm >> size >> resident >> shared) r.privateBytes = (resident - shared) * sysconf(_SC_PAGESIZE);
#endif
  return r;
}

#if defined(_WIN32)
// Under Wine the process's private bytes say something of the plug-in only where the 32-bit
// code runs on a 64-bit Wine (its WoW64 mode): 0 more over 300 cycles of the release DLL,
// 552,960 more for one that keeps 4 KiB a command. Wine's i386 build (its emulated mode
// here, under qemu) keeps some 64 KiB of every cycle of load, command and unload of any DLL
// of mingw's, 19 MB over 300 cycles of one whose command does nothing, so there only
// threads, handles, TLS indexes and heap blocks are judged. Real Windows gives a load's
// memory back, and there private bytes are judged.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether a module of another machine than i386 is mapped in this process: WoW64's own
// DLLs (wow64.dll, wow64cpu.dll, ...), which a 64-bit system puts below 4 GB to run the
// 32-bit code, on Windows and in Wine's WoW64 mode alike. Wine's i386 build runs the 32-bit
// code with 32-bit code of its own only, and maps none. Known by walking the address space
// under native WoW64 Wine, which shows three x64 images; the i386 build's none is reasoned.
bool ForeignMachineImageMapped() {
  MEMORY_BASIC_INFORMATION region{};
  for (const unsigned char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
    const auto* base = static_cast<const unsigned char*>(region.BaseAddress);
    if (region.Type == MEM_IMAGE && region.BaseAddress == region.AllocationBase && region.State == MEM_COMMIT &&
        (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0 && region.RegionSize >= 0x200) {
      // The image's headers: the DOS header's e_lfanew, then the file header's Machine.
      WORD magic = 0;
      LONG lfanew = 0;
      std::memcpy(&magic, base, sizeof magic);
      std::memcpy(&lfanew, base + 0x3C, sizeof lfanew);
      if (magic == IMAGE_DOS_SIGNATURE && lfanew > 0 && static_cast<SIZE_T>(lfanew) + 6 <= region.RegionSize) {
        WORD machine = 0;
        std::memcpy(&machine, base + lfanew + 4, sizeof machine);
        if (machine != IMAGE_FILE_MACHINE_I386) return true;
      }
    }
    const unsigned char* next = base + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return false;
}

// Where the private bytes are judged, and why not where they are not; empty when judged.
std::string PrivateBytesNotJudged() {
  if (!UnderWine()) return std::string();
  static const bool wow64 = ForeignMachineImageMapped();
  if (wow64) return std::string();
  return "not judged under Wine's i386 build, which keeps memory of every load of any DLL";
}
#endif

GroupResult CheckLoadCycles(const CheckContext& context) {
  const char* const name = "load-unload";
  std::string error;
  // One load, one command, one unload.
  const auto cycle = [&](std::size_t i) -> std::string {
    std::unique_ptr<sim::PluginLibrary> library = sim::PluginLibrary::Open(context.pluginPath, error);
    if (library == nullptr) return "load " + std::to_string(i) + ": " + error;
    if (context.loaded != nullptr) context.loaded(library->Module());
    sim::SimHost host;
    sim::Harness harness(host, library->Entry());
    const sim::InitOutcome init = harness.Initialise();
    if (!init.ok) return "load " + std::to_string(i) + ": the handshake: " + init.message;
    sim::CommandFrame frame;
    PrepareFrame(host, frame, StartSetups()[0]);
    harness.Run(frame);
    harness.Release(frame);
    if (!host.Problems().empty()) return "load " + std::to_string(i) + ": " + host.Problems().front();
    if (!host.LeakReport().empty()) return "load " + std::to_string(i) + ": leak: " + host.LeakReport().front();
    return std::string();
  };
  for (std::size_t i = 1; i <= kWarmUpLoads; ++i) {
    const std::string fault = cycle(i);
    if (!fault.empty()) return {name, Status::Failed, fault};
  }
  const ProcessResources before = MeasureProcess();
  const std::int64_t heapBefore = context.heap != nullptr ? context.heap->liveBlocks() : 0;
  for (std::size_t i = 1; i <= context.loadCycles; ++i) {
    const std::string fault = cycle(kWarmUpLoads + i);
    if (!fault.empty()) return {name, Status::Failed, fault};
  }
  const ProcessResources after = MeasureProcess();
#if defined(_WIN32)
  const std::string notJudged = PrivateBytesNotJudged();
#else
  const std::string notJudged;
#endif
  const bool privateBytesJudged = kPrivateBytesJudged && notJudged.empty();
  const std::string over = " after " + std::to_string(context.loadCycles) + " loads and unloads";
  if (before.threads >= 0 && after.threads - before.threads > kThreadSlack) {
    return {name, Status::Failed,
            std::to_string(after.threads - before.threads) + " threads more" + over + " (" +
                std::to_string(before.threads) + " before, " + std::to_string(after.threads) + " after)"};
  }
  if (before.handles >= 0 && after.handles - before.handles > kHandleSlack) {
    return {name, Status::Failed,
            std::to_string(after.handles - before.handles) + " " + HandleWord() + " more" + over + " (" +
                std::to_string(before.handles) + " before, " + std::to_string(after.handles) + " after)"};
  }
  if (before.freeTlsIndexes >= 0 && after.freeTlsIndexes < before.freeTlsIndexes) {
    return {name, Status::Failed,
            std::to_string(before.freeTlsIndexes - after.freeTlsIndexes) + " TLS indexes lost" + over + " (" +
                std::to_string(before.freeTlsIndexes) + " free before, " + std::to_string(after.freeTlsIndexes) +
                " after)"};
  }
  if (privateBytesJudged && before.privateBytes >= 0 && after.privateBytes - before.privateBytes > kPrivateByteSlack) {
    return {name, Status::Failed,
            std::to_string(after.privateBytes - before.privateBytes) + " private bytes more" + over +
                " (at most " + std::to_string(kPrivateByteSlack) + " allowed)"};
  }
  if (context.heap != nullptr && context.heap->liveBlocks() != heapBefore) {
    return {name, Status::Failed,
            "the plug-in's heap holds " + std::to_string(context.heap->liveBlocks() - heapBefore) + " more blocks" + over};
  }
  std::string note = std::to_string(context.loadCycles) + " loads; threads " + std::to_string(after.threads) + ", " +
                     HandleWord() + " " + std::to_string(after.handles) +
                     (after.freeTlsIndexes >= 0 ? ", free TLS indexes " + std::to_string(after.freeTlsIndexes) : "") +
                     ", private bytes " +
                     std::to_string(before.privateBytes) + " before, " +
                     std::to_string(after.privateBytes - before.privateBytes) + " more";
  if (!kPrivateBytesJudged) note += " (not judged under ASan: the loader's own; the heap blocks are)";
  if (kPrivateBytesJudged && !privateBytesJudged) note += " (" + notJudged + ")";
  if (before.threads < 0 || before.handles < 0 || before.privateBytes < 0) note += " (-1: not measurable here)";
  return {name, Status::Ok, note};
}

std::vector<SystemAdapter> MatchInterfaceRows(const std::vector<SystemAdapter>& order,
                                              const std::vector<SystemAdapter>& rows, std::string& missing) {
  std::vector<SystemAdapter> matched;
  missing.clear();
  for (const SystemAdapter& a : order) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const SystemAdapter& r) {
      return a.luid != 0 ? r.luid == a.luid : r.interfaceIndex == a.interfaceIndex;
    });
    if (row == rows.end()) {
      if (missing.empty()) {
        missing = "GetIfTable2 has no row for " +
                  (a.luid != 0 ? "interface LUID " + std::to_string(a.luid)
                               : "interface index " + std::to_string(a.interfaceIndex)) +
                  " (" + sim::ToUtf8(a.friendlyName) + ")";
      }
      continue;
    }
    matched.push_back(*row);
  }
  return matched;
}

SystemView AdapterQuery() {
#if defined(_WIN32)
  return QueryAdapters();
#else
  SystemView view;
  view.why = "the shared object's adapter query is the Linux stand-in inside it, not a system call";
  return view;
#endif
}

SystemView InterfaceTable() {
#if defined(_WIN32)
  for (int attempt = 1;; ++attempt) {
    SystemView order = QueryAdapters();
    if (!order.available) return order;
    std::vector<SystemAdapter> rows;
    SystemView table;
    if (!IfTable(rows, table.why)) return table;
    table.available = true;
    std::string missing;
    table.adapters = MatchInterfaceRows(order.adapters, rows, missing);
    // An adapter may have come or gone between the two calls: once more, then it counts.
    if (missing.empty()) return table;
    if (attempt == 2) {
      table.available = false;
      table.why = missing + ", asked twice";
      table.adapters.clear();
      return table;
    }
  }
#else
  SystemView view;
  view.why = "Windows' interface table (GetIfTable2) exists only on Windows; on Linux the shared object's listing "
             "is held to the stand-in's records by the namespace_adapters_standin test";
  return view;
#endif
}

GroupResult CheckInterfaceTable(const Listing& listing, const SystemView& table) {
  const char* const name = "interface-table";
  if (!table.available) {
    // A row that was missing twice is a failure; no table at all is a skip.
    if (table.why.rfind("GetIfTable2 has no row", 0) == 0) return {name, Status::Failed, table.why};
    return {name, Status::Skipped, table.why};
  }
  const std::size_t n = table.adapters.size();
  if (listing.macs.size() != n || listing.types.size() != n || listing.descriptions.size() != n ||
      listing.friendlyNames.size() != n) {
    return {name, Status::Failed,
            "the plug-in listed " + std::to_string(listing.macs.size()) + " adapters, the interface table has " +
                std::to_string(table.adapters.size())};
  }
  const char* const names[4] = {"MAC", "type", "description", "friendly name"};
  for (std::size_t k = 0; k < table.adapters.size(); ++k) {
    const SystemAdapter& row = table.adapters[k];
    const std::u16string* want[4] = {&row.mac, &row.type, &row.description, &row.friendlyName};
    const std::u16string* got[4] = {&listing.macs[k], &listing.types[k], &listing.descriptions[k],
                                    &listing.friendlyNames[k]};
    for (std::size_t a = 0; a < 4; ++a) {
      if (*want[a] != *got[a]) {
        return {name, Status::Failed,
                "adapter " + std::to_string(k + 1) + " (interface index " + std::to_string(row.interfaceIndex) +
                    ")'s " + names[a] + ": the table says \"" + sim::ToUtf8(*want[a]) + "\", the plug-in \"" +
                    sim::ToUtf8(*got[a]) + "\""};
      }
    }
  }
  std::vector<std::u16string> macs, types, descriptions;
  for (const SystemAdapter& row : table.adapters) {
    macs.push_back(row.mac);
    types.push_back(row.type);
    descriptions.push_back(row.description);
  }
  const std::u16string primary = PrimaryOf(macs, types, descriptions);
  if (primary != listing.primary) {
    return {name, Status::Failed,
            "the primary MAC: by the table \"" + sim::ToUtf8(primary) + "\", the plug-in's result \"" +
                sim::ToUtf8(listing.primary) + "\""};
  }
  return {name, Status::Ok, std::to_string(table.adapters.size()) + " adapters, each as its row says"};
}

}  // namespace orvane::check
