#pragma once
// Windows only. The simulated host and the tool handle paths and messages as UTF-8 and meet
// the system through its wide calls: through the ANSI calls every character outside the
// ANSI code page would turn into '?', and a folder so named would not be found.
#if defined(_WIN32)
#include <windows.h>

#include <cstddef>
#include <string>

namespace orvane::sim {

// `utf8` as UTF-16 for a wide system call.
inline std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

// The `count` UTF-16 units at `wide`, as UTF-8.
inline std::string Utf8(const wchar_t* wide, std::size_t count) {
  if (count == 0) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(count), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace orvane::sim
#endif
