// kit_run: runs one program of the Windows test kit for run-tests.cmd, its output into a log,
// for at most a given time, and says by its exit code how the run ended. cmd.exe has nothing
// that does this on every Windows and under Wine: timeout.exe refuses a redirected input and
// Wine has none, Wine's %TIME% has no seconds, ping waits only where ICMP answers, and
// taskkill by image name would end same-named programs of another run; this holds the
// program's own process handle and ends that process alone.
//
//   kit_run SECONDS LOG PROGRAM [ARGUMENT]...
//
// PROGRAM is taken from the current folder only (never from PATH); its standard output and
// error go to LOG, made afresh, and its standard input is NUL. Exit code: the program's own,
// or one of the three below, each of which also ends LOG with a line saying what happened.
// Its own calls are KERNEL32's of Windows XP on; the runtime it is linked with, like the
// kit's programs, imports GetTickCount64, which holds it to Vista on, as the kit says.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit codes that no test program of the kit gives ("KITM", "KITS", "KITE").
constexpr DWORD kMissing = 0x4B49544D;
constexpr DWORD kStopped = 0x4B495453;
constexpr DWORD kNotStarted = 0x4B495445;
// What the ended process's exit code is set to; the kit reports kStopped instead.
constexpr UINT kTerminatedCode = 0xC000013A;
constexpr DWORD kLongestLimitSeconds = 86400;
constexpr DWORD kEndWaitMilliseconds = 10000;

// One argument quoted so that the program's C runtime reads it back unchanged.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// The seconds of a decimal argument, or 0 when it is no whole number from 1 to a day.
DWORD Seconds(const wchar_t* text) {
  DWORD seconds = 0;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c < L'0' || *c > L'9' || seconds > kLongestLimitSeconds) return 0;
    seconds = seconds * 10 + static_cast<DWORD>(*c - L'0');
  }
  return seconds <= kLongestLimitSeconds ? seconds : 0;
}

std::wstring FullPath(const wchar_t* path) {
  const DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::vector<wchar_t> full(length);
  const DWORD written = GetFullPathNameW(path, length, full.data(), nullptr);
  return written == 0 || written >= length ? std::wstring() : std::wstring(full.data(), written);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Appends one ASCII line to the log; the program has ended or never started, so nothing else
// writes it.
void Note(HANDLE log, const char* line) {
  DWORD written = 0;
  SetFilePointer(log, 0, nullptr, FILE_END);
  WriteFile(log, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
}

HANDLE Inheritable(const wchar_t* path, DWORD access, DWORD creation) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, creation, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const DWORD seconds = argc > 3 ? Seconds(argv[1]) : 0;
  if (seconds == 0) {
    std::fprintf(stderr, "usage: kit_run SECONDS LOG PROGRAM [ARGUMENT]... (SECONDS from 1 to %lu)\n",
                 static_cast<unsigned long>(kLongestLimitSeconds));
    return static_cast<int>(kNotStarted);
  }
  const HANDLE log = Inheritable(argv[2], GENERIC_WRITE, CREATE_ALWAYS);
  if (log == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kit_run: cannot write the log (error %lu)\n", GetLastError());
    return static_cast<int>(kNotStarted);
  }
  char line[200];
  const std::wstring program = FullPath(argv[3]);
  if (program.empty() || !IsFile(program)) {
    Note(log, "kit_run: the program is missing from the kit's folder\r\n");
    CloseHandle(log);
    return static_cast<int>(kMissing);
  }
  std::wstring command = Quoted(argv[3]);
  for (int i = 4; i < argc; ++i) command += L" " + Quoted(argv[i]);
  std::vector<wchar_t> writable(command.begin(), command.end());
  writable.push_back(L'\0');

  const HANDLE nothing = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW start = {};
  start.cb = sizeof(start);
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = nothing;
  start.hStdOutput = log;
  start.hStdError = log;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process)) {
    std::snprintf(line, sizeof(line), "kit_run: the program could not be started (error %lu)\r\n", GetLastError());
    Note(log, line);
    CloseHandle(log);
    if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
    return static_cast<int>(kNotStarted);
  }
  CloseHandle(process.hThread);
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);

  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, seconds * 1000) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code)) {
    CloseHandle(process.hProcess);
    CloseHandle(log);
    return static_cast<int>(code);
  }
  TerminateProcess(process.hProcess, kTerminatedCode);
  const bool ended = WaitForSingleObject(process.hProcess, kEndWaitMilliseconds) == WAIT_OBJECT_0;
  std::snprintf(line, sizeof(line), "\r\nkit_run: no verdict after %lu s: %s\r\n", static_cast<unsigned long>(seconds),
                ended ? "stopped" : "told to stop, still running");
  Note(log, line);
  CloseHandle(process.hProcess);
  CloseHandle(log);
  return static_cast<int>(kStopped);
}
