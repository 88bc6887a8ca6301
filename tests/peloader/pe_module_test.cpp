// The loader on small DLLs built for the purpose: what it refuses, the notifications it
// delivers and their order, per-thread TEBs and native TLS, relocation and unloading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/hostapi/byte_io.h"
#include "peloader/pe_format.h"
#include "peloader/pe_module.h"
#include "peloader/stubs.h"
#include "peloader/thread_env.h"

namespace orvane::pe {
namespace {

using ::testing::HasSubstr;

// Loads small probe DLLs into the test process and checks what can be seen from outside: the error
// text of a failed load, the values the probes' exports return, and the log a probe writes into a
// host buffer. Most tests follow one path: MustLoad maps the file and runs its process attach,
// EnterThread prepares the calling thread, and ExportOf fetches a function to call. Destroying the
// Module unloads the DLL, so scopes and declaration order decide when detach happens and when a
// base address becomes free. Tests that depend on the preferred base need that range unused when
// they start.
const std::string kProbe = ORVANE_PROBE_DIR "/probe.dll";
const std::string kRefusingProbe = ORVANE_PROBE_DIR "/probe_refuse.dll";
const std::string kUnknownImportProbe = ORVANE_PROBE_DIR "/probe_unknown.dll";
// Has to equal the preferred base in the probe's own header; the relocation test occupies this
// address and also compares it with PreferredBase().
constexpr std::uint32_t kProbeBase = ORVANE_PROBE_BASE;

// A file that cannot be opened yields an empty vector and no error, so callers check the size
// before using offsets into it.
std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps test processes running side by side from overwriting each other's files.
// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the path is returned.
std::string WriteTemp(const std::string& name, const std::vector<unsigned char>& bytes) {
  const std::string path = ::testing::TempDir() + "peloader_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::uint32_t Word(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed load
// therefore still returns null, and callers stop on it themselves with ASSERT_NE.
std::unique_ptr<Module> MustLoad(const std::string& path) {
  std::string error;
  std::unique_ptr<Module> module = Module::Load(path, error);
  EXPECT_NE(module, nullptr) << error;
  return module;
}

// The probe's exports are cdecl.
template <typename Fn>
Fn ExportOf(const Module& module, const char* name) {
  void* address = module.Export(name);
  // On the test's own thread gtest reports this exception as a failure. Thrown from a std::thread
  // body it would end the process.
  if (address == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return reinterpret_cast<Fn>(address);
}

// --- Refusals ------------------------------------------------------------------------------

TEST(ModuleLoad, RefusesDamagedOrForeignFilesSayingWhy) {
  const std::vector<unsigned char> good = ReadBytes(kProbe);
  ASSERT_GT(good.size(), 0x200u);
  const std::uint32_t pe = LoadAt<std::uint32_t>(good.data(), kDosNewHeaderOffset);
  const std::size_t fileHeader = pe + kFileHeaderOffset;
  const std::size_t opt = fileHeader + kFileHeaderBytes;
  // The section table starts right after the optional header, whose length is taken from the file
  // header instead of being assumed.
  const std::size_t firstSection = opt + LoadAt<std::uint16_t>(good.data(), fileHeader + kFileSizeOfOptionalHeader);
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* expected;
  } const cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "too short for a Windows image"},
      {"cut inside the DOS header", [](auto& b) { b.resize(kDosHeaderBytes - 1); }, "too short for a Windows image"},
      {"no MZ", [](auto& b) { b[0] = 'X'; }, "no MZ header"},
      {"no PE signature", [pe](auto& b) { b[pe] = 'X'; }, "no PE header"},
      {"header beyond the file", [](auto& b) { StoreAt(b.data(), kDosNewHeaderOffset, std::uint32_t{0x7FFFFFF0}); },
       "no PE header"},
      {"x86-64", [fileHeader](auto& b) { StoreAt(b.data(), fileHeader + kFileMachine, std::uint16_t{0x8664}); },
       "not for i386"},
      {"an executable",
       [fileHeader](auto& b) {
         const auto flags = LoadAt<std::uint16_t>(b.data(), fileHeader + kFileCharacteristics);
         // Clears just the DLL bit and writes the other characteristics back, so the file differs
         // from the good one in that respect alone.
         StoreAt(b.data(), fileHeader + kFileCharacteristics, static_cast<std::uint16_t>(flags & ~kFileDll));
       },
       "not a DLL"},
      {"PE32+", [opt](auto& b) { StoreAt(b.data(), opt + kOptMagic, std::uint16_t{0x20B}); }, "not PE32"},
      {"a section past the image",
       [firstSection](auto& b) {
         StoreAt(b.data(), firstSection + kSectionVirtualAddress, std::uint32_t{0x7FFF0000});
       },
       "lies outside the image or the file"},
      {"raw data past the file",
       [firstSection](auto& b) {
         StoreAt(b.data(), firstSection + kSectionPointerToRawData, std::uint32_t{0x7FFFFF00});
       },
       "lies outside the image or the file"},
      {"a directory past the image",
       [opt](auto& b) {
         // Overwrites the first 32 bits of the import entry, its address, and leaves the size
         // alone. The expected message names the directory by its index, 1.
         StoreAt(b.data(), opt + kOptDataDirectories + kDirImport * kDataDirectoryBytes, std::uint32_t{0x7FFFFF00});
       },
       "data directory 1 lies outside the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so an earlier case's damage cannot cause a later refusal.
    std::vector<unsigned char> bytes = good;
    c.damage(bytes);
    const std::string path = WriteTemp("damaged.dll", bytes);
    std::string error;
    EXPECT_EQ(Module::Load(path, error), nullptr);
    EXPECT_THAT(error, HasSubstr(c.expected));
    // The reason has to stay on a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    std::remove(path.c_str());
  }
  std::string error;
  EXPECT_EQ(Module::Load("/nonexistent/probe.dll", error), nullptr);
  EXPECT_EQ(error, "cannot read the file");
}

TEST(ModuleLoad, NamesEveryImportThatNoStubProvides) {
  std::string error;
  EXPECT_EQ(Module::Load(kUnknownImportProbe, error), nullptr);
  // The exact match fixes the format too: library!name pairs joined by a comma, with imports from
  // both libraries gathered into one message instead of stopping at the first.
  EXPECT_EQ(error, "imports KERNEL32.dll!Beep, USER32.dll!MessageBeep, which the loader does not provide");
}

TEST(ModuleLoad, AnEntryPointThatRefusesTheAttachFailsTheLoadAndFreesTheBase) {
  std::string error;
  EXPECT_EQ(Module::Load(kRefusingProbe, error), nullptr);
  EXPECT_EQ(error, "its entry point refused the process attach");
  // The probe can show a leaked mapping only if it prefers the same base as the refusing DLL: it
  // would then be pushed elsewhere and report Relocated().
  std::unique_ptr<Module> after = MustLoad(kProbe);
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->Relocated()) << "the refused image left its base mapped";
}

// --- Notifications, threads and TLS ---------------------------------------------------------

using RecordIntoFn = void (*)(char* log, int capacity);
using IntFn = int (*)();
using SetIntFn = void (*)(int);
using WordFn = std::uint32_t (*)();
using RoundTripFn = std::uint32_t (*)(std::uint32_t);

TEST(ModuleThreads, NotificationsRunTlsCallbacksFirstAndFollowTheThreadsLife) {
  // Declared before the module so that it outlives it: the process detach still writes here while
  // the image is being unloaded.
  char log[128] = {};
  std::unique_ptr<Module> module = MustLoad(kProbe);
  ASSERT_NE(module, nullptr);
  module->EnterThread();
  // The buffer is handed over after the attach has already run, yet T1E1 is expected in it, so the
  // probe must carry its earlier records across. The digits are the Windows reason codes: 1
  // process attach, 2 thread attach, 3 thread detach, 0 process detach.
  ExportOf<RecordIntoFn>(*module, "ProbeRecordInto")(log, sizeof log);
  EXPECT_STREQ(log, "T1E1") << "process attach: TLS callback, then entry point";

  module->EnterThread();
  EXPECT_STREQ(log, "T1E1") << "the loading thread is attached already";

  std::thread worker([&module] {
    module->EnterThread();
    module->EnterThread();
  });
  worker.join();
  EXPECT_STREQ(log, "T1E1T2E2T3E3") << "one attach on the thread's first entry, one detach as it ends";

  // A thread that never enters the DLL is never announced to it.
  std::thread bystander([] {});
  bystander.join();
  // Unloading adds only T0E0. The loading thread, which never got a thread attach, gets no T3E3
  // either.
  module.reset();
  EXPECT_STREQ(log, "T1E1T2E2T3E3T0E0");
}

// The TEB selectors live in the process's LDT. Under user-mode emulation the LDT comes into
// being with its first entry, and a thread that is older than that must still be able to
// load a selector of its own.
TEST(ModuleThreads, AThreadOlderThanTheFirstTebCanCallIn) {
  // Room for a full LDT, 8192 descriptors of 8 bytes. Function 0 of modify_ldt copies the table
  // out and returns the number of bytes read.
  std::vector<unsigned char> ldt(8192 * 8, 0);
  const long bytes = ::syscall(SYS_modify_ldt, 0, ldt.data(), ldt.size());
  // Starts at byte 8, so entry 0 is not examined. A nonzero byte in a later entry means the LDT is
  // already in use and the thread below could not be older than it. If the call fails, bytes is
  // negative and the loop does not run.
  for (long at = 8; at < bytes; ++at) {
    if (ldt[static_cast<std::size_t>(at)] != 0) {
      GTEST_SKIP() << "this process has made a TEB already; the case needs a process of its own, as ctest gives it";
    }
  }
  std::unique_ptr<Module> module;
  std::mutex lock;
  std::condition_variable changed;
  bool loaded = false;
  std::uint32_t workerTeb = 0;
  std::thread older([&] {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate covers both orders: if the load finishes before this thread waits, it sees
    // loaded and goes straight on, so the notification cannot be missed.
    changed.wait(hold, [&] { return loaded; });
    module->EnterThread();
    workerTeb = ExportOf<WordFn>(*module, "ProbeTebSelf")();
  });
  {
    // Loading under the lock makes the module pointer visible to the older thread along with the
    // flag.
    std::lock_guard<std::mutex> hold(lock);
    module = MustLoad(kProbe);
    loaded = true;
  }
  changed.notify_all();
  older.join();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(workerTeb, 0u);
}

TEST(ModuleThreads, EachThreadHasItsOwnTebAndNativeTls) {
  std::unique_ptr<Module> module = MustLoad(kProbe);
  ASSERT_NE(module, nullptr);
  module->EnterThread();
  // The pointers are looked up once and used by both threads: the code address is shared, and only
  // the data it reaches through the TEB differs.
  const auto tebSelf = ExportOf<WordFn>(*module, "ProbeTebSelf");
  const auto tlsValue = ExportOf<IntFn>(*module, "ProbeTlsValue");
  const auto setTlsValue = ExportOf<SetIntFn>(*module, "ProbeSetTlsValue");

  const std::uint32_t mainTeb = tebSelf();
  ASSERT_NE(ExistingThreadEnv(), nullptr);
  // The address the DLL sees as its TEB must be the very block the host keeps for this thread.
  EXPECT_EQ(mainTeb, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ExistingThreadEnv()->teb)));
  EXPECT_EQ(tlsValue(), 1234) << "a thread's block starts as the DLL's template";
  // Set before the worker starts, so the worker reading 1234 and not 7 shows that its block is
  // filled from the template, not copied from this thread's current block.
  setTlsValue(7);

  std::uint32_t workerTeb = 0;
  int workerStart = 0;
  int workerAfter = 0;
  std::thread worker([&] {
    module->EnterThread();
    workerTeb = tebSelf();
    workerStart = tlsValue();
    setTlsValue(99);
    workerAfter = tlsValue();
  });
  worker.join();
  EXPECT_NE(workerTeb, 0u);
  EXPECT_NE(workerTeb, mainTeb);
  EXPECT_EQ(workerStart, 1234);
  EXPECT_EQ(workerAfter, 99);
  EXPECT_EQ(tlsValue(), 7) << "another thread's write must not reach this thread's block";
}

TEST(ModuleThreads, TheLastErrorLivesInTheTeb) {
  std::unique_ptr<Module> module = MustLoad(kProbe);
  ASSERT_NE(module, nullptr);
  module->EnterThread();
  EXPECT_EQ(ExportOf<RoundTripFn>(*module, "ProbeLastErrorRoundTrip")(0xC0DE), 0xC0DEu);
  // Reads the field straight from the TEB's memory, so a last error kept somewhere else would fail
  // here even though the round trip succeeded.
  EXPECT_EQ(LoadAt<std::uint32_t>(ExistingThreadEnv()->teb, kTebLastError), 0xC0DEu);
}

// --- Relocation and unloading ---------------------------------------------------------------

using GreetingFn = const char* (*)();

// Checks the pointer as well as the text: for a moved image, an address still based on the
// preferred base would fall outside the range. The 0x10000 bound assumes that the greeting lies
// within the first 64 KiB of the image.
void ExpectGreetingInside(const Module& module) {
  const char* greeting = ExportOf<GreetingFn>(module, "ProbeGreeting")();
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(greeting));
  EXPECT_GE(address, module.Base());
  EXPECT_LT(address, module.Base() + 0x10000);
  EXPECT_STREQ(greeting, "relocated");
}

TEST(ModuleRelocation, AnImageWhoseBaseIsTakenIsRelocatedAndStillRight) {
  // Take the probe's base first, the way another DLL would.
  void* hint = reinterpret_cast<void*>(static_cast<std::uintptr_t>(kProbeBase));
  // Without MAP_FIXED the address is only a hint, so the kernel may place the mapping elsewhere
  // instead of replacing what is there; the next check catches that. PROT_NONE is enough, since
  // the range only has to be occupied.
  void* taken = ::mmap(hint, 0x10000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_EQ(taken, hint) << "the probe's base is in use before the test";
  {
    // The inner scope unloads the module before the reservation is released.
    std::unique_ptr<Module> module = MustLoad(kProbe);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(module->Relocated());
    EXPECT_EQ(module->PreferredBase(), kProbeBase);
    module->EnterThread();
    ExpectGreetingInside(*module);
  }
  ::munmap(taken, 0x10000);
}

TEST(ModuleRelocation, UnloadingGivesTheBaseBack) {
  std::uint32_t first = 0;
  {
    std::unique_ptr<Module> module = MustLoad(kProbe);
    ASSERT_NE(module, nullptr);
    EXPECT_FALSE(module->Relocated());
    first = module->Base();
    module->EnterThread();
    ExpectGreetingInside(*module);
    // Loaded while the first copy still holds the base. Both copies then go at the end of the
    // scope, the second one first.
    std::unique_ptr<Module> second = MustLoad(kProbe);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->Relocated()) << "two copies cannot share a base";
    second->EnterThread();
    ExpectGreetingInside(*second);
  }
  std::unique_ptr<Module> again = MustLoad(kProbe);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Base(), first);
}

TEST(ModuleExports, UnknownNamesHaveNoAddress) {
  std::unique_ptr<Module> module = MustLoad(kProbe);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module->Export("ProbeGreeting"), nullptr);
  // Lookup is exact: a different case, a decorated stdcall name and an empty name all miss.
  for (const char* name : {"OrvanePackex", "probegreeting", "ProbeGreeting@0", ""}) {
    EXPECT_EQ(module->Export(name), nullptr) << name;
  }
}

// A DLL the loader has loaded is a loaded module: GetModuleHandleA names it by its file
// name, in any case, with or without ".dll", as Windows does.
TEST(ModuleExports, GetModuleHandleAFindsALoadedDllByItsFileName) {
  using ModuleFn = void*(ORVANE_WINAPI*)(const char*);
  using ErrorFn = std::uint32_t(ORVANE_WINAPI*)();
  // Calls the stub directly, with no DLL in between. The cast has to keep ORVANE_WINAPI, because
  // the calling convention settles who removes the arguments from the stack.
  const auto getModule = reinterpret_cast<ModuleFn>(FindStub(*FindStubLibrary("KERNEL32.dll"), "GetModuleHandleA")->address);
  const auto getError = reinterpret_cast<ErrorFn>(FindStub(*FindStubLibrary("KERNEL32.dll"), "GetLastError")->address);
  std::uint32_t base = 0;
  {
    std::unique_ptr<Module> module = MustLoad(kProbe);
    ASSERT_NE(module, nullptr);
    std::unique_ptr<Module> second = MustLoad(kProbe);
    ASSERT_NE(second, nullptr);
    // Both copies have the same file name, and the lookup has to settle on the one loaded first.
    base = module->Base();
    for (const char* name : {"probe.dll", "PROBE.DLL", "Probe"}) {
      EXPECT_EQ(Word(getModule(name)), base) << name << ": the first copy loaded";
    }
    // Near misses on either side of the real name: a longer name, a cut extension, a doubled
    // extension and a missing first letter. They rule out prefix or suffix matching.
    for (const char* name : {"probe_refuse.dll", "probe.dl", "probe.dll.dll", "robe.dll"}) {
      EXPECT_EQ(getModule(name), nullptr) << name;
      EXPECT_EQ(getError(), 126u) << name << ": ERROR_MOD_NOT_FOUND";
    }
  }
  EXPECT_EQ(getModule("probe.dll"), nullptr) << "unloaded";
}

// --- Stopping loudly ------------------------------------------------------------------------

TEST(ModuleDeathTest, CallingABoundButUnprovidedImportStopsNamingIt) {
  // The fast style forks and runs the statement in the child, so the module is loaded there and
  // the stop ends only that process. The parent matches the message, as a regular expression,
  // against the child's stderr.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        std::unique_ptr<Module> module = MustLoad(kProbe);
        module->EnterThread();
        reinterpret_cast<void (*)()>(module->Export("ProbeCallUnprovided"))();
      },
      "the DLL called KERNEL32.dll!Sleep, which the loader binds but does not provide");
}

}  // namespace
}  // namespace orvane::pe
