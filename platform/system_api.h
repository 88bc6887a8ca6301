#pragma once
// The two operating-system calls the command needs. Windows builds use the real ones;
// Linux builds get stand-ins with the same contracts (platform/linux), so the shared code
// above this header is the same source on every build.
#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace orvane {
using WideUnit = WCHAR;  // 16 bits on Windows
}

#else

namespace orvane {

using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WideUnit = char16_t;

constexpr UINT CP_UTF8 = 65001;
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG ERROR_NO_DATA = 232;
constexpr ULONG AF_UNSPEC_FAMILY = 0;
constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x10;
constexpr ULONG MAX_ADAPTER_ADDRESS_LENGTH = 8;

// The fields of the system's adapter record that the command reads, with their names.
struct IP_ADAPTER_ADDRESSES {
  IP_ADAPTER_ADDRESSES* Next;
  const char16_t* Description;
  const char16_t* FriendlyName;
  unsigned char PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG IfType;
};

// Fills `buffer` (of *size bytes) with a chain of records for the machine's interfaces,
// in ascending interface index. 0 on success; ERROR_BUFFER_OVERFLOW with the needed size
// in *size when they do not fit; ERROR_NO_DATA when there is no interface.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* buffer, ULONG* size);

// UTF-8 to UTF-16 with the system's contract for CP_UTF8 and flags 0: with capacity 0,
// the unit count of the source; otherwise the units written, 0 on any failure (a
// capacity too small included). Invalid sequences become U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceBytes,
                        char16_t* destination, int capacity);

}  // namespace orvane

#endif

#if defined(_WIN32)
#define ORVANE_SYSTEM_CALL WINAPI
#else
#define ORVANE_SYSTEM_CALL
#endif

namespace orvane {
// The query's signature, so that tests can put a fake in its place.
using AdapterQueryFn = ULONG(ORVANE_SYSTEM_CALL*)(ULONG family, ULONG flags, void* reserved,
                                                  IP_ADAPTER_ADDRESSES* buffer, ULONG* size);
}  // namespace orvane
