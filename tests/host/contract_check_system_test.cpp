// The contract check's parts that ask the system (host/check/contract_check_system.cpp): the
// interface table's rows matched to the adapter query's records, on planted rows; and, on
// Windows, the counts the load group judges: the process's handles (host/load/process_handles.h),
// its free TLS indexes, and a DLL's heap through its own imports (host/load/dll_imports_count.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/check/contract_check.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/load/dll_imports_count.h"
#include "host/load/import_table.h"
#include "host/load/process_handles.h"
#include "host/load/wide_text.h"
#include "tests/support/windows/release_dll.h"
#endif

namespace orvane {
namespace {

using check::SystemAdapter;

SystemAdapter Adapter(std::uint32_t index, std::uint64_t luid, const char16_t* name) {
  SystemAdapter a;
  a.interfaceIndex = index;
  a.luid = luid;
  a.friendlyName = name;
  return a;
}

// A record's LUID in the form Windows gives it: the interface type in the top 16 bits, a
// number of the type's own in bits 24 to 47.
constexpr std::uint64_t Luid(std::uint64_t type, std::uint64_t number) { return type << 48 | number << 24; }

// The query's records against the table's rows: each adapter gets the row of its own LUID,
// whatever the indexes say, and the index only where the record has no LUID (XP's).
TEST(MatchInterfaceRows, EachAdapterGetsTheRowOfItsLuidAndTheIndexOnlyWithoutOne) {
  const std::uint64_t ethernet = Luid(6, 1), wifi = Luid(71, 1), teredo = Luid(131, 2), isatap = Luid(131, 3);
  struct Case {
    const char* what;
    std::vector<SystemAdapter> order, rows;
    std::vector<std::u16string> want;  // the matched rows' names, in the query's order
    std::string missing;
  } const cases[] = {
      {"rows listed in another order than the indexes, which differ from the LUIDs' order",
       {Adapter(7, wifi, u"wifi"), Adapter(3, ethernet, u"ethernet")},
       {Adapter(3, ethernet, u"row ethernet"), Adapter(7, wifi, u"row wifi")},
       {u"row wifi", u"row ethernet"},
       ""},
      {"two adapters without IPv4, both of index 0",
       {Adapter(0, teredo, u"teredo"), Adapter(5, ethernet, u"ethernet"), Adapter(0, isatap, u"isatap")},
       {Adapter(12, isatap, u"row isatap"), Adapter(5, ethernet, u"row ethernet"), Adapter(11, teredo, u"row teredo")},
       {u"row teredo", u"row ethernet", u"row isatap"},
       ""},
      {"a row whose index is another adapter's",
       {Adapter(4, ethernet, u"ethernet"), Adapter(9, wifi, u"wifi")},
       {Adapter(9, ethernet, u"row ethernet"), Adapter(4, wifi, u"row wifi")},
       {u"row ethernet", u"row wifi"},
       ""},
      {"a record without LUID falls back to its index",
       {Adapter(2, 0, u"xp adapter")},
       {Adapter(1, ethernet, u"row one"), Adapter(2, wifi, u"row two")},
       {u"row two"},
       ""},
      {"an adapter whose LUID has no row is named, the others kept",
       {Adapter(0, teredo, u"teredo"), Adapter(5, ethernet, u"ethernet")},
       {Adapter(0, isatap, u"row isatap"), Adapter(5, ethernet, u"row ethernet")},
       {u"row ethernet"},
       "GetIfTable2 has no row for interface LUID " + std::to_string(teredo) + " (teredo)"},
      {"an adapter without LUID whose index has no row is named",
       {Adapter(8, 0, u"xp adapter")},
       {Adapter(2, ethernet, u"row")},
       {},
       "GetIfTable2 has no row for interface index 8 (xp adapter)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string missing = "left from before";
    const std::vector<SystemAdapter> matched = check::MatchInterfaceRows(c.order, c.rows, missing);
    std::vector<std::u16string> names;
    for (const SystemAdapter& row : matched) names.push_back(row.friendlyName);
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(missing, c.missing);
  }
}

#if defined(_WIN32)

// Handles this test opens and closes must show in the count one for one, so that a DLL that
// keeps one a load is seen under Wine, whose GetProcessHandleCount says 0, and on Windows.
TEST(ProcessHandleCount, CountsEachHandleOpenedAndClosed) {
  for (const int opened : {1, 7, 300}) {
    SCOPED_TRACE(std::to_string(opened) + " events");
    const long before = sim::ProcessHandleCount();
    ASSERT_GT(before, 0);
    std::vector<HANDLE> events;
    for (int i = 0; i < opened; ++i) events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(sim::ProcessHandleCount(), before + opened);
    for (HANDLE e : events) CloseHandle(e);
    EXPECT_EQ(sim::ProcessHandleCount(), before);
  }
}

TEST(FreeTlsIndexes, CountsEachIndexTakenAndGivenBack) {
  const std::size_t before = sim::FreeTlsIndexes();
  ASSERT_GE(before, 64u);
  std::vector<DWORD> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(TlsAlloc());
  EXPECT_EQ(sim::FreeTlsIndexes(), before - 3);
  for (DWORD index : taken) TlsFree(index);
  EXPECT_EQ(sim::FreeTlsIndexes(), before);
}

// The release DLL's own import slots, routed to the count, called as the DLL calls them.
class DllHeapCount : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(sim::Wide(test::ReleaseDllPath()).c_str());
    ASSERT_NE(module_, nullptr) << test::ReleaseDllPath();
    // The DLL imports malloc and free (and neither calloc nor realloc).
    ASSERT_EQ(sim::CountDllHeap(module_), 2u);
    ASSERT_EQ(sim::CountDllHeap(module_), 2u) << "routing twice";
    malloc_ = reinterpret_cast<void* (*)(std::size_t)>(Slot("malloc"));
    free_ = reinterpret_cast<void (*)(void*)>(Slot("free"));
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // What the DLL's slot for `name` holds now.
  void* Slot(const char* name) {
    void* const now = sim::ReplaceImport(module_, "msvcrt.dll", name, nullptr);
    sim::ReplaceImport(module_, "msvcrt.dll", name, now);
    return now;
  }
  HMODULE module_ = nullptr;
  void* (*malloc_)(std::size_t) = nullptr;
  void (*free_)(void*) = nullptr;
};

TEST_F(DllHeapCount, CountsTheDllsBlocksAndGivesForeignOnesBackToMsvcrt) {
  sim::CHeap msvcrt{};
  ASSERT_TRUE(sim::MsvcrtHeap(msvcrt));
  ASSERT_NE(reinterpret_cast<void*>(malloc_), reinterpret_cast<void*>(msvcrt.malloc)) << "the slot is not routed";
  const std::int64_t live = sim::CountedDllBlocks();
  const std::uint64_t made = sim::CountedDllAllocations();
  void* a = malloc_(16);
  void* b = malloc_(4096);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sim::CountedDllBlocks(), live + 2);
  EXPECT_EQ(sim::CountedDllAllocations(), made + 2);
  free_(a);
  EXPECT_EQ(sim::CountedDllBlocks(), live + 1);
  // A block from before the routing, as one from the DLL's load would be.
  void* foreign = msvcrt.malloc(32);
  free_(foreign);
  free_(nullptr);
  EXPECT_EQ(sim::CountedDllBlocks(), live + 1);
  free_(b);
  EXPECT_EQ(sim::CountedDllBlocks(), live);
  EXPECT_EQ(sim::CountedDllAllocations(), made + 2);
}

#endif  // _WIN32

}  // namespace
}  // namespace orvane
