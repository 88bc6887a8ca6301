#pragma once
// Windows only. The handles and the free TLS indexes of this process, counted with calls
// that touch nothing but this process. Header-only, so that the runtime-isolation programs,
// which link nothing of the simulated host, count them the same way as the tool's checks.
//
// Not from the system's table of every process's handles (SystemHandleInformation): under
// Wine 8 that walk takes the wineserver down when another Wine program starts meanwhile,
// and with it every program of the user's session.
#if defined(_WIN32)
#include <windows.h>

#include <cstdint>
#include <vector>

namespace orvane::sim {

// Probing handle values, for where GetProcessHandleCount says 0 (Wine, whose count is a
// stub). Wine hands out the lowest free slot of the process's table as the value
// 4 * (slot + 1), so the live values stand close together from 4 up; once this many values
// in a row are dead, none above them is live (a gap that wide needs that many handles open
// at once before, which none of the programs that count here comes near). Each probe is one
// wineserver request about this process's own table (GetHandleInformation), some 50 us under
// native Wine: a count of a few dozen handles takes about 60 ms.
constexpr std::uint32_t kHandleProbeGap = 1024;

// The handles that GetHandleInformation finds live, probing the values 4, 8, ... until
// kHandleProbeGap values in a row are dead.
inline long ProbedHandles() {
  long live = 0;
  DWORD flags = 0;
  for (std::uint32_t value = 4, dead = 0; dead < kHandleProbeGap; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), &flags)) {
      ++live;
      dead = 0;
    } else {
      ++dead;
    }
  }
  return live;
}

// The handles this process holds: GetProcessHandleCount (XP SP1 and later), or the probe
// where it says 0, which no real Windows process can hold while it runs.
inline long ProcessHandleCount() {
  using HandleCount = BOOL(WINAPI*)(HANDLE, DWORD*);
  const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  const auto get = kernel32 == nullptr ? nullptr
                                       : reinterpret_cast<HandleCount>(reinterpret_cast<void*>(
                                             GetProcAddress(kernel32, "GetProcessHandleCount")));
  DWORD count = 0;
  if (get != nullptr && get(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
  return ProbedHandles();
}

// The TLS indexes TlsAlloc can still give: all of them are taken, counted and given back.
// A module that loses an index at each load leaves one fewer each time. While it counts, no
// other thread of the process may need a new index.
inline std::size_t FreeTlsIndexes() {
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) taken.push_back(index);
  for (DWORD index : taken) TlsFree(index);
  return taken.size();
}

}  // namespace orvane::sim
#endif
