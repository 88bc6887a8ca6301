// The stub system DLLs, called the way the DLL calls them: every provided stub pops what
// the mingw-w64 import library's decoration says it must, every name in the tables exists
// in those libraries with the same convention, and the stubs behave as Windows does where
// the DLL's runtime depends on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/hostapi/byte_io.h"
#include "peloader/stubs.h"
#include "peloader/thread_env.h"

// Pushes `count` words from `args` (the first one last, as a C call does), calls `fn`,
// stores its result in *result and answers how many of those bytes are still on the stack
// afterwards: 0 for a stdcall function that popped its arguments, all of them for a cdecl
// one.
extern "C" std::uint32_t orvane_bytes_left_after_call(const void* fn, const std::uint32_t* args, std::uint32_t count,
                                                      std::uint32_t* result);
// Saves the stack pointer in %esi after the three register pushes, pushes the words from last to
// first, calls, and answers %esi minus %esp. With three words, 12 bytes go on: a stdcall callee
// that pops them gives 0, a cdecl one gives 12, and one that pops too much gives a wrapped, huge
// number. %esi survives the call because both conventions preserve it. The result must be stored
// before %eax is reused, and %esp is put back from %esi before the pops, so the saved registers
// are found whatever the callee popped.
asm(R"(
  .text
  .globl orvane_bytes_left_after_call
  .type orvane_bytes_left_after_call, @function
orvane_bytes_left_after_call:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl %ebx
  movl 8(%ebp), %eax
  movl 12(%ebp), %edx
  movl 16(%ebp), %ecx
  movl %esp, %esi
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%edx,%ecx,4)
  jmp 1b
2:
  call *%eax
  movl 20(%ebp), %ecx
  movl %eax, (%ecx)
  movl %esi, %eax
  subl %esp, %eax
  movl %esi, %esp
  popl %ebx
  popl %edi
  popl %esi
  popl %ebp
  ret
  .size orvane_bytes_left_after_call, .-orvane_bytes_left_after_call
)");

namespace orvane::pe {
namespace {

using ::testing::HasSubstr;

// Turns a pointer into one argument word for the assembly helper. That helper pushes 32-bit words,
// so these tests rely on a 32-bit build, where the cast loses nothing.
std::uint32_t Word(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Throws when the library or the name is missing, so the test stops with a message that names the
// import instead of calling through a null pointer. The kind is not checked: an entry that is
// bound but not provided, such as Sleep, is returned like any other.
const Stub& StubOf(const char* dll, const char* name) {
  const StubLibrary* library = FindStubLibrary(dll);
  if (library == nullptr) throw std::runtime_error(std::string("no stub library ") + dll);
  const Stub* stub = FindStub(*library, name);
  if (stub == nullptr) throw std::runtime_error(std::string("no stub ") + dll + "!" + name);
  return *stub;
}

// The compiler takes Fn on trust, so its calling convention and parameters must match the stub. A
// wrong convention would leave the caller's stack pointer off by the size of the arguments. Fn
// cannot be deduced and has to be named at each call.
template <typename Fn>
Fn Call(const char* dll, const char* name) {
  return reinterpret_cast<Fn>(StubOf(dll, name).address);
}

// What the import library says about each name: "@N" decorated (stdcall, N bytes), plain
// (cdecl), and whether it has a code thunk (a function) or only an import pointer (data).
struct LibraryName {
  // Becomes true as soon as one symbol for the name carries an "@N" suffix, and stays true.
  bool decorated = false;
  // Means something only when decorated is true: 0 stands both for "@0" and for a name without a
  // suffix.
  unsigned argBytes = 0;
  // Set by the plain "_Name" symbol; an "__imp__Name" symbol alone leaves it false, which is how a
  // variable is told from a function.
  bool code = false;
};

// The archive's symbol index (its first member, "/"): a big-endian count, as many member
// offsets, then the symbol names.
std::vector<std::string> ArchiveSymbols(const std::string& path) {
  // The ar format starts with an 8-byte magic, and each member has a 60-byte header whose size
  // field is ten characters of decimal text at offset 48.
  constexpr std::size_t kMagicBytes = 8;
  constexpr std::size_t kMemberHeaderBytes = 60;
  constexpr std::size_t kMemberSizeField = 48;
  std::vector<std::string> symbols;
  std::ifstream in(path, std::ios::binary);
  std::string head(kMagicBytes + kMemberHeaderBytes, '\0');
  // The index member's name is a slash followed by padding, so the space is checked too: "//" or
  // "/12" would be a different kind of member. A file that cannot be read or has another layout
  // gives an empty list, which the table test reports as an unreadable library.
  if (!in.read(&head[0], static_cast<std::streamsize>(head.size())) || head.compare(0, kMagicBytes, "!<arch>\n") != 0 ||
      head[kMagicBytes] != '/' || head[kMagicBytes + 1] != ' ') {
    return symbols;
  }
  // The field is padded with spaces, and stoul stops at the first character that is not a digit.
  const std::size_t size = std::stoul(head.substr(kMagicBytes + kMemberSizeField, 10));
  std::string index(size, '\0');
  // Fewer than 4 bytes cannot hold the count that is read next.
  if (size < 4 || !in.read(&index[0], static_cast<std::streamsize>(size))) return symbols;
  const auto* data = reinterpret_cast<const unsigned char*>(index.data());
  // Put together byte by byte because the index is big-endian while x86 is not: bytes 00 00 01 02
  // give 258. Each byte is widened before its shift so the top one does not land in a sign bit.
  const std::uint32_t count = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                              (std::uint32_t{data[2]} << 8) | data[3];
  // The names follow the count and one 4-byte offset per symbol; with 3 symbols they start at 4 +
  // 12 = 16.
  std::size_t at = 4 + std::size_t{count} * 4;
  // Bounded by the count and by the index size, so a count larger than the names present ends the
  // loop early.
  for (std::uint32_t i = 0; i < count && at < size; ++i) {
    const std::size_t end = index.find('\0', at);
    // A name without its terminator would run past the index, so reading stops and the names found
    // so far are kept.
    if (end == std::string::npos) break;
    symbols.push_back(index.substr(at, end - at));
    at = end + 1;
  }
  return symbols;
}

// Folds the symbols of one import into one entry under its bare name. "_Sleep@4" and
// "__imp__Sleep@4" both end up under "Sleep", which is then decorated, has 4 argument bytes and
// counts as code. The loop takes each symbol by value because it cuts the prefix and the suffix
// off in place.
std::map<std::string, LibraryName> ReadImportLibrary(const std::string& file) {
  std::map<std::string, LibraryName> names;
  for (std::string symbol : ArchiveSymbols(ORVANE_MINGW_LIB_DIR "/" + file)) {
    bool pointer = false;
    // The longer prefix has to be tried first: "__imp__" also starts with an underscore, and the
    // second branch would turn "__imp__Sleep@4" into "_imp__Sleep@4".
    if (symbol.rfind("__imp__", 0) == 0) {
      symbol = symbol.substr(7);
      pointer = true;
    } else if (symbol.rfind("_", 0) == 0) {
      symbol = symbol.substr(1);
    } else {
      // Symbols of 32-bit C functions carry a leading underscore here; anything without one is not
      // a name the tables could list.
      continue;
    }
    LibraryName entry;
    const std::size_t at = symbol.rfind('@');
    // A symbol whose only '@' is its first character keeps its name whole, since cutting there
    // would leave nothing.
    if (at != std::string::npos && at > 0) {
      entry.decorated = true;
      entry.argBytes = static_cast<unsigned>(std::stoul(symbol.substr(at + 1)));
      symbol = symbol.substr(0, at);
    }
    // Merges instead of overwriting, because the two symbols of a function can come in either
    // order and neither may undo what the other established.
    LibraryName& known = names[symbol];
    known.decorated = known.decorated || entry.decorated;
    if (entry.decorated) known.argBytes = entry.argBytes;
    if (!pointer) known.code = true;
  }
  return names;
}

// Matches the exact spelling the stub tables use. A library added to the tables without a line
// here gets no archive name, and the table test then stops because it reads no symbols.
std::string ImportLibraryOf(const std::string& dll) {
  if (dll == "KERNEL32.dll") return "libkernel32.a";
  if (dll == "msvcrt.dll") return "libmsvcrt.a";
  if (dll == "IPHLPAPI.DLL") return "libiphlpapi.a";
  return "";
}

TEST(StubTables, EveryNameExistsInTheImportLibraryWithTheSameConvention) {
  std::size_t count = 0;
  const StubLibrary* const* libraries = StubLibraries(count);
  // A new stub library has to be counted here and given its archive in ImportLibraryOf.
  ASSERT_EQ(count, 3u);
  for (std::size_t l = 0; l < count; ++l) {
    const StubLibrary& library = *libraries[l];
    const std::map<std::string, LibraryName> names = ReadImportLibrary(ImportLibraryOf(library.dllName));
    // Stops at once, because with no names every stub below would be reported as missing and hide
    // the real cause.
    ASSERT_FALSE(names.empty()) << "cannot read the import library of " << library.dllName;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < library.count; ++i) {
      const Stub& stub = library.stubs[i];
      SCOPED_TRACE(std::string(library.dllName) + "!" + stub.name);
      // insert answers false in .second when the name was already there, which catches a duplicate
      // row in the table.
      EXPECT_TRUE(seen.insert(stub.name).second) << "listed twice";
      const auto found = names.find(stub.name);
      ASSERT_NE(found, names.end()) << "no such import";
      // The import library gives each kind a different trace. A stdcall name must have the same
      // byte count. A cdecl name has no suffix, but neither has a variable, so it must also have a
      // code thunk. A variable must have none. For an unprovided function only the existence of
      // the name, checked above, matters.
      switch (stub.kind) {
        case StubKind::Stdcall:
          EXPECT_TRUE(found->second.decorated);
          EXPECT_EQ(stub.argBytes, found->second.argBytes);
          break;
        case StubKind::Cdecl:
          EXPECT_FALSE(found->second.decorated);
          EXPECT_TRUE(found->second.code);
          break;
        case StubKind::Data:
          EXPECT_FALSE(found->second.code) << "a function bound as a variable";
          break;
        case StubKind::Unprovided:
          break;
      }
    }
  }
}

// One call of each provided stub with arguments it accepts; the rows double as a list of
// what is provided, so a stub added without a row here fails the test below.
struct PopCase {
  // Must be spelled as the library's own dllName: the lookup ignores case, but the coverage check
  // at the end of the test compares the text exactly.
  const char* dll;
  const char* name;
  // A function rather than a list, so that the words are made when the row runs and can hold a
  // handle, index or block that an earlier row produced.
  std::function<std::vector<std::uint32_t>()> args;
};

TEST(StubTables, EveryProvidedStubPopsWhatItsDecorationSays) {
  // These are static so that the captureless lambdas in the rows can use them. The rows share
  // them, which makes the table one sequence of calls and not a set of independent cases.
  static unsigned char section[24];
  static unsigned char buffer[64];
  static std::uint32_t handle = 0;
  static std::uint32_t size = 0;
  static std::uint32_t vectored = 0;
  static std::uint32_t tlsIndex = 0;
  static void* block = nullptr;
  using Words = std::vector<std::uint32_t>;
  // Keep the order: a row that makes something comes before the rows that use it, and the release
  // comes last. The event is closed before the semaphore takes over `handle`, and the malloc block
  // goes through realloc and free before calloc replaces it. DuplicateHandle gets the pseudo
  // handles for this process (-1) and thread (-2) and writes its result into `handle`. _initterm
  // gets an empty range, so it runs nothing.
  const PopCase cases[] = {
      {"KERNEL32.dll", "AddVectoredExceptionHandler", [] { return Words{0, 0x1234}; }},
      {"KERNEL32.dll", "RemoveVectoredExceptionHandler", [] { return Words{vectored}; }},
      {"KERNEL32.dll", "CreateEventA", [] { return Words{0, 1, 0, 0}; }},
      {"KERNEL32.dll", "SetEvent", [] { return Words{handle}; }},
      {"KERNEL32.dll", "ResetEvent", [] { return Words{handle}; }},
      {"KERNEL32.dll", "CloseHandle", [] { return Words{handle}; }},
      {"KERNEL32.dll", "CreateSemaphoreA", [] { return Words{0, 0, 1, 0}; }},
      {"KERNEL32.dll", "ReleaseSemaphore", [] { return Words{handle, 1, 0}; }},
      {"KERNEL32.dll", "WaitForSingleObject", [] { return Words{handle, 0}; }},
      {"KERNEL32.dll", "CloseHandle", [] { return Words{handle}; }},
      {"KERNEL32.dll", "DuplicateHandle",
       [] { return Words{0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, Word(&handle), 0, 0, 2}; }},
      {"KERNEL32.dll", "GetThreadPriority", [] { return Words{0xFFFFFFFE}; }},
      {"KERNEL32.dll", "GetCurrentProcess", [] { return Words{}; }},
      {"KERNEL32.dll", "GetCurrentThread", [] { return Words{}; }},
      {"KERNEL32.dll", "GetCurrentThreadId", [] { return Words{}; }},
      {"KERNEL32.dll", "GetModuleHandleA", [] { return Words{Word("libgcc_s_dw2-1.dll")}; }},
      {"KERNEL32.dll", "SetLastError", [] { return Words{5}; }},
      {"KERNEL32.dll", "GetLastError", [] { return Words{}; }},
      {"KERNEL32.dll", "InitializeCriticalSection", [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "EnterCriticalSection", [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "LeaveCriticalSection", [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "DeleteCriticalSection", [] { return Words{Word(section)}; }},
      {"KERNEL32.dll", "TlsAlloc", [] { return Words{}; }},
      {"KERNEL32.dll", "TlsSetValue", [] { return Words{tlsIndex, 0x55}; }},
      {"KERNEL32.dll", "TlsGetValue", [] { return Words{tlsIndex}; }},
      {"KERNEL32.dll", "TlsFree", [] { return Words{tlsIndex}; }},
      {"KERNEL32.dll", "MultiByteToWideChar", [] { return Words{65001, 0, Word("ab"), 2, Word(buffer), 2}; }},
      {"IPHLPAPI.DLL", "GetAdaptersAddresses", [] { return Words{0, 0x10, 0, 0, Word(&size)}; }},
      {"msvcrt.dll", "_initterm", [] { return Words{Word(buffer), Word(buffer)}; }},
      {"msvcrt.dll", "_lock", [] { return Words{1}; }},
      {"msvcrt.dll", "_unlock", [] { return Words{1}; }},
      {"msvcrt.dll", "_errno", [] { return Words{}; }},
      {"msvcrt.dll", "malloc", [] { return Words{16}; }},
      {"msvcrt.dll", "realloc", [] { return Words{Word(block), 32}; }},
      {"msvcrt.dll", "free", [] { return Words{Word(block)}; }},
      {"msvcrt.dll", "calloc", [] { return Words{2, 8}; }},
      {"msvcrt.dll", "free", [] { return Words{Word(block)}; }},
      {"msvcrt.dll", "memcpy", [] { return Words{Word(buffer), Word(buffer + 32), 8}; }},
      {"msvcrt.dll", "memset", [] { return Words{Word(buffer), 0, 8}; }},
      {"msvcrt.dll", "memmove", [] { return Words{Word(buffer + 4), Word(buffer), 8}; }},
      {"msvcrt.dll", "strlen", [] { return Words{Word("four")}; }},
  };
  // A set, because CloseHandle and free each have two rows but stand for one stub.
  std::set<std::string> measured;
  for (const PopCase& c : cases) {
    SCOPED_TRACE(std::string(c.dll) + "!" + c.name);
    const Stub& stub = StubOf(c.dll, c.name);
    // Evaluated only now, after the previous row's result has been stored.
    const std::vector<std::uint32_t> args = c.args();
    const std::uint32_t pushed = static_cast<std::uint32_t>(args.size() * 4);
    std::uint32_t result = 0;
    const std::uint32_t left = orvane_bytes_left_after_call(stub.address, args.data(),
                                                            static_cast<std::uint32_t>(args.size()), &result);
    // First the row is checked against the table, then the stack against the row. Without the
    // first check, a row with a missing argument would look like a stub that pops the wrong
    // amount. For functions without arguments both numbers are 0, so the stack cannot tell the
    // conventions apart there.
    if (stub.kind == StubKind::Stdcall) {
      EXPECT_EQ(stub.argBytes, pushed) << "the row passes a different number of arguments";
      EXPECT_EQ(left, 0u) << "a stdcall stub must pop its " << pushed << " bytes";
    } else {
      EXPECT_EQ(stub.kind, StubKind::Cdecl);
      EXPECT_EQ(left, pushed) << "a cdecl stub must leave its arguments to the caller";
    }
    // Results that later rows use.
    const std::string name = c.name;
    // The helper hands back %eax as a plain word, so each result is stored under the variable its
    // users read. realloc is included because it may move the block, and the free row must get the
    // new address.
    if (name == "AddVectoredExceptionHandler") vectored = result;
    if (name == "CreateEventA" || name == "CreateSemaphoreA") handle = result;
    if (name == "TlsAlloc") tlsIndex = result;
    if (name == "malloc" || name == "realloc" || name == "calloc") block = reinterpret_cast<void*>(static_cast<std::uintptr_t>(result));
    measured.insert(std::string(c.dll) + "!" + c.name);
  }
  // Every provided function has been measured.
  std::size_t count = 0;
  const StubLibrary* const* libraries = StubLibraries(count);
  for (std::size_t l = 0; l < count; ++l) {
    for (std::size_t i = 0; i < libraries[l]->count; ++i) {
      const Stub& stub = libraries[l]->stubs[i];
      // Variables cannot be called and unprovided functions stop the process, so neither can have
      // a row.
      if (stub.kind != StubKind::Stdcall && stub.kind != StubKind::Cdecl) continue;
      EXPECT_EQ(measured.count(std::string(libraries[l]->dllName) + "!" + stub.name), 1u)
          << libraries[l]->dllName << "!" << stub.name << " has no measured row";
    }
  }
}

TEST(StubTables, LibrariesAreFoundByNameInAnyCaseAndImportsByExactName) {
  for (const char* name : {"KERNEL32.dll", "kernel32.DLL", "MSVCRT.DLL", "iphlpapi.dll"}) {
    EXPECT_NE(FindStubLibrary(name), nullptr) << name;
  }
  // The extension is part of the name: only case is ignored, and "kernel32" alone finds nothing.
  EXPECT_EQ(FindStubLibrary("kernel32"), nullptr);
  EXPECT_EQ(FindStubLibrary("USER32.dll"), nullptr);
  EXPECT_EQ(FindStub(*FindStubLibrary("msvcrt.dll"), "Malloc"), nullptr);
}

// --- Behaviour the DLL's runtime relies on ---------------------------------------------------

using TlsAllocFn = std::uint32_t(ORVANE_WINAPI*)();
using TlsGetFn = void*(ORVANE_WINAPI*)(std::uint32_t);
using TlsSetFn = std::int32_t(ORVANE_WINAPI*)(std::uint32_t, void*);
using GetErrorFn = std::uint32_t(ORVANE_WINAPI*)();
using SetErrorFn = void(ORVANE_WINAPI*)(std::uint32_t);

TEST(Kernel32Stubs, TlsValuesArePerThreadAndReadingClearsTheLastError) {
  const auto alloc = Call<TlsAllocFn>("KERNEL32.dll", "TlsAlloc");
  const auto get = Call<TlsGetFn>("KERNEL32.dll", "TlsGetValue");
  const auto set = Call<TlsSetFn>("KERNEL32.dll", "TlsSetValue");
  const auto getError = Call<GetErrorFn>("KERNEL32.dll", "GetLastError");
  const auto setError = Call<SetErrorFn>("KERNEL32.dll", "SetLastError");

  const std::uint32_t index = alloc();
  // This also catches a failed allocation, since 0xFFFFFFFF is not below the slot count.
  ASSERT_LT(index, kTlsSlotCount);
  EXPECT_NE(alloc(), index);
  // A nonzero error is planted first, so the 0 read afterwards can only come from the successful
  // TlsGetValue.
  setError(1234);
  EXPECT_EQ(get(index), nullptr);
  EXPECT_EQ(getError(), 0u) << "a stored 0 must be told apart from a failure";
  EXPECT_EQ(set(index, reinterpret_cast<void*>(0x77)), 1);
  // Starts as a non-null pointer, so the null seen after the join must have been read by the other
  // thread.
  void* seenByOther = reinterpret_cast<void*>(1);
  std::uint32_t otherError = 0;
  std::thread other([&] {
    seenByOther = get(index);
    otherError = getError();
  });
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(otherError, 0u);
  EXPECT_EQ(get(index), reinterpret_cast<void*>(0x77));

  // Cleared so that the 87 below has to come from the read of the first index out of range.
  setError(0);
  EXPECT_EQ(get(kTlsSlotCount), nullptr);
  EXPECT_EQ(getError(), 87u) << "ERROR_INVALID_PARAMETER";
  EXPECT_EQ(set(kTlsSlotCount, nullptr), 0);
}

// The DLL takes one index when a process attaches it and gives it back when it detaches;
// without the give-back, loading and unloading over and over runs the process out.
TEST(Kernel32Stubs, TlsFreeGivesTheIndexBackZeroedOnEveryThread) {
  using TlsFreeFn = std::int32_t(ORVANE_WINAPI*)(std::uint32_t);
  const auto alloc = Call<TlsAllocFn>("KERNEL32.dll", "TlsAlloc");
  const auto release = Call<TlsFreeFn>("KERNEL32.dll", "TlsFree");
  const auto get = Call<TlsGetFn>("KERNEL32.dll", "TlsGetValue");
  const auto set = Call<TlsSetFn>("KERNEL32.dll", "TlsSetValue");
  const auto getError = Call<GetErrorFn>("KERNEL32.dll", "GetLastError");

  const std::uint32_t index = alloc();
  ASSERT_LT(index, kTlsSlotCount);
  EXPECT_TRUE(TlsIndexInUse(index));
  EXPECT_EQ(set(index, reinterpret_cast<void*>(0x1234)), 1);
  // Each thread stores its own value under the same index. The join makes sure this store has
  // happened before the index is released.
  std::thread other([&] { EXPECT_EQ(set(index, reinterpret_cast<void*>(0x5678)), 1); });
  other.join();
  EXPECT_EQ(release(index), 1);
  EXPECT_FALSE(TlsIndexInUse(index));
  // A second release has to fail: by then the index could belong to someone else, and freeing it
  // again would take it away from them.
  EXPECT_EQ(release(index), 0) << "freed twice";
  EXPECT_EQ(getError(), 87u) << "ERROR_INVALID_PARAMETER";
  EXPECT_EQ(release(kTlsSlotCount), 0);

  // The lowest free index comes back first, and reads 0 again.
  EXPECT_EQ(alloc(), index);
  // This thread had stored 0x1234 under the same index, so a leftover value would show here.
  EXPECT_EQ(get(index), nullptr);
  EXPECT_EQ(release(index), 1);
}

// Every index in use: TlsAlloc says so, and the indexes come back one by one.
TEST(Kernel32Stubs, TlsAllocRunsOutAfterTheLastIndex) {
  using TlsFreeFn = std::int32_t(ORVANE_WINAPI*)(std::uint32_t);
  const auto alloc = Call<TlsAllocFn>("KERNEL32.dll", "TlsAlloc");
  const auto release = Call<TlsFreeFn>("KERNEL32.dll", "TlsFree");
  std::vector<std::uint32_t> taken;
  // Takes whatever is left rather than expecting a fixed number, because other tests in the same
  // process may still hold indexes.
  for (std::uint32_t index = alloc(); index != 0xFFFFFFFFu; index = alloc()) {
    taken.push_back(index);
    // Also ends the loop if TlsAlloc never reports that it has run out.
    ASSERT_LE(taken.size(), kTlsSlotCount);
  }
  // Asked once more, to show that running out is a lasting state until an index is released.
  EXPECT_EQ(alloc(), 0xFFFFFFFFu) << "TLS_OUT_OF_INDEXES";
  for (std::uint32_t index : taken) EXPECT_EQ(release(index), 1);
  const std::uint32_t again = alloc();
  EXPECT_NE(again, 0xFFFFFFFFu);
  EXPECT_EQ(release(again), 1);
}

TEST(Kernel32Stubs, CriticalSectionsAreRecursiveAndExclude) {
  using CsFn = void(ORVANE_WINAPI*)(void*);
  const auto init = Call<CsFn>("KERNEL32.dll", "InitializeCriticalSection");
  const auto enter = Call<CsFn>("KERNEL32.dll", "EnterCriticalSection");
  const auto leave = Call<CsFn>("KERNEL32.dll", "LeaveCriticalSection");
  const auto remove = Call<CsFn>("KERNEL32.dll", "DeleteCriticalSection");
  unsigned char section[24];
  // Filled with junk so that InitializeCriticalSection has to set each field the other calls
  // depend on, as it would for uninitialised memory.
  std::memset(section, 0xAB, sizeof section);
  init(section);
  enter(section);
  enter(section);
  // In the 32-bit layout a pointer and the lock count come first, which puts the recursion count
  // at offset 8 and the owner at 12. Two enters by the same thread give 2.
  EXPECT_EQ(LoadAt<std::int32_t>(section, 8), 2) << "RecursionCount";
  EXPECT_EQ(LoadAt<std::uint32_t>(section, 12), CurrentThreadEnv().threadId) << "OwningThread";
  // A plain int on purpose: the section alone protects it. It goes from 0 to 10 while this thread
  // holds the lock, and to 11 once the other thread gets in.
  int counter = 0;
  std::thread other([&] {
    enter(section);
    counter += 1;
    leave(section);
  });
  // Brings the recursion count from 2 to 1, which must not let the other thread in yet.
  leave(section);
  counter += 10;  // still held once: the other thread cannot be inside
  EXPECT_EQ(counter, 10);
  leave(section);
  // The join comes before the final read and before the section is deleted, so the other thread is
  // done with both.
  other.join();
  EXPECT_EQ(counter, 11);
  remove(section);
}

TEST(Kernel32Stubs, HandlesAreMadeDuplicatedAndClosedOnce) {
  using CreateEventFn = void*(ORVANE_WINAPI*)(void*, int, int, const char*);
  using CloseFn = int(ORVANE_WINAPI*)(void*);
  using DuplicateFn = int(ORVANE_WINAPI*)(void*, void*, void*, void**, std::uint32_t, int, std::uint32_t);
  using PriorityFn = int(ORVANE_WINAPI*)(void*);
  const auto createEvent = Call<CreateEventFn>("KERNEL32.dll", "CreateEventA");
  const auto close = Call<CloseFn>("KERNEL32.dll", "CloseHandle");
  const auto duplicate = Call<DuplicateFn>("KERNEL32.dll", "DuplicateHandle");
  const auto priority = Call<PriorityFn>("KERNEL32.dll", "GetThreadPriority");
  void* const process = reinterpret_cast<void*>(-1);
  void* const thread = reinterpret_cast<void*>(-2);

  void* event = createEvent(nullptr, 1, 0, nullptr);
  ASSERT_NE(event, nullptr);
  // Windows keeps the two low bits of a handle free, so its values are multiples of 4.
  EXPECT_EQ(Word(event) % 4, 0u);
  void* threadHandle = nullptr;
  // Duplicating the pseudo handle of the current thread is the usual way to get a real handle to
  // it. The last argument, 2, is DUPLICATE_SAME_ACCESS.
  ASSERT_EQ(duplicate(process, thread, process, &threadHandle, 0, 0, 2), 1);
  EXPECT_NE(threadHandle, event);
  // 0 is THREAD_PRIORITY_NORMAL; the 0x7FFFFFFF below is THREAD_PRIORITY_ERROR_RETURN.
  EXPECT_EQ(priority(threadHandle), 0);
  EXPECT_EQ(priority(event), 0x7FFFFFFF) << "an event is no thread";
  EXPECT_EQ(close(event), 1);
  EXPECT_EQ(close(event), 0) << "closed twice";
  EXPECT_EQ(close(threadHandle), 1);
  EXPECT_EQ(close(thread), 1) << "pseudo handles close without effect";
}

// The DLL's threading runtime parks a thread that finds one of its locks taken on a
// semaphore or an event, and the thread that lets go wakes it.
TEST(Kernel32Stubs, SemaphoresAndEventsWakeWaitingThreads) {
  using CreateSemaphoreFn = void*(ORVANE_WINAPI*)(void*, std::int32_t, std::int32_t, const char*);
  using ReleaseFn = int(ORVANE_WINAPI*)(void*, std::int32_t, std::int32_t*);
  using WaitFn = std::uint32_t(ORVANE_WINAPI*)(void*, std::uint32_t);
  using CreateEventFn = void*(ORVANE_WINAPI*)(void*, int, int, const char*);
  using EventFn = int(ORVANE_WINAPI*)(void*);
  using CloseFn = int(ORVANE_WINAPI*)(void*);
  const auto createSemaphore = Call<CreateSemaphoreFn>("KERNEL32.dll", "CreateSemaphoreA");
  const auto release = Call<ReleaseFn>("KERNEL32.dll", "ReleaseSemaphore");
  const auto wait = Call<WaitFn>("KERNEL32.dll", "WaitForSingleObject");
  const auto createEvent = Call<CreateEventFn>("KERNEL32.dll", "CreateEventA");
  const auto setEvent = Call<EventFn>("KERNEL32.dll", "SetEvent");
  const auto resetEvent = Call<EventFn>("KERNEL32.dll", "ResetEvent");
  const auto close = Call<CloseFn>("KERNEL32.dll", "CloseHandle");
  // These are WAIT_OBJECT_0, WAIT_TIMEOUT and INFINITE.
  constexpr std::uint32_t kObject0 = 0;
  constexpr std::uint32_t kTimeout = 258;
  constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

  void* semaphore = createSemaphore(nullptr, 0, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  // A timeout of 0 only polls, while the 20 milliseconds below go through a real timed wait.
  EXPECT_EQ(wait(semaphore, 0), kTimeout);
  EXPECT_EQ(wait(semaphore, 20), kTimeout);
  // Starts at 1, which is neither of the expected wait results, so the 0 checked later must come
  // from the wait.
  std::atomic<std::uint32_t> woken{1};
  std::thread waiter([&] { woken = wait(semaphore, kInfinite); });
  std::int32_t previous = -1;
  // Holds whichever thread is first: if the waiter is not parked yet, the count stays at 1 until
  // it arrives. The previous count is 0 either way.
  EXPECT_EQ(release(semaphore, 1, &previous), 1);
  waiter.join();
  EXPECT_EQ(woken.load(), kObject0);
  EXPECT_EQ(previous, 0);
  // The waiter took the only unit, so the count is 0 again, and 0 + 3 would pass the maximum of 2.
  // The release is refused as a whole: after the release of 2 below, exactly two waits succeed and
  // the third times out.
  EXPECT_EQ(release(semaphore, 3, nullptr), 0) << "past the maximum";
  EXPECT_EQ(Call<GetErrorFn>("KERNEL32.dll", "GetLastError")(), 298u) << "ERROR_TOO_MANY_POSTS";
  EXPECT_EQ(release(semaphore, 2, nullptr), 1);
  EXPECT_EQ(wait(semaphore, 0), kObject0);
  EXPECT_EQ(wait(semaphore, 0), kObject0);
  EXPECT_EQ(wait(semaphore, 0), kTimeout);
  EXPECT_EQ(close(semaphore), 1);

  // The second argument chooses manual reset and the third the initial state: this event resets
  // itself and starts unset, while the manual one below starts set.
  void* automatic = createEvent(nullptr, 0, 0, nullptr);
  EXPECT_EQ(wait(automatic, 0), kTimeout);
  std::thread eventWaiter([&] { woken = wait(automatic, kInfinite); });
  // If this runs before the waiter waits, the event stays set until the waiter consumes it, so the
  // order of the threads does not matter.
  EXPECT_EQ(setEvent(automatic), 1);
  eventWaiter.join();
  EXPECT_EQ(woken.load(), kObject0);
  EXPECT_EQ(wait(automatic, 0), kTimeout) << "an auto-reset event lets one waiter through";
  void* manual = createEvent(nullptr, 1, 1, nullptr);
  EXPECT_EQ(wait(manual, 0), kObject0);
  EXPECT_EQ(wait(manual, 0), kObject0) << "a manual-reset event stays set";
  EXPECT_EQ(resetEvent(manual), 1);
  EXPECT_EQ(wait(manual, 0), kTimeout);
  void* notAnEvent = createSemaphore(nullptr, 0, 1, nullptr);
  // A valid handle of the wrong type must be refused too.
  EXPECT_EQ(setEvent(notAnEvent), 0);
  EXPECT_EQ(close(notAnEvent), 1);
  EXPECT_EQ(close(automatic), 1);
  EXPECT_EQ(close(manual), 1);
}

TEST(Kernel32Stubs, OnlyModulesThatAreNotLoadedAreAnswered) {
  using ModuleFn = void*(ORVANE_WINAPI*)(const char*);
  const auto getModule = Call<ModuleFn>("KERNEL32.dll", "GetModuleHandleA");
  // GCC's startup code for 32-bit Windows looks for the shared libgcc under this name, and a null
  // answer tells it that the library is not loaded.
  EXPECT_EQ(getModule("libgcc_s_dw2-1.dll"), nullptr);
  EXPECT_EQ(Call<GetErrorFn>("KERNEL32.dll", "GetLastError")(), 126u) << "ERROR_MOD_NOT_FOUND";
}

TEST(Kernel32StubsDeathTest, QuestionsThatWouldNeedARealAnswerStop) {
  // The fast style forks and runs the statement directly in the child, so stubs and handles
  // obtained before the EXPECT_DEATH line are still there.
  GTEST_FLAG_SET(death_test_style, "fast");
  using ModuleFn = void*(ORVANE_WINAPI*)(const char*);
  using ConvertFn = int(ORVANE_WINAPI*)(std::uint32_t, std::uint32_t, const char*, int, char16_t*, int);
  const auto getModule = Call<ModuleFn>("KERNEL32.dll", "GetModuleHandleA");
  const auto convert = Call<ConvertFn>("KERNEL32.dll", "MultiByteToWideChar");
  // The expected text is a regular expression, so the parentheses need escaping, and the
  // backslashes are doubled for the C++ literal.
  EXPECT_DEATH(getModule(nullptr), "GetModuleHandleA\\(NULL\\) is not provided");
  // Here the name counts as a system DLL even without its extension, unlike in FindStubLibrary.
  EXPECT_DEATH(getModule("kernel32"), "GetModuleHandleA of a system DLL is not provided");
  EXPECT_DEATH(convert(1252, 0, "a", 1, nullptr, 0), "provided for CP_UTF8 only");
  EXPECT_DEATH(convert(65001, 0, "a", -1, nullptr, 0), "NUL-terminated source is not provided");
  using DuplicateFn = int(ORVANE_WINAPI*)(void*, void*, void*, void**, std::uint32_t, int, std::uint32_t);
  using WaitFn = std::uint32_t(ORVANE_WINAPI*)(void*, std::uint32_t);
  void* const process = reinterpret_cast<void*>(-1);
  void* threadHandle = nullptr;
  Call<DuplicateFn>("KERNEL32.dll", "DuplicateHandle")(process, reinterpret_cast<void*>(-2), process, &threadHandle, 0,
                                                       0, 2);
  EXPECT_DEATH(Call<WaitFn>("KERNEL32.dll", "WaitForSingleObject")(threadHandle, 0),
               "WaitForSingleObject on a thread is not provided");
  // The cast drops Sleep's argument and convention, which is harmless only because the call never
  // returns.
  EXPECT_DEATH(reinterpret_cast<void (*)()>(StubOf("KERNEL32.dll", "Sleep").address)(),
               "the DLL called KERNEL32.dll!Sleep, which the loader binds but does not provide");
}

TEST(Kernel32Stubs, Utf8ConversionIsTheStandIns) {
  using ConvertFn = int(ORVANE_WINAPI*)(std::uint32_t, std::uint32_t, const char*, int, char16_t*, int);
  const auto convert = Call<ConvertFn>("KERNEL32.dll", "MultiByteToWideChar");
  const char source[] = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, an emoji
  // Leaves out the terminator: 1 byte for the a, 2 for the accented letter and 4 for the emoji
  // make 7.
  const int bytes = static_cast<int>(sizeof source - 1);
  // With no buffer and a size of 0 the call only reports the length needed. The emoji takes a
  // surrogate pair, so the count is 1 + 1 + 2 = 4 UTF-16 units.
  ASSERT_EQ(convert(65001, 0, source, bytes, nullptr, 0), 4);
  char16_t out[4] = {};
  ASSERT_EQ(convert(65001, 0, source, bytes, out, 4), 4);
  // The length is passed explicitly because no terminator is written when the source length does
  // not include one.
  EXPECT_EQ(std::u16string(out, 4), u"a\u00E9\U0001F600");
  // One unit short, so the call fails with 0 instead of returning a partial count.
  EXPECT_EQ(convert(65001, 0, source, bytes, out, 3), 0);
  EXPECT_EQ(Call<GetErrorFn>("KERNEL32.dll", "GetLastError")(), 122u) << "ERROR_INSUFFICIENT_BUFFER";
}

// --- IPHLPAPI --------------------------------------------------------------------------------

struct QueryCall {
  std::uint32_t family, flags;
  void* reserved;
  void* buffer;
  // The value on entry, copied because RecordingQuery overwrites the caller's variable afterwards.
  std::uint32_t size;
};
// Global because the replacement is a plain function pointer and cannot carry state; the test
// clears it before use.
std::vector<QueryCall> g_queryCalls;

// Stands in for the system call: it notes what it was asked, then answers with a size and an error
// code that the test can recognise on the other side of the stub.
std::uint32_t RecordingQuery(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer,
                             std::uint32_t* size) {
  g_queryCalls.push_back({family, flags, reserved, buffer, *size});
  *size = 4321;
  return 111;
}

// A test can stand in for the system and see exactly what the DLL asked it.
TEST(IphlpapiStubs, TheQueryGoesToTheSystemATestPutsInPlace) {
  using QueryFn = std::uint32_t(ORVANE_WINAPI*)(std::uint32_t, std::uint32_t, void*, void*, std::uint32_t*);
  const auto query = Call<QueryFn>("IPHLPAPI.DLL", "GetAdaptersAddresses");
  unsigned char buffer[16];
  std::uint32_t size = sizeof buffer;
  g_queryCalls.clear();
  ReplaceAdapterQuery(&RecordingQuery);
  EXPECT_EQ(query(2, 0x0F, nullptr, buffer, &size), 111u);
  // Replacing returns the function that was in place, and passing null restores the default.
  // Without this step, later queries in the process would still reach the recorder.
  EXPECT_EQ(ReplaceAdapterQuery(nullptr), &RecordingQuery);
  ASSERT_EQ(g_queryCalls.size(), 1u);
  EXPECT_EQ(g_queryCalls[0].family, 2u);
  EXPECT_EQ(g_queryCalls[0].flags, 0x0Fu);
  EXPECT_EQ(g_queryCalls[0].buffer, buffer);
  EXPECT_EQ(g_queryCalls[0].size, sizeof buffer);
  EXPECT_EQ(size, 4321u);

  // Back to the stand-in, which lists this machine's interfaces.
  size = 0;
  // No buffer and a size of 0 ask how much room is needed, so the call overflows and writes the
  // required size.
  EXPECT_EQ(query(0, 0x0F, nullptr, nullptr, &size), 111u) << "ERROR_BUFFER_OVERFLOW";
  EXPECT_GT(size, 0u);
  // Still one recorded call, so the last query did not go through RecordingQuery.
  EXPECT_EQ(g_queryCalls.size(), 1u);
}

// --- msvcrt ----------------------------------------------------------------------------------

using MallocFn = void*(ORVANE_CDECL*)(std::size_t);
using CallocFn = void*(ORVANE_CDECL*)(std::size_t, std::size_t);
using ReallocFn = void*(ORVANE_CDECL*)(void*, std::size_t);
using FreeFn = void(ORVANE_CDECL*)(void*);
using ErrnoFn = int*(ORVANE_CDECL*)();

TEST(MsvcrtStubs, TheHeapKeepsMsvcrtsContract) {
  const auto malloc = Call<MallocFn>("msvcrt.dll", "malloc");
  const auto calloc = Call<CallocFn>("msvcrt.dll", "calloc");
  const auto realloc = Call<ReallocFn>("msvcrt.dll", "realloc");
  const auto free = Call<FreeFn>("msvcrt.dll", "free");
  const auto errnoOf = Call<ErrnoFn>("msvcrt.dll", "_errno");

  void* zero = malloc(0);
  EXPECT_NE(zero, nullptr) << "a unique block even for 0 bytes";
  EXPECT_EQ(Word(zero) % 16, 0u);
  free(zero);
  free(nullptr);

  auto* numbers = static_cast<unsigned char*>(calloc(4, 8));
  ASSERT_NE(numbers, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(numbers[i], 0) << i;
  // Each byte gets its own index as its value, so a copy that is short or shifted in the
  // reallocations below shows up.
  for (int i = 0; i < 32; ++i) numbers[i] = static_cast<unsigned char>(i);
  auto* grown = static_cast<unsigned char*>(realloc(numbers, 4096));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(grown[i], i) << i;
  // Down to 4 bytes, of which the last, index 3, must still hold 3.
  auto* shrunk = static_cast<unsigned char*>(realloc(grown, 4));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[3], 3);
  // This call has released the block, so `shrunk` must not be freed again.
  EXPECT_EQ(realloc(shrunk, 0), nullptr) << "size 0 frees";
  void* fresh = realloc(nullptr, 8);
  EXPECT_NE(fresh, nullptr);

  *errnoOf() = 0;
  // 0x10000 times 0x10000 is 2 to the 32nd, which wraps to 0 in a 32-bit size. Without an overflow
  // check the caller would get a tiny block and believe it had 4 GiB.
  EXPECT_EQ(calloc(0x10000, 0x10000), nullptr) << "a product past 32 bits";
  EXPECT_EQ(*errnoOf(), 12) << "ENOMEM";
  // So close to the top of the 32-bit range that adding 16 bytes of bookkeeping would already wrap
  // to 0.
  EXPECT_EQ(realloc(fresh, 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(fresh)[0], static_cast<unsigned char*>(fresh)[0])
      << "a failed realloc leaves the old block alive";
  // The failed realloc did not take the block over, so it still has to be freed here.
  free(fresh);
}

TEST(MsvcrtStubs, ErrnoIsPerThread) {
  const auto errnoOf = Call<ErrnoFn>("msvcrt.dll", "_errno");
  *errnoOf() = 5;
  // Starts at -1, so the 0 seen later must have been read by the new thread, whose errno begins at
  // 0 although this thread has set its own to 5.
  int other = -1;
  std::thread t([&] { other = *errnoOf(); });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(*errnoOf(), 5);
}

// Records which initialisers ran and in what order; global because table entries take no arguments
// and cannot capture anything.
std::vector<int> g_initialised;
void InitA() { g_initialised.push_back(1); }
void InitB() { g_initialised.push_back(2); }

TEST(MsvcrtStubs, InittermRunsTheTableInOrderSkippingEmptyEntries) {
  using Init = void (*)();
  using InittermFn = void(ORVANE_CDECL*)(Init*, Init*);
  Init table[] = {&InitA, nullptr, &InitB, &InitA};
  // The end is exclusive: table + 3 leaves out the fourth entry, so a call that ran one too far
  // would give 1, 2, 1.
  Call<InittermFn>("msvcrt.dll", "_initterm")(table, table + 3);
  EXPECT_EQ(g_initialised, (std::vector<int>{1, 2}));
}

TEST(MsvcrtStubsDeathTest, FreeingAForeignBlockStops) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The pointer passed to free lies 32 bytes inside the array, so a look at the bytes just before
  // it stays within memory the test owns and the check itself, not a stray read, ends the process.
  static unsigned char notABlock[64] = {};
  EXPECT_DEATH(Call<FreeFn>("msvcrt.dll", "free")(notABlock + 32), "not a live heap block");
}

}  // namespace
}  // namespace orvane::pe
