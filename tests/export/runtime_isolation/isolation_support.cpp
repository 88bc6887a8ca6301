/*
 * Wraps the C heap functions a loaded DLL imports, plays the host that DLL calls back into, and
 * drives its command while chosen allocations fail. LoadDll comes first, then DllHeap::Watch and
 * Initialise, and after that SweepAllocations may run. Each sweep step prepares a frame, arms one
 * failure, runs the command, compares the frame with what it was before or with a plain run, and
 * releases it. The host side keeps its handles, texts and problems in globals under one lock, the
 * heap side keeps its blocks and counters apart from them. Findings go through Fail, whose flag
 * decides the exit status in Verdict.
 */
#include "tests/export/runtime_isolation/isolation_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "host/load/process_handles.h"
#include "plugin/hostapi/byte_io.h"

namespace orvane::isolation {
namespace {

// --- DllHeap ---------------------------------------------------------------------------------

using MallocFn = void*(__cdecl*)(std::size_t);
using CallocFn = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFn = void*(__cdecl*)(void*, std::size_t);
using FreeFn = void(__cdecl*)(void*);

MallocFn g_realMalloc = nullptr;
CallocFn g_realCalloc = nullptr;
ReallocFn g_realRealloc = nullptr;
FreeFn g_realFree = nullptr;

std::mutex g_heapLock;
std::unordered_set<void*> g_blocks;  // the program's own heap, not the DLL's watched imports
// Counts allocation attempts, including the one made to fail. g_failAt holds a position in this
// same running count, and 0 there means disarmed, which works because the first attempt is number
// 1.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<bool> g_failed{false};

// The exchange succeeds only when g_failAt equals this attempt's number, and it disarms in the
// same step, so one arming fails one allocation even if several threads allocate at once. With 10
// attempts made, FailNth(3) arms 13: attempts 11 and 12 pass, 13 fails, 14 passes.
bool FailThisOne() {
  const std::uint64_t number = ++g_allocations;
  std::uint64_t armed = number;
  if (g_failAt.compare_exchange_strong(armed, 0)) {
    g_failed = true;
    return true;
  }
  return false;
}

void Track(void* block) {
  std::lock_guard<std::mutex> lock(g_heapLock);
  g_blocks.insert(block);
}

// False for a block that was never tracked, such as one the DLL allocated before Watch patched its
// imports.
bool Untrack(void* block) {
  std::lock_guard<std::mutex> lock(g_heapLock);
  return g_blocks.erase(block) != 0;
}

void* __cdecl WatchedMalloc(std::size_t bytes) {
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = g_realMalloc(bytes);
  if (block != nullptr) Track(block);
  return block;
}

void* __cdecl WatchedCalloc(std::size_t count, std::size_t bytes) {
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = g_realCalloc(count, bytes);
  if (block != nullptr) Track(block);
  return block;
}

void __cdecl WatchedFree(void* block) {
  if (block == nullptr) return;
  // Untracked before the real free: afterwards another thread could be given the same address and
  // track it, and a late erase would drop that thread's live block.
  Untrack(block);
  g_realFree(block);
}

void* __cdecl WatchedRealloc(void* block, std::size_t bytes) {
  // Realloc of null is an allocation, and WatchedMalloc does its counting and tracking. Counting
  // it here as well would shift every later position by one.
  if (block == nullptr) return WatchedMalloc(bytes);
  // Size 0 frees the block and returns null, as msvcrt's realloc does. It is not an allocation, so
  // it takes no position in the count.
  if (bytes == 0) {
    WatchedFree(block);
    return nullptr;
  }
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;  // the old block stays the caller's
  }
  // Taken out of the set before the call for the same reason as in WatchedFree, and put back if
  // the call fails, since the old block then stays allocated. A block from before Watch stays
  // untracked after the move, so it cannot show up as a new one.
  const bool tracked = Untrack(block);
  void* moved = g_realRealloc(block, bytes);
  if (moved == nullptr) {
    if (tracked) Track(block);
    return nullptr;
  }
  if (tracked) Track(moved);
  return moved;
}

// --- The strict host ---------------------------------------------------------------------------

constexpr std::uint32_t kTextMark = 0x31545854;  // "TXT1"
constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kPoison = 0xDD;
constexpr std::uint16_t kVersion = 0x1630;

struct Handle {
  std::uint32_t* word;  // the handle itself: its word holds the data's address
  std::uint32_t bytes;
  int locks;
};

// Guards the handles, texts, call count and problems below. The helpers up to HandleOperation take
// no lock themselves; Serve, Prepare, Read and Release hold it around them.
std::recursive_mutex g_hostLock;
std::map<std::uint32_t, Handle> g_handles;
std::map<std::uint32_t, std::u16string> g_texts;
// Starts at 1 because LiveText returns 0 for "not live".
std::uint32_t g_nextText = 1;
std::size_t g_calls = 0;
std::vector<std::string> g_problems;

void Problem(const std::string& what) { g_problems.push_back(what); }

std::uint32_t Address(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
template <typename T = unsigned char>
T* Pointer(std::uint32_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// Reads the address through the handle's word each time, so it follows a block that a resize has
// moved.
unsigned char* Data(const Handle& h) { return Pointer(*h.word); }

// A size of 0 still gets a one-byte block, so the handle has a real address, while the recorded
// size stays 0. The fill makes bytes the plug-in never wrote recognisable: they do not carry the
// text mark, so such an element does not read as a live text.
std::uint32_t NewHandle(std::uint32_t bytes) {
  auto* word = new std::uint32_t;
  auto* data = new unsigned char[bytes == 0 ? 1 : bytes];
  std::memset(data, kFreshFill, bytes == 0 ? 1 : bytes);
  *word = Address(data);
  g_handles[Address(word)] = Handle{word, bytes, 0};
  return Address(word);
}

// Records a problem and returns null for an unknown handle. The pointer leads into the map and
// holds until that handle is erased.
Handle* FindHandle(std::uint32_t handle, const char* operation) {
  const auto found = g_handles.find(handle);
  if (found == g_handles.end()) {
    Problem(std::string(operation) + " of a handle that is not live");
    return nullptr;
  }
  return &found->second;
}

void FreeHandle(std::uint32_t handle) {
  Handle* h = FindHandle(handle, "dispose");
  if (h == nullptr) return;
  // Recorded, but the dispose goes ahead. This is also how a lock the command left behind comes to
  // light, when Release frees the frame's handles.
  if (h->locks != 0) Problem("dispose of a locked handle");
  std::memset(Data(*h), kPoison, h->bytes == 0 ? 1 : h->bytes);
  // The data goes before the word, since Data finds it through the word, and the map entry goes
  // last because h points into it.
  delete[] Data(*h);
  delete h->word;
  g_handles.erase(handle);
}

// A text value is the mark in bytes 0 to 3 and an id in bytes 4 to 7, with the rest zero; the
// characters stay in g_texts. Copies of the value share the id, so disposing of one ends them all.
HostText NewText(const char16_t* text) {
  HostText value{};
  if (text == nullptr) {
    Problem("a new text from address 0");
    return value;
  }
  const std::uint32_t id = g_nextText++;
  g_texts[id] = std::u16string(text);
  StoreAt(value.bytes, 0, kTextMark);
  StoreAt(value.bytes, 4, id);
  return value;
}

bool IsZero(const HostText& text) {
  for (unsigned char b : text.bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The text's id when it is a live text; 0 otherwise.
std::uint32_t LiveText(const HostText& text) {
  // The mark is checked before the id is looked up, so zeroed, freshly filled or poisoned bytes
  // are turned away even if their id field happened to match a text.
  if (LoadAt<std::uint32_t>(text.bytes, 0) != kTextMark) return 0;
  const std::uint32_t id = LoadAt<std::uint32_t>(text.bytes, 4);
  return g_texts.count(id) != 0 ? id : 0;
}

void DisposeText(const HostText& text) {
  if (IsZero(text)) return;  // the plug-in may hand back the zero text of a fresh element
  const std::uint32_t id = LiveText(text);
  if (id == 0) {
    Problem("dispose of a text that is not live");
    return;
  }
  g_texts.erase(id);
}

void HandleOperation(HostCallBlock& b) {
  const std::uint32_t op = LoadU32(b.param1);
  const std::uint32_t handle = LoadU32(b.pointer);
  switch (op) {
    case kHandleNew:
      StoreU32(b.pointer, NewHandle(LoadU32(b.param2)));
      return;
    case kHandleDispose:
      FreeHandle(handle);
      return;
    case kHandleResize: {
      Handle* h = FindHandle(handle, "resize");
      if (h == nullptr) return;
      if (h->locks != 0) Problem("resize of a locked handle");
      // Always moves, and the old home is poisoned: an address kept across the call shows.
      const std::uint32_t bytes = LoadU32(b.param2);
      auto* moved = new unsigned char[bytes == 0 ? 1 : bytes];
      std::memset(moved, kFreshFill, bytes == 0 ? 1 : bytes);
      // Copies the smaller of the two sizes. Growing from 16 to 48 bytes keeps the first 16 and
      // leaves 32 bytes of fresh fill; shrinking drops the tail. The word is then rewritten in
      // place, so the handle's own value does not change.
      std::memcpy(moved, Data(*h), bytes < h->bytes ? bytes : h->bytes);
      std::memset(Data(*h), kPoison, h->bytes == 0 ? 1 : h->bytes);
      delete[] Data(*h);
      *h->word = Address(moved);
      h->bytes = bytes;
      return;
    }
    case kHandleLock: {
      Handle* h = FindHandle(handle, "lock");
      // The plug-in gets the data's address, or 0 for a handle that is not live. Locks are
      // counted, so each one needs its own unlock before a resize or dispose.
      StoreU32(b.param3, h == nullptr ? 0 : *h->word);
      if (h != nullptr) ++h->locks;
      return;
    }
    case kHandleUnlock: {
      Handle* h = FindHandle(handle, "unlock");
      if (h == nullptr) return;
      if (h->locks == 0) {
        Problem("unlock of a handle that is not locked");
      } else {
        --h->locks;
      }
      return;
    }
    default:
      Problem("handle operation " + std::to_string(op));
  }
}

void __stdcall Serve(std::int32_t code, HostCallBlock* block) {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  ++g_calls;
  HostCallBlock& b = *block;
  StoreAt<std::uint16_t>(b.error, 0, 0);
  switch (code) {
    case kHostHandleOp:
      HandleOperation(b);
      return;
    case kHostNewText:
      b.textValue = NewText(Pointer<const char16_t>(LoadU32(b.pointer)));
      return;
    case kHostSetTextResult:
      // A zero text is reported here although DisposeText accepts it: the result slot must hold a
      // live text when the command replaces it.
      if (LiveText(b.textValue) == 0) Problem("the result given back is not a live text");
      DisposeText(b.textValue);
      b.textValue = NewText(Pointer<const char16_t>(LoadU32(b.pointer)));
      return;
    case kHostDisposeText:
      DisposeText(b.textValue);
      return;
    case kHostClearVariable: {
      const auto* variable = Pointer<const HostVariable>(LoadU32(b.variablePtr));
      if (variable == nullptr) Problem("clear of address 0");
      return;
    }
    case kHostVersion:
      StoreU32(b.param2, kVersion);
      return;
    default:
      Problem("host call " + std::to_string(code));
  }
}

bool g_failedAny = false;
const char* g_program = "runtime-isolation";

}  // namespace

bool DllHeap::Watch(HMODULE module) {
  HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
  if (msvcrt == nullptr) return false;
  // The real functions are looked up before any import is patched, because a watched version may
  // be called as soon as its patch is in place and would otherwise jump through null.
  g_realMalloc = reinterpret_cast<MallocFn>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "malloc")));
  g_realCalloc = reinterpret_cast<CallocFn>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "calloc")));
  g_realRealloc = reinterpret_cast<ReallocFn>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "realloc")));
  g_realFree = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(msvcrt, "free")));
  int patched = 0;
  patched += ReplaceImport(module, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&WatchedMalloc)) != nullptr;
  patched += ReplaceImport(module, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&WatchedCalloc)) != nullptr;
  patched += ReplaceImport(module, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&WatchedRealloc)) != nullptr;
  patched += ReplaceImport(module, "msvcrt.dll", "free", reinterpret_cast<void*>(&WatchedFree)) != nullptr;
  return patched > 0;
}

std::size_t DllHeap::LiveBlocks() {
  std::lock_guard<std::mutex> lock(g_heapLock);
  return g_blocks.size();
}

std::uint64_t DllHeap::Allocations() { return g_allocations.load(); }

void DllHeap::FailNth(std::uint64_t n) {
  // Cleared before arming, so a failure that fires at once is not wiped out. Disarming clears it
  // too, so FailureHappened has to be read before FailNth(0).
  g_failed = false;
  g_failAt = n == 0 ? 0 : g_allocations.load() + n;
}

bool DllHeap::FailureHappened() { return g_failed.load(); }

namespace host {

HostCallbackFn Callback() { return &Serve; }

// The frame must stay where it is until the command has run: addresses and resultSlot point into
// it. Earlier contents are overwritten without being released, so a used frame needs Release
// first.
void Prepare(Frame& frame) {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  for (std::size_t n = 0; n < 4; ++n) {
    HostVariable& v = frame.params[n];
    std::memset(&v, 0, sizeof v);
    v.kind = static_cast<std::uint8_t>(ValueKind::TextArray);
    const std::uint32_t handle = NewHandle(16);
    const HostText empty = NewText(u"");
    std::memcpy(Pointer(*Pointer<std::uint32_t>(handle)), &empty, sizeof empty);
    // The array size is the highest index, not a count: 0 means one element, which fits the
    // 16-byte block allocated above.
    SetArraySize(&v, 0);
    SetArrayHandle(&v, handle);
    frame.addresses[n] = Address(&v);
  }
  frame.result = NewText(u"");
  frame.resultSlot = Address(&frame.result);
}

Listing Read(const Frame& frame) {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  Listing listing;
  for (std::size_t n = 0; n < 4; ++n) {
    const HostVariable& v = frame.params[n];
    // With size 2 the array has elements 0 to 2 and needs a block of 48 bytes. An array that fails
    // the test is left empty and makes the listing unsound, while the others are still read.
    const std::int32_t size = GetArraySize(&v);
    const auto found = g_handles.find(GetArrayHandle(&v));
    if (v.kind != static_cast<std::uint8_t>(ValueKind::TextArray) || v.flag != 0 || size < 0 ||
        found == g_handles.end() || found->second.bytes < 16u * (static_cast<std::uint32_t>(size) + 1)) {
      listing.sound = false;
      continue;
    }
    for (std::int32_t i = 0; i <= size; ++i) {
      HostText element;
      std::memcpy(&element, Data(found->second) + 16 * i, sizeof element);
      const std::uint32_t id = LiveText(element);
      if (id == 0) {
        listing.sound = false;
        break;
      }
      listing.arrays[n].push_back(g_texts[id]);
    }
  }
  const std::uint32_t result = LiveText(frame.result);
  if (result == 0) {
    listing.sound = false;
  } else {
    listing.result = g_texts[result];
  }
  return listing;
}

// Works on whatever the command left: an array whose handle is gone is skipped, the walk stops at
// the end of the block, and elements that are not live texts are passed over without a problem.
// Texts or handles no longer reachable from the frame stay in the maps, where the sweep's live
// counts find them.
void Release(Frame& frame) {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  for (HostVariable& v : frame.params) {
    const auto found = g_handles.find(GetArrayHandle(&v));
    if (found == g_handles.end()) continue;
    const std::int32_t size = GetArraySize(&v);
    for (std::int32_t i = 0; i <= size && 16u * (static_cast<std::uint32_t>(i) + 1) <= found->second.bytes; ++i) {
      HostText element;
      std::memcpy(&element, Data(found->second) + 16 * i, sizeof element);
      if (LiveText(element) != 0) DisposeText(element);
    }
    FreeHandle(GetArrayHandle(&v));
  }
  if (LiveText(frame.result) != 0) DisposeText(frame.result);
}

std::size_t LiveHandles() {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  return g_handles.size();
}

std::size_t LiveTexts() {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  return g_texts.size();
}

std::size_t Calls() {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  return g_calls;
}

std::vector<std::string> TakeProblems() {
  std::lock_guard<std::recursive_mutex> lock(g_hostLock);
  std::vector<std::string> problems;
  problems.swap(g_problems);
  return problems;
}

}  // namespace host

LoadedDll LoadDll(const std::string& path) {
  LoadedDll dll;
  dll.module = LoadLibraryA(path.c_str());
  if (dll.module == nullptr) {
    const DWORD error = GetLastError();
    // A failure, not a note: a program whose DLL never loaded has tested nothing.
    Fail("cannot load " + path + " (error " + std::to_string(error) + ")");
    return dll;
  }
  dll.entry = reinterpret_cast<PackexFn>(reinterpret_cast<void*>(GetProcAddress(dll.module, "OrvanePackex")));
  if (dll.entry == nullptr) {
    Fail(path + " has no OrvanePackex");
    FreeLibrary(dll.module);
    // A null module covers both kinds of failure, so callers need to test only that.
    dll.module = nullptr;
  }
  return dll;
}

bool Initialise(const LoadedDll& dll) {
  unsigned char record[64];
  // The fill makes sure that 0x1400 at offset 16 was written by the DLL and was not there already.
  // The callback's address goes in at offset 20.
  std::memset(record, 0x5A, sizeof record);
  StoreAt(record, 20, Address(reinterpret_cast<void*>(host::Callback())));
  dll.entry(-1, Address(record), 0, 0);
  return LoadAt<std::uint32_t>(record, 16) == 0x1400;
}

// The parameters are passed as a table of four addresses, and the result through one more step:
// the argument points at resultSlot, which holds the address of the result text.
void RunCommand(const LoadedDll& dll, host::Frame& frame) {
  dll.entry(1, Address(frame.addresses.data()), 0, Address(&frame.resultSlot));
}

// Compares raw bytes, so a changed handle or text id counts as a change even when the texts read
// the same.
bool FrameBytes::operator==(const FrameBytes& o) const {
  return std::memcmp(params.data(), o.params.data(), sizeof params) == 0 &&
         std::memcmp(&result, &o.result, sizeof result) == 0;
}

FrameBytes CopyBytes(const host::Frame& frame) {
  FrameBytes bytes;
  std::memcpy(bytes.params.data(), frame.params.data(), sizeof bytes.params);
  bytes.result = frame.result;
  return bytes;
}

namespace {

struct ThreadCall {
  void (*body)(void*);
  void* context;
};

DWORD WINAPI ThreadMain(void* p) {
  auto* call = static_cast<ThreadCall*>(p);
  call->body(call->context);
  return 0;
}

// Runs `body` on a thread of its own and waits for it to end.
void OnNewThread(void (*body)(void*), void* context) {
  ThreadCall call{body, context};
  HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, &call, 0, nullptr);
  // The wait is needed: call lives on this stack frame, and the new thread reads it.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

struct SweepRun {
  const LoadedDll* dll;
  host::Frame* frame;
  std::uint64_t failing;
  bool fired;
};

void RunFailing(void* context) {
  auto* run = static_cast<SweepRun*>(context);
  DllHeap::FailNth(run->failing);
  RunCommand(*run->dll, *run->frame);
  run->fired = DllHeap::FailureHappened();
  DllHeap::FailNth(0);
}

}  // namespace

std::uint64_t SweepAllocations(const LoadedDll& dll, bool threadPerRun) {
  host::Frame frame;
  host::Prepare(frame);
  // Position 0 arms nothing, so this run gives the outputs a complete command produces.
  SweepRun plain{&dll, &frame, 0, false};
  if (threadPerRun) {
    OnNewThread(&RunFailing, &plain);
  } else {
    RunFailing(&plain);
  }
  const host::Listing baseline = host::Read(frame);
  host::Release(frame);
  // Fewer than two texts in the first array would also let a baseline pass that equals the empty
  // listing below, and the check on each run could not tell the two apart.
  if (!baseline.sound || baseline.arrays[0].size() < 2) {
    Fail("the plain command did not list the adapters");
    return 0;
  }
  host::Listing none;
  for (auto& array : none.arrays) array = {u""};
  std::uint64_t k = 1;
  for (;; ++k) {
    const std::string at = "allocation " + std::to_string(k) + " failing";
    host::Prepare(frame);
    const FrameBytes before = CopyBytes(frame);
    // Taken anew for each run, so blocks kept from the plain run or an earlier step are not
    // reported again.
    const std::size_t blocksBefore = DllHeap::LiveBlocks();
    SweepRun run{&dll, &frame, k, false};
    if (threadPerRun) {
      OnNewThread(&RunFailing, &run);
    } else {
      RunFailing(&run);
    }
    // Byte-identical outputs are accepted as they are. Once anything changed, the frame must read
    // as the full baseline or as four arrays of one empty text with an empty result.
    if (!(CopyBytes(frame) == before)) {
      const host::Listing listing = host::Read(frame);
      if (!listing.sound) Fail(at + ": the outputs are no sound text arrays and result");
      if (!(listing == baseline) && !(listing == none)) Fail(at + ": the outputs are neither the adapters nor empty");
    }
    host::Release(frame);
    // Collected after Release, which can itself record a problem, such as a handle still locked.
    for (const std::string& problem : host::TakeProblems()) Fail(at + ": the host found: " + problem);
    if (host::LiveHandles() != 0 || host::LiveTexts() != 0) Fail(at + ": host values left behind");
    if (DllHeap::LiveBlocks() != blocksBefore) {
      Fail(at + ": " + std::to_string(DllHeap::LiveBlocks() - blocksBefore) + " of the DLL's heap blocks left behind");
    }
    // Tested after the checks, so the run in which nothing failed is checked as well. If the
    // command makes 12 allocations, runs 1 to 12 fire, run 13 does not, and the result is 12.
    if (!run.fired) break;
    if (k > 100000) {
      Fail("the sweep does not end");
      break;
    }
  }
  return k - 1;
}

// The qualified name is needed: a bare FreeTlsIndexes would find this function and call itself.
std::size_t FreeTlsIndexes() { return orvane::sim::FreeTlsIndexes(); }

DWORD ProcessHandles() { return static_cast<DWORD>(orvane::sim::ProcessHandleCount()); }

void Begin(const char* program) { g_program = program; }

void Fail(const std::string& line) {
  g_failedAny = true;
  std::printf("%s: FAILED: %s\n", g_program, line.c_str());
  std::fflush(stdout);
}

void Note(const std::string& line) {
  std::printf("%s: %s\n", g_program, line.c_str());
  std::fflush(stdout);
}

int Verdict(const char* what) {
  std::printf("%s: %s: %s\n", g_program, what, g_failedAny ? "FAILED" : "passed");
  std::fflush(stdout);
  return g_failedAny ? 1 : 0;
}

std::string DllPath(int argc, char** argv) {
  if (argc > 1) return argv[1];
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, length);
  const std::size_t slash = path.find_last_of("\\/");
  // The slash is kept with the directory, so C:\t\a.exe gives C:\t\orvane_adapters.dll. Without
  // any slash the bare file name is returned.
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "orvane_adapters.dll";
}

}  // namespace orvane::isolation
