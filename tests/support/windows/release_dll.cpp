/*
 * Builds the DLL's path in wide characters from the running program's folder, tests it on disk and
 * converts it to UTF-8 only on return.
 */
#include "tests/support/windows/release_dll.h"

#include <windows.h>

#include <string>
#include <vector>

#if !defined(ORVANE_RELEASE_DLL_FROM_PROGRAM)
#error "ORVANE_RELEASE_DLL_FROM_PROGRAM must name the release DLL relative to the test programs' folder"
#endif

namespace orvane::test {
namespace {

std::string Utf8(const std::wstring& wide) {
  // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
  if (wide.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// The program's own folder, with its trailing backslash.
std::wstring ProgramFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    // A length equal to the buffer size means the path was cut off, so the buffer doubles, 260 to
    // 520 and so on, until it fits.
    if (length < path.size()) {
      std::wstring self(path.data(), length);
      return self.substr(0, self.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::vector<wchar_t> full(length);
  const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
  // The sizing call counts the terminating null and this one does not, so length or more means the
  // path no longer fitted.
  return written == 0 || written >= length ? path : std::wstring(full.data(), written);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::string ReleaseDllPath() {
  const std::wstring folder = ProgramFolder();
  std::wstring built = folder;
  // Widening char by char needs an ASCII macro value; "../bin/x.dll" becomes "..\bin\x.dll".
  for (const char* c = ORVANE_RELEASE_DLL_FROM_PROGRAM; *c != '\0'; ++c) built += *c == '/' ? L'\\' : wchar_t(*c);
  built = FullPath(built);
  if (IsFile(built)) return Utf8(built);
  // Returned without a check, so the caller may get a path where no file lies.
  return Utf8(folder + L"orvane_adapters.dll");
}

}  // namespace orvane::test
