// The adapter query's flags, measured under Wine on the release DLL (a 32-bit Windows
// program, like the runtime-isolation tests it shares its host with): the command's time
// with the flags it used before (0x10: prefixes and every address list) against the ones
// it uses now (0x0F: no address list), measured in one run on the same DLL; the bytes the
// system asks for with each; that the fields the command reads are the same record by
// record; and the queries per command of each DLL given. The DLL's import of
// GetAdaptersAddresses is pointed at a wrapper that counts the queries and, for the old
// flags, puts 0x10 in place of what the DLL passes.
//
//   wine_query_flags NEW_DLL [OLD_DLL [ROUNDS]]
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/export/runtime_isolation/isolation_support.h"

using namespace orvane::isolation;

namespace {

constexpr ULONG kOldFlags = 0x10;
constexpr ULONG kNewFlags = 0x0F;
constexpr int kCommandsPerBatch = 20;

using QueryFn = ULONG(WINAPI*)(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);
QueryFn g_realQuery = nullptr;
ULONG g_forcedFlags = 0;  // 0: the DLL's own
int g_queries = 0;

ULONG WINAPI CountingQuery(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
  ++g_queries;
  return g_realQuery(family, g_forcedFlags != 0 ? g_forcedFlags : flags, reserved, buffer, size);
}

struct Query {
  ULONG bytes = 0;
  std::vector<unsigned char> buffer;
  const IP_ADAPTER_ADDRESSES* First() const {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  }
};

Query QueryWith(ULONG flags) {
  Query q;
  GetAdaptersAddresses(0, flags, nullptr, nullptr, &q.bytes);
  for (int attempt = 0; attempt < 4; ++attempt) {
    q.buffer.assign(q.bytes, 0);
    ULONG size = q.bytes;
    const ULONG result =
        GetAdaptersAddresses(0, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(q.buffer.data()), &size);
    if (result == NO_ERROR) return q;
    q.bytes = size;
  }
  q.buffer.clear();
  return q;
}

std::wstring Text(const wchar_t* text) { return text == nullptr ? std::wstring() : std::wstring(text); }

// The six fields the command reads, record by record, and the list's length.
bool SameFields(const Query& a, const Query& b, std::size_t& records) {
  const IP_ADAPTER_ADDRESSES* x = a.First();
  const IP_ADAPTER_ADDRESSES* y = b.First();
  records = 0;
  for (; x != nullptr && y != nullptr; x = x->Next, y = y->Next, ++records) {
    if (x->IfType != y->IfType || Text(x->Description) != Text(y->Description) ||
        Text(x->FriendlyName) != Text(y->FriendlyName) || x->PhysicalAddressLength != y->PhysicalAddressLength ||
        std::memcmp(x->PhysicalAddress, y->PhysicalAddress, sizeof x->PhysicalAddress) != 0) {
      Fail("record " + std::to_string(records + 1) + " differs between the two flags");
      return false;
    }
  }
  return x == nullptr && y == nullptr;
}

std::size_t Addresses(const Query& q) {
  std::size_t count = 0;
  for (const IP_ADAPTER_ADDRESSES* r = q.First(); r != nullptr; r = r->Next) {
    for (auto* u = r->FirstUnicastAddress; u != nullptr; u = u->Next) ++count;
    for (auto* m = r->FirstMulticastAddress; m != nullptr; m = m->Next) ++count;
    for (auto* c = r->FirstAnycastAddress; c != nullptr; c = c->Next) ++count;
    for (auto* d = r->FirstDnsServerAddress; d != nullptr; d = d->Next) ++count;
    for (auto* p = r->FirstPrefix; p != nullptr; p = p->Next) ++count;
  }
  return count;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LoadedDll Prepared(const std::string& path) {
  const LoadedDll dll = LoadDll(path);
  if (dll.module == nullptr) return dll;
  g_realQuery = reinterpret_cast<QueryFn>(
      ReplaceImport(dll.module, "IPHLPAPI.DLL", "GetAdaptersAddresses", reinterpret_cast<void*>(&CountingQuery)));
  if (g_realQuery == nullptr) Fail(path + " does not import GetAdaptersAddresses");
  if (!Initialise(dll)) Fail(path + ": the handshake did not answer 0x1400");
  return dll;
}

// Queries made by one command, and whether it listed the adapters.
int Command(const LoadedDll& dll, std::size_t adapters) {
  const int before = g_queries;
  host::Frame frame;
  host::Prepare(frame);
  RunCommand(dll, frame);
  const host::Listing listing = host::Read(frame);
  if (!listing.sound || listing.arrays[0].size() != adapters + 1) Fail("a command did not list every adapter");
  host::Release(frame);
  return g_queries - before;
}

void CountQueries(const std::string& name, const std::string& path, std::size_t adapters) {
  const LoadedDll dll = Prepared(path);
  if (dll.module == nullptr) return;
  g_forcedFlags = 0;
  const int first = Command(dll, adapters);
  const int second = Command(dll, adapters);
  const int third = Command(dll, adapters);
  Note(name + " DLL: queries per command " + std::to_string(first) + ", " + std::to_string(second) + ", " +
       std::to_string(third));
  FreeLibrary(dll.module);
}

}  // namespace

int main(int argc, char** argv) {
  Begin("wine_query_flags");
  if (argc < 2) {
    std::fprintf(stderr, "usage: wine_query_flags NEW_DLL [OLD_DLL [ROUNDS]]\n");
    return 2;
  }
  const std::string newDll = argv[1];
  const std::string oldDll = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;

  const Query old = QueryWith(kOldFlags);
  const Query now = QueryWith(kNewFlags);
  std::size_t records = 0;
  const bool same = SameFields(old, now, records);
  Note("bytes asked for: " + std::to_string(old.bytes) + " with 0x10, " + std::to_string(now.bytes) +
       " with 0x0F; " + std::to_string(records) + " adapters, " + std::to_string(Addresses(old)) +
       " addresses and prefixes with 0x10, " + std::to_string(Addresses(now)) + " with 0x0F");
  if (!same) Fail("the lists differ in length between the two flags");
  Note(same ? "Description, FriendlyName, PhysicalAddress, PhysicalAddressLength, IfType and Next identical "
              "record by record"
            : "the fields the command reads differ");

  CountQueries("new", newDll, records);
  if (!oldDll.empty()) CountQueries("old", oldDll, records);

  // The same DLL with the old flags and the new, batches alternating, each side's time the
  // median over the rounds.
  const LoadedDll dll = Prepared(newDll);
  if (dll.module == nullptr) return Verdict("query flags");
  Command(dll, records);
  std::vector<double> withOld, withNew;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool oldFlags = (side == 0) == (round % 2 == 0);
      g_forcedFlags = oldFlags ? kOldFlags : 0;
      Command(dll, records);  // the first command after a switch may query twice
      LARGE_INTEGER start, end;
      QueryPerformanceCounter(&start);
      for (int i = 0; i < kCommandsPerBatch; ++i) Command(dll, records);
      QueryPerformanceCounter(&end);
      (oldFlags ? withOld : withNew).push_back(Seconds(start, end) / kCommandsPerBatch);
    }
  }
  std::sort(withOld.begin(), withOld.end());
  std::sort(withNew.begin(), withNew.end());
  const double oldMedian = withOld[withOld.size() / 2];
  const double newMedian = withNew[withNew.size() / 2];
  char line[200];
  std::snprintf(line, sizeof line,
                "command time, median of %d rounds of %d: %.3f ms with 0x10, %.3f ms with 0x0F: 0x0F takes %.2fx "
                "(fastest rounds: %.2fx)",
                rounds, kCommandsPerBatch, oldMedian * 1e3, newMedian * 1e3, newMedian / oldMedian,
                withNew.front() / withOld.front());
  Note(line);
  FreeLibrary(dll.module);
  return Verdict("query flags");
}
