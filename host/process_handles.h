#pragma once
// Windows only. The handles this process holds, counted from the system's table of every
// process's handles (SystemHandleInformation), which Wine answers while its
// GetProcessHandleCount always says 0. Header-only, so that the runtime-isolation programs,
// which link nothing of the simulated host, count them the same way as the tool's checks.
#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#include <vector>

namespace orvane::sim {

// One entry of the table, as a 32-bit process gets it (SYSTEM_HANDLE_TABLE_ENTRY_INFO).
struct SystemHandleEntry {
  ULONG ownerProcessId;
  BYTE objectType;
  BYTE flags;
  USHORT handleValue;
  void* object;
  ULONG grantedAccess;
};
static_assert(sizeof(SystemHandleEntry) == 16, "the 32-bit SYSTEM_HANDLE_TABLE_ENTRY_INFO");

// The handles of this process in the system's table; -1 when the table cannot be read.
inline long HandlesInSystemTable() {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto query = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<Query>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG length = 0;
    const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
    if (status == kInfoLengthMismatch && buffer.size() < (1u << 28)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    break;
  }
  ULONG entries = 0;
  std::memcpy(&entries, buffer.data(), sizeof entries);
  const DWORD self = GetCurrentProcessId();
  long mine = 0;
  for (ULONG i = 0; i < entries && sizeof(ULONG) + (i + 1) * sizeof(SystemHandleEntry) <= buffer.size(); ++i) {
    SystemHandleEntry entry;
    std::memcpy(&entry, buffer.data() + sizeof(ULONG) + i * sizeof entry, sizeof entry);
    mine += entry.ownerProcessId == self;
  }
  return mine;
}

}  // namespace orvane::sim
#endif
