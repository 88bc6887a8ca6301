#pragma once
// What the runtime-isolation programs share. Each is a 32-bit Windows program (run under
// Wine in the Wine tier) that loads the release DLL with LoadLibrary, as Orvane does, and
// drives its export with a small strict host of its own; each checks one way in which a
// C++ runtime inside the DLL would harm the host process. They print one line per finding
// and exit 0 when the DLL passed, 1 when it did not; a DLL that takes the process down
// ends it with the runtime's own exit status instead (3 for abort and terminate).
//
// Each program is its own source plus isolation_support.cpp, built with the 32-bit
// Windows toolchain, -static, and the source tree's root on the include path; the DLL is
// the first argument, or orvane_adapters.dll beside the program.
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "host/load/import_table.h"

namespace orvane::isolation {

using PackexFn = void(__stdcall*)(std::int32_t selector, std::uint32_t data, std::uint32_t unused,
                                  std::uint32_t result);

// --- The DLL's heap, watched --------------------------------------------------------------
// The DLL's imports of msvcrt's malloc, calloc, realloc and free are pointed at counting
// versions once it is loaded, so that its live blocks can be counted and any one of its
// allocations made to fail. Blocks it allocated while loading are not counted.
class DllHeap {
 public:
  // Points `module`'s heap imports here; false when it imports none of them.
  static bool Watch(HMODULE module);
  // Blocks allocated through the watched imports and not freed yet.
  static std::size_t LiveBlocks();
  // Allocations made through the watched imports so far.
  static std::uint64_t Allocations();
  // Makes the n-th allocation from now return null (1 = the next); 0 disarms.
  static void FailNth(std::uint64_t n);
  // True once the armed failure has happened.
  static bool FailureHappened();
};

using sim::ReplaceImport;

// --- A small strict host ------------------------------------------------------------------
// Serves the host calls the command makes: handle operations, texts, the text result and
// clearing a variable. Handles always move when resized, and the old block is poisoned;
// a text, handle or lock that is not live, or left behind, is a problem. One host per
// program; the calls of a command may come from any thread, one command at a time.
namespace host {

HostCallbackFn Callback();

// Four fresh text arrays (element 0 the empty text) and a result holding the empty text.
struct Frame {
  std::array<HostVariable, 4> params{};
  std::array<std::uint32_t, 4> addresses{};
  HostText result{};
  std::uint32_t resultSlot = 0;
};
void Prepare(Frame& frame);

// The four arrays' texts and the result's text; `sound` false when a parameter is no
// TextArray with a live block of live texts, or the result no live text.
struct Listing {
  bool sound = true;
  std::array<std::vector<std::u16string>, 4> arrays;
  std::u16string result;
  bool operator==(const Listing& o) const { return sound == o.sound && arrays == o.arrays && result == o.result; }
};
Listing Read(const Frame& frame);
// Releases what the frame holds, as the host does after a command.
void Release(Frame& frame);

std::size_t LiveHandles();
std::size_t LiveTexts();
std::size_t Calls();
// Problems seen so far, one line each; clears them.
std::vector<std::string> TakeProblems();

}  // namespace host

// --- Driving the DLL ---------------------------------------------------------------------
struct LoadedDll {
  HMODULE module = nullptr;
  PackexFn entry = nullptr;
};
// Loads the DLL and finds its export; null module on failure, with a line on stderr.
LoadedDll LoadDll(const std::string& path);
// The initialisation handshake with the strict host's callback; false if the version is wrong.
bool Initialise(const LoadedDll& dll);
// One command with the frame.
void RunCommand(const LoadedDll& dll, host::Frame& frame);

// Byte copies of the frame's parameters and result.
struct FrameBytes {
  std::array<HostVariable, 4> params;
  HostText result;
  bool operator==(const FrameBytes& o) const;
};
FrameBytes CopyBytes(const host::Frame& frame);

// The command with the k-th of the DLL's allocations failing, for k = 1, 2, ... until a
// run completes without the failure firing; each run on the calling thread, or on a thread
// of its own started for it. Each run must return, leave the parameters and the result
// untouched or complete, and leave nothing behind in the DLL's heap or in the host.
// Returns the number of allocation positions tried.
std::uint64_t SweepAllocations(const LoadedDll& dll, bool threadPerRun);

// --- Process resources ---------------------------------------------------------------------
// TLS indexes no one holds: taken one by one until none is left, then all given back.
std::size_t FreeTlsIndexes();
// Handles the process holds.
DWORD ProcessHandles();

// --- Reporting -------------------------------------------------------------------------------
// Names the program in every line it prints.
void Begin(const char* program);
// Prints "<program>: FAILED: <line>" and remembers the failure.
void Fail(const std::string& line);
// Prints "<program>: <line>".
void Note(const std::string& line);
// 0 when nothing failed, else 1; prints the verdict.
int Verdict(const char* what);

// The DLL to test: argv[1], or orvane_adapters.dll beside the program.
std::string DllPath(int argc, char** argv);

}  // namespace orvane::isolation
