// The orvane-adapters tool, run as a separate program the way a developer runs it, on the
// build of the plug-in it runs by default. On Linux: the shared object; the tool is started
// through the wrapper this test itself runs under (scripts/run-i386: natively or under
// qemu-i386, in the machine's recorded mode), from a native shell. In the Windows
// build, under Wine: the Windows build of the tool on the release DLL, started as a
// Windows process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/load/wide_text.h"
#include "tests/support/plugin_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

#if defined(_WIN32)
constexpr const char* kDefaultPlugin = ORVANE_RELEASE_DLL_PATH;
#else
constexpr const char* kDefaultPlugin = ORVANE_PLUGIN_PATH;
#endif

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#if defined(_WIN32)

using orvane::sim::Wide;

unsigned long ProcessId() { return GetCurrentProcessId(); }

// An argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

HANDLE InheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `tool` with `args` after its name, its output going to files; the status, or -1
// when it could not be started.
int Start(std::string tool, const std::string& args, const std::string& out, const std::string& err) {
  for (char& c : tool) {
    if (c == '/') c = '\\';
  }
  std::wstring commandLine = Wide(Quoted(tool) + " " + args);
  const HANDLE outFile = InheritableFile(out);
  const HANDLE errFile = InheritableFile(err);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outFile;
  startup.hStdError = errFile;
  PROCESS_INFORMATION process{};
  int status = -1;
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(outFile);
  CloseHandle(errFile);
  return status;
}

#else

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

int Start(const std::string& tool, const std::string& args, const std::string& out, const std::string& err) {
  const std::string command =
      Quoted(ORVANE_SOURCE_DIR "/scripts/run-i386") + " " + Quoted(tool) + " " + args + " >" + Quoted(out) + " 2>" +
      Quoted(err);
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

#endif

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "orvane_tool_test_" + std::to_string(ProcessId()) + "_" + name;
}

ToolRun RunToolAt(const std::string& tool, const std::string& args) {
  const std::string out = TempPath("out");
  const std::string err = TempPath("err");
  ToolRun run;
  run.status = Start(tool, args, out, err);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

ToolRun RunTool(const std::string& args) { return RunToolAt(ORVANE_TOOL_PATH, args); }

std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::size_t JsonAdapterCount(const std::string& plugin) {
  const nlohmann::json doc = nlohmann::json::parse(RunTool("--json " + Quoted(plugin)).out, nullptr, false);
  return doc.is_discarded() ? 0 : doc["adapters"].size();
}

// --- Errors --------------------------------------------------------------------------------

TEST(ToolErrors, EachRefusalIsOneLineOnStderrAndANonZeroStatus) {
  const std::string textFile = TempPath("not_a_plugin.so");
  { std::ofstream(textFile) << "not a shared object\n"; }
  const std::string fakeDll = TempPath("not_a_plugin.dll");
  { std::ofstream(fakeDll) << "MZ, and nothing of a Windows image after it" << std::string(128, '.') << "\n"; }
  struct Case {
    std::string args;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"/nonexistent/liborvane_adapters.so", "orvane-adapters: plug-in not found: /nonexistent/liborvane_adapters.so"},
      {Quoted(textFile), "orvane-adapters: not a loadable plug-in: " + textFile},
      {"/tmp", "orvane-adapters: not a loadable plug-in: /tmp"},
      {"--frobnicate", "orvane-adapters: unknown option --frobnicate"},
      {"--params=sideways", "orvane-adapters: unknown --params value sideways"},
      {"a.so b.so", "orvane-adapters: more than one plug-in given"},
      {"--fail-call=0", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=x", "orvane-adapters: --fail-call needs a number from 1"},
      // Decimal digits only, and no more than a call count holds.
      {"--fail-call=-1", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=+3", "orvane-adapters: --fail-call needs a number from 1"},
      {Quoted("--fail-call= 3"), "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=3x", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=0x10", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=4294967296", "orvane-adapters: --fail-call needs a number from 1"},
      {"--fail-call=18446744073709551617", "orvane-adapters: --fail-call needs a number from 1"},
      {"--timeout=0", "orvane-adapters: --timeout needs a number of seconds from 1 to 86400"},
      {"--timeout=x", "orvane-adapters: --timeout needs a number of seconds from 1 to 86400"},
      {"--timeout=-5", "orvane-adapters: --timeout needs a number of seconds from 1 to 86400"},
      {"--timeout=86401", "orvane-adapters: --timeout needs a number of seconds from 1 to 86400"},
      {"--timeout=", "orvane-adapters: --timeout needs a number of seconds from 1 to 86400"},
  };
#if defined(_WIN32)
  const std::vector<Case> systemCases = {
      // Not a Windows image, although it starts as one; and no Windows image at all.
      {Quoted(fakeDll), "orvane-adapters: not a loadable plug-in: " + fakeDll + " ("},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "orvane-adapters: not a loadable plug-in: /usr/lib/x86_64-linux-gnu/libc.so.6 ("},
      // A DLL of the wrong architecture cannot be loaded either.
      {Quoted(ORVANE_WRONG_ARCH_DLL), "orvane-adapters: not a loadable plug-in: " ORVANE_WRONG_ARCH_DLL " ("},
      // Loadable, but not a plug-in: no export.
      {Quoted(ORVANE_NO_EXPORT_DLL), "orvane-adapters: no export OrvanePackex in " ORVANE_NO_EXPORT_DLL},
  };
#else
  const std::vector<Case> systemCases = {
      // A library of the wrong architecture cannot be loaded either.
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "orvane-adapters: not a loadable plug-in: /usr/lib/x86_64-linux-gnu/libc.so.6"},
      // Loadable, but not a plug-in: no export.
      {"/usr/lib32/libm.so.6", "orvane-adapters: no export OrvanePackex in /usr/lib32/libm.so.6"},
      // A Windows image: the line says so and names the tool that runs it.
      {Quoted(fakeDll), "orvane-adapters: not a loadable plug-in: " + fakeDll +
                            " (a Windows DLL: the Linux tool loads shared objects only; run the DLL with the "
                            "Windows tool, scripts/wine32 build/win32-wine/bin/orvane-adapters.exe, or "
                            "scripts/run-main.sh)"},
  };
#endif
  cases.insert(cases.begin() + 3, systemCases.begin(), systemCases.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = RunTool(c.args);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, StartsWith(c.expected));
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  std::remove(textFile.c_str());
  std::remove(fakeDll.c_str());
}

// A file that is no plug-in is named with what it is, so that the one who handed it over
// knows what to hand over instead: status 2, one line, never a message with a blank for
// the file in it ("%1").
TEST(ToolErrors, AFileThatIsNoPlugInIsSaidToBeWhatItIs) {
  const std::string empty = TempPath("empty.dll");
  { std::ofstream(empty, std::ios::binary); }
  const std::string text = TempPath("text.dll");
  { std::ofstream(text) << "a text file, not a plug-in\n"; }
  // A copy of a 32-bit stand-in whose header says x64: all else as a 32-bit DLL's.
  const std::string wide = TempPath("x64.dll");
  {
    std::string bytes = ReadFile(ORVANE_OVERSIZED_PLUGIN);
    ASSERT_GT(bytes.size(), 0x40u);
#if defined(_WIN32)
    const std::size_t pe = static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8;
    ASSERT_LT(pe + 6, bytes.size());
    bytes[pe + 4] = '\x64';
    bytes[pe + 5] = '\x86';
#else
    bytes[4] = 2;  // EI_CLASS: 64-bit
    bytes[18] = 62;  // e_machine: x86-64
    bytes[19] = 0;
#endif
    std::ofstream(wide, std::ios::binary) << bytes;
  }
  struct Case {
    std::string path;
    std::string why;  // what the line says in brackets after the path
  };
  const std::vector<Case> cases = {
      {empty, "an empty file"},
#if defined(_WIN32)
      {text, "not a PE file: it does not start with MZ"},
      {wide, "a 64-bit DLL for x64: Orvane and this tool load 32-bit x86 DLLs only"},
      {ORVANE_WRONG_ARCH_DLL, "a 64-bit DLL for x64: Orvane and this tool load 32-bit x86 DLLs only"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "not a PE file: an ELF file, a Linux library or program"},
#else
      {text, "not an ELF file"},
      {wide, "a 64-bit ELF file (x86-64): the plug-in is an i386 shared object"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "a 64-bit ELF file (x86-64): the plug-in is an i386 shared object"},
#endif
  };
  for (const Case& c : cases) {
    for (const char* options : {"", "--check "}) {
      SCOPED_TRACE(options + c.path);
      const ToolRun run = RunTool(options + Quoted(c.path));
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "orvane-adapters: not a loadable plug-in: " + c.path + " (" + c.why + ")\n");
      EXPECT_EQ(run.out, "");
    }
  }
  std::remove(empty.c_str());
  std::remove(text.c_str());
  std::remove(wide.c_str());
}

// A handshake that goes wrong runs no command: nothing on standard output that could pass
// for a listing, whatever the options, one line on stderr and status 1.
TEST(ToolHandshake, AFailedHandshakeShowsNoListing) {
  for (const char* options : {"", "--json", "--params=all", "--json --params=all", "--log --fail-call=1"}) {
    SCOPED_TRACE(options);
    const ToolRun run = RunTool(std::string(options) + " " + Quoted(ORVANE_WRONG_VERSION_PLUGIN));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("orvane-adapters: the handshake failed: the plug-in answered version 0x1300 "
                                    "instead of 0x1400"));
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
  }
}

// The block-size check stands down only for a run in which a host call was made to fail:
// without one, every resize was granted, so a block larger than its array is the
// plug-in's doing; with one, the plug-in may have been left with it. The stand-in makes
// two host calls, the resizes of parameters 1 and 2 to one element more than their arrays.
TEST(ToolBlockSizes, ABlockLargerThanItsArrayIsReportedUnlessAHostCallFailed) {
  struct Case {
    std::string options;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"--fail-call=3", true},  // no third call: nothing failed
      {"--fail-call=100000", true},
      {"--fail-call=2", false},  // parameter 2's resize refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const ToolRun run = RunTool(c.options + " " + Quoted(ORVANE_OVERSIZED_PLUGIN));
    if (c.reported) {
      EXPECT_EQ(run.status, 1);
      for (const char* n : {"1", "2"}) {
        EXPECT_THAT(run.err, HasSubstr(std::string("orvane-adapters: parameters fresh: parameter ") + n +
                                       " after the command: block of 32 bytes for 1 elements\n"));
      }
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
    }
  }
}

#if defined(_WIN32)
// The release archive may be unpacked into a folder named in any language. In one whose
// name the ANSI code page cannot spell, the shipped tool finds the DLL beside it and runs
// it, the tier's tool loads a DLL named there, and both name the path in UTF-8.
TEST(ToolFolders, AFolderNamedOutsideTheAnsiCodePageIsFoundAndNamed) {
  const std::string folder = TempPath(u8"\u03a9\u03bc\u03ad\u03b3\u03b1 \u03c6\u03ac\u03ba\u03b5\u03bb\u03bf\u03c2");
  const std::string tool = folder + "\\orvane-adapters.exe";
  const std::string dll = folder + "\\orvane_adapters.dll";
  const std::string missing = folder + "\\missing.dll";
  ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(CopyFileW(Wide(ORVANE_SHIPPED_TOOL_PATH).c_str(), Wide(tool).c_str(), TRUE)) << GetLastError();
  ASSERT_TRUE(CopyFileW(Wide(ORVANE_RELEASE_DLL_PATH).c_str(), Wide(dll).c_str(), TRUE)) << GetLastError();
  const std::string json = RunTool("--json").out;
  struct Case {
    std::string tool;
    std::string args;
    int status;
    std::string out;  // a part of it; the whole of it when empty
    std::string err;  // the whole of it
  };
  const std::vector<Case> cases = {
      {tool, "", 0, "Plug-in: " + dll + "\n", ""},
      {tool, "--json", 0, json, ""},
      {tool, Quoted(missing), 2, "", "orvane-adapters: plug-in not found: " + missing + "\n"},
      {ORVANE_TOOL_PATH, Quoted(dll), 0, "Plug-in: " + dll + "\n", ""},
      {ORVANE_TOOL_PATH, Quoted(missing), 2, "", "orvane-adapters: plug-in not found: " + missing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const ToolRun run = RunToolAt(c.tool, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    EXPECT_EQ(run.err, c.err);
  }
  DeleteFileW(Wide(tool).c_str());
  DeleteFileW(Wide(dll).c_str());
  RemoveDirectoryW(Wide(folder).c_str());
}
#endif

// Every case below runs the tool on the build of the plug-in this tier drives.
class ToolRunTest : public ::testing::TestWithParam<orvane::test::PluginFile> {
 protected:
  std::string Plugin() const { return " " + Quoted(GetParam().path); }
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, ToolRunTest, ::testing::ValuesIn(orvane::test::PluginFiles()),
                         orvane::test::PluginFileName);

// A host error that leaves the run unclean is reported, and the status says so. The first
// host call of the command is the growth of parameter 1; refused, that array cannot hold
// the adapters that the other three hold.
TEST_P(ToolRunTest, ARunThatDoesNotEndCleanlyIsReportedWithStatusOne) {
  const ToolRun failed = RunTool("--fail-call=1" + Plugin());
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.out, HasSubstr("Primary MAC:")) << "the listing is still shown";
  if (JsonAdapterCount(GetParam().path) > 0) {
    EXPECT_THAT(failed.err, HasSubstr("orvane-adapters: parameters fresh: the arrays disagree"));
  }
  // A fault asked for that never happened is no clean test of it: said, with status 1.
  const ToolRun beyond = RunTool("--fail-call=100000" + Plugin());
  EXPECT_EQ(beyond.status, 1) << beyond.err;
  EXPECT_THAT(beyond.out, HasSubstr("Primary MAC:")) << "the listing is still shown";
  EXPECT_TRUE(std::regex_match(beyond.err, std::regex("orvane-adapters: parameters fresh: --fail-call=100000 failed "
                                                      "nothing: the command made [0-9]+ host calls\n")))
      << beyond.err;
}

// The number of the first host call of the command whose --log line is `text`; 0 if none.
std::size_t CallNumber(const std::string& args, const std::string& text) {
  const ToolRun run = RunTool("--log " + args);
  std::istringstream lines(run.err);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::size_t number = 0;
    std::string rest;
    if (fields >> number && std::getline(fields >> std::ws, rest) && rest == text) return number;
  }
  return 0;
}

// A text whose disposal the host refused is the host's to reclaim, and the texts a shrink
// cuts off after the host refused the lock meant for disposing of them are the host's to
// lose: neither is the plug-in's leak, and the plug-in copes with both.
TEST_P(ToolRunTest, WhatARefusingHostKeptOrLostIsNotCalledALeak) {
  struct Case {
    std::string params;
    std::string call;  // as --log shows it
  };
  const std::vector<Case> cases = {
      {"fresh", "DisposeText t1"},   // parameter 1's old element 0, once replaced
      {"fresh", "DisposeText t4"},   // parameter 4's
      {"larger", "Lock h1"},         // parameter 1's lock before the shrink
      {"larger", "Lock h4"},         // parameter 4's
      {"larger", "DisposeText t6"},  // an old text past parameter 1's new end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + ", " + c.call);
    const std::string args = "--params=" + c.params + Plugin();
    const std::size_t k = CallNumber(args, c.call);
    ASSERT_NE(k, 0u) << "no host call " << c.call;
    const ToolRun run = RunTool("--fail-call=" + std::to_string(k) + " " + args);
    EXPECT_THAT(run.err, Not(HasSubstr("leak:")));
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

TEST(ToolHelp, DescribesEveryOptionAndSucceeds) {
  const ToolRun run = RunTool("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* word : {"usage: orvane-adapters", "--json", "--params=START", "fresh", "undefined", "larger",
                           "mixed", "all", "--log", "--fail-call=K", "--compacting", "--timeout=S", "--check",
                           "handshake", "starts", "compacting", "host-faults", "threads", "machines",
                           "load-unload", "interface-table", kDefaultPlugin}) {
    EXPECT_THAT(run.out, HasSubstr(word));
  }
#if !defined(_WIN32)
  EXPECT_THAT(run.out, HasSubstr("build/win32-wine/bin/orvane-adapters.exe")) << "where the DLL runs";
#endif
}

// --- JSON -----------------------------------------------------------------------------------

nlohmann::json JsonRun(const std::string& args, ToolRun* raw = nullptr) {
  const ToolRun run = RunTool("--json " + args);
  if (raw != nullptr) *raw = run;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return nlohmann::json::parse(run.out, nullptr, false);
}

// Keys in the order the tool promises, which a plain object would not keep.
std::vector<std::string> KeysInOrder(const std::string& objectText) {
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(objectText);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_P(ToolRunTest, JsonHasTheDocumentedShape) {
  ToolRun raw;
  const nlohmann::json doc = JsonRun(Plugin(), &raw);
  ASSERT_FALSE(doc.is_discarded()) << raw.out;
  EXPECT_THAT(KeysInOrder(raw.out), testing::ElementsAre("adapters", "primary", "hostCalls"));
  ASSERT_TRUE(doc["adapters"].is_array());
  EXPECT_TRUE(doc["primary"].is_string());
  ASSERT_TRUE(doc["hostCalls"].is_number_unsigned());
  // Four resizes and at least element 0 written in each array, then the result.
  EXPECT_GE(doc["hostCalls"].get<unsigned>(), 9u);
  const std::regex mac("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  for (const auto& adapter : doc["adapters"]) {
    ASSERT_TRUE(adapter.is_object());
    EXPECT_EQ(adapter.size(), 4u);
    for (const char* key : {"mac", "type", "description", "friendlyName"}) {
      ASSERT_TRUE(adapter.contains(key) && adapter[key].is_string()) << key << " in " << adapter.dump();
    }
    const std::string m = adapter["mac"];
    EXPECT_TRUE(m.empty() || std::regex_match(m, mac)) << m;
  }
  const std::string primary = doc["primary"];
  EXPECT_TRUE(primary.empty() || std::regex_match(primary, mac)) << primary;
}

// Without a path the tool runs its build's own plug-in: under Wine what Orvane would load,
// the release DLL; on Linux the shared object.
TEST(ToolJson, TheDefaultPlugInIsThisBuildsOwn) {
  EXPECT_THAT(RunTool("").out, HasSubstr(std::string("Plug-in: ") + kDefaultPlugin + "\n"));
  EXPECT_EQ(JsonRun(""), JsonRun(Quoted(kDefaultPlugin)));
}

TEST_P(ToolRunTest, EveryStartingStateOfTheParametersEndsTheSame) {
  const nlohmann::json fresh = JsonRun("--params=fresh" + Plugin());
  for (const char* start : {"undefined", "larger", "mixed"}) {
    SCOPED_TRACE(start);
    const nlohmann::json other = JsonRun(std::string("--params=") + start + Plugin());
    EXPECT_EQ(other["adapters"], fresh["adapters"]);
    EXPECT_EQ(other["primary"], fresh["primary"]);
  }
  const ToolRun all = RunTool("--params=all" + Plugin());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("All 4 starting states ended the same."));
}

// The primary adapter, worked out from the listing itself: the last Ethernet row with a
// MAC whose description lacks "Bluetooth".
TEST_P(ToolRunTest, ThePrimaryIsTheLastQualifyingEthernetAdapter) {
  const nlohmann::json doc = JsonRun(Plugin());
  std::string expected;
  for (const auto& a : doc["adapters"]) {
    if (a["type"] == "Ethernet" && a["mac"] != "" &&
        a["description"].get<std::string>().find("Bluetooth") == std::string::npos) {
      expected = a["mac"];
    }
  }
  EXPECT_EQ(doc["primary"], expected);
}

// What this machine has, from iproute2: run natively by the shell on Linux; under Wine,
// read before Wine started and handed over by tests/system/with_linux_links.sh, one
// "ifindex<TAB>name<TAB>link type<TAB>address<TAB>wireless" line per interface.
nlohmann::json IpLinks() {
#if defined(_WIN32)
  nlohmann::json links = nlohmann::json::array();
  const char* text = std::getenv("ORVANE_LINUX_LINKS");
  if (text == nullptr) return nlohmann::json(nlohmann::json::value_t::discarded);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, linkType, address;
    std::getline(fields, index, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, linkType, '\t');
    std::getline(fields, address, '\t');
    if (!name.empty()) links.push_back({{"ifname", name}, {"link_type", linkType}, {"address", address}});
  }
  return links;
#else
  std::string text;
  if (std::FILE* pipe = ::popen("ip -j link 2>/dev/null", "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    ::pclose(pipe);
  }
  return nlohmann::json::parse(text, nullptr, false);
#endif
}

TEST_P(ToolRunTest, ListsThisMachinesInterfacesInOrder) {
  const nlohmann::json links = IpLinks();
  if (links.is_discarded() || !links.is_array()) {
    GTEST_SKIP() << "the machine's interfaces are unknown: ip -j link is not available, or (under Wine) "
                    "ORVANE_LINUX_LINKS is not set";
  }
  const nlohmann::json adapters = JsonRun(Plugin())["adapters"];
  ASSERT_EQ(adapters.size(), links.size()) << adapters.dump() << "\n" << links.dump();
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i].dump());
    EXPECT_EQ(adapters[i]["friendlyName"], links[i]["ifname"]);
    if (links[i].value("link_type", "") == "ether") {
      EXPECT_EQ(adapters[i]["mac"], links[i]["address"]);
    }
  }
}

// --- --check ---------------------------------------------------------------------------------

// The group lines of a --check run, without the closing line.
std::vector<std::string> GroupLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (!lines.empty()) lines.pop_back();
  return lines;
}

TEST_P(ToolRunTest, CheckPassesEveryGroupOnThePlugIn) {
  const ToolRun run = RunTool("--check" + Plugin());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n[0-9]+ passed, 0 failed(, [0-9]+ skipped)?\n$"))) << run.out;
  const std::vector<std::string> lines = GroupLines(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  const char* const order[] = {"handshake", "starts",      "compacting", "host-faults",
                               "threads",   "machines",    "load-unload", "interface-table"};
  // "ok: NAME (NOTE)" with the note --json keeps as the message, or "ok: NAME" without one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string ok = std::string("ok: ") + order[i];
    EXPECT_TRUE(lines[i] == ok || (lines[i].rfind(ok + " (", 0) == 0 && lines[i].back() == ')') ||
                lines[i].rfind(std::string("skipped: ") + order[i] + ": ", 0) == 0);
  }
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("ok: host-faults \\([1-9][0-9]* runs, each with one host call failing\\)")));
#if defined(_WIN32)
  EXPECT_THAT(lines[7], StartsWith("ok: interface-table")) << "Wine has GetIfTable2";
#endif
}

TEST_P(ToolRunTest, CheckJsonHasTheDocumentedShape) {
  const ToolRun run = RunTool("--check --json" + Plugin());
  EXPECT_EQ(run.status, 0) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  EXPECT_THAT(KeysInOrder(run.out), testing::ElementsAre("groups", "passed", "failed", "skipped"));
  ASSERT_TRUE(doc["groups"].is_array());
  ASSERT_EQ(doc["groups"].size(), 8u);
  std::size_t counts[3] = {0, 0, 0};
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(run.out);
  for (const auto& group : ordered["groups"]) {
    EXPECT_THAT(KeysInOrder(group.dump()), testing::ElementsAre("name", "status", "message"));
    ASSERT_TRUE(group["status"].is_string() && group["message"].is_string() && group["name"].is_string());
    const std::string status = group["status"];
    counts[0] += status == "ok";
    counts[1] += status == "failed";
    counts[2] += status == "skipped";
    EXPECT_TRUE(status == "ok" || status == "skipped") << group.dump();
    if (status == "skipped") {
      EXPECT_NE(group["message"], "") << "a skip says why";
    }
  }
  EXPECT_EQ(doc["passed"], counts[0]);
  EXPECT_EQ(doc["failed"], counts[1]);
  EXPECT_EQ(doc["skipped"], counts[2]);
}

// Bad arguments and a missing plug-in are status 2 with one line on stderr; a plug-in that
// breaks the contract is status 1, with the group that caught it and why.
TEST(ToolCheck, StatusTwoForBadArgumentsOrNoPlugInAndOneForAFailedGroup) {
  struct Case {
    std::string args;
    int status;
    std::string out;  // a part of it; nothing when empty
    std::string err;  // its start; nothing when empty
  };
  const std::vector<Case> cases = {
      {"--check --params=all", 2, "", "orvane-adapters: --check takes only --json, --timeout and a plug-in"},
      {"--check --fail-call=3", 2, "", "orvane-adapters: --check takes only --json, --timeout and a plug-in"},
      {"--check --log", 2, "", "orvane-adapters: --check takes only --json, --timeout and a plug-in"},
      {"--check --compacting", 2, "", "orvane-adapters: --check takes only --json, --timeout and a plug-in"},
      {"--check --frobnicate", 2, "", "orvane-adapters: unknown option --frobnicate"},
      {"--check /nonexistent/liborvane_adapters.so", 2, "",
       "orvane-adapters: plug-in not found: /nonexistent/liborvane_adapters.so"},
      {"--check " + Quoted(ORVANE_WRONG_VERSION_PLUGIN), 1,
       "FAIL: handshake: selector -1: the plug-in answered version 0x1300 instead of 0x1400\n", ""},
      {"--check " + Quoted(ORVANE_OVERSIZED_PLUGIN), 1,
       "FAIL: starts: start fresh: parameter 1: block of 32 bytes for 1 elements\n", ""},
      {"--check --json " + Quoted(ORVANE_OVERSIZED_PLUGIN), 1, "\"status\": \"failed\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, StartsWith(c.err));
      EXPECT_EQ(Lines(run.err), 1u) << run.err;
    }
    if (c.status == 1 && c.args.find("--json") == std::string::npos) {
      EXPECT_TRUE(std::regex_search(run.out, std::regex("\n[0-9]+ passed, [1-9][0-9]* failed(, [0-9]+ skipped)?\n$")))
          << run.out;
    }
  }
}

// --- Table ----------------------------------------------------------------------------------

TEST_P(ToolRunTest, TableMarksThePrimaryRowAndPrintsThePrimaryBelow) {
  const nlohmann::json doc = JsonRun(Plugin());
  const ToolRun run = RunTool(Plugin());
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> rows;
  std::vector<std::string> marked;
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (line.find("MAC") != std::string::npos && line.find("FRIENDLY NAME") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (inTable && line.empty()) break;
    if (inTable) {
      rows.push_back(line);
      if (line.rfind("* ", 0) == 0) marked.push_back(line);
    }
  }
  const std::string primary = doc["primary"];
  if (doc["adapters"].empty()) {
    EXPECT_THAT(rows, testing::ElementsAre("  (no adapters)"));
  } else {
    EXPECT_EQ(rows.size(), doc["adapters"].size());
  }
  if (primary.empty()) {
    EXPECT_TRUE(marked.empty());
    EXPECT_THAT(run.out, HasSubstr("Primary MAC: (none)\n"));
  } else {
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_THAT(marked[0], StartsWith("* " + primary + " "));
    EXPECT_THAT(run.out, HasSubstr("Primary MAC: " + primary + "\n"));
  }
  EXPECT_THAT(run.out, HasSubstr("Host calls: " + std::to_string(doc["hostCalls"].get<unsigned>()) + "\n"));
}

TEST_P(ToolRunTest, AHostThatMovesEveryUnlockedBlockAtEveryCallListsTheSame) {
  const ToolRun still = RunTool("--json" + Plugin());
  const ToolRun moving = RunTool("--json --compacting" + Plugin());
  EXPECT_EQ(moving.status, 0) << moving.err;
  EXPECT_EQ(moving.err, "");
  EXPECT_EQ(moving.out, still.out);
  const ToolRun all = RunTool("--compacting --params=all" + Plugin());
  EXPECT_EQ(all.status, 0) << all.err;
}

TEST_P(ToolRunTest, TheLogOptionPrintsEveryHostCallOnStderr) {
  const ToolRun run = RunTool("--log" + Plugin());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("host calls with parameters fresh:\n"));
  EXPECT_THAT(run.err, HasSubstr("SetResult t"));
}

// --- Hostile plug-ins ------------------------------------------------------------------------

// A plug-in that misbehaves gets a verdict in words and status 1, in the plain run and in
// --check, and never takes the tool down with it: a hang ends at --timeout naming the call
// and its last host call, and the check then says which groups it did not run; a crash of
// any kind fails the run or the group, naming the selector and the start, and the check
// goes on with the next group on the same thread (the stack overflow's five groups show
// that the thread's stack guard is back after each); a command without a host call is no
// listing; a claimed array far past its block is read no further than the block.
TEST(ToolHostile, EachMisbehaviourEndsWithStatusOneAndWordsForIt) {
  const std::string call = "the plug-in's call of selector 1 (start fresh) ";
#if defined(_WIN32)
  const std::string overflow = call + "crashed: stack overflow (exception 0xc00000fd) at orvane_stand_in_";
  const std::string raised = call + "crashed: software exception (exception 0xe0dead01)";
  const std::string crashed = call + "crashed: access violation writing address 0x00000010";
#else
  const std::string overflow = call + "crashed: stack overflow (SIGSEGV) at address 0x";
  const std::string raised = call + "crashed: signal SIGBUS sent by the process to itself";
  const std::string crashed = call + "crashed: segmentation fault (SIGSEGV) at address 0x00000010";
#endif
  const std::string hung =
      call + "did not return within 3 s; it made 1 host call, the last Resize h1 32; a thread stuck inside the "
             "plug-in cannot be stopped safely, so the ";
  const std::string noCall = "the plug-in made no host call";
  struct Case {
    std::string args;
    std::vector<std::string> out;  // parts of it; nothing at all when empty
    std::vector<std::string> err;  // parts of it; nothing at all when empty
  };
  const std::vector<Case> cases = {
      {Quoted(ORVANE_HANGS_PLUGIN), {}, {"orvane-adapters: " + hung + "tool ends here\n"}},
      {"--params=all " + Quoted(ORVANE_OVERFLOWS_STACK_PLUGIN), {}, {"orvane-adapters: parameters fresh: " + overflow}},
      {Quoted(ORVANE_RAISES_PLUGIN), {}, {"orvane-adapters: parameters fresh: " + raised}},
      {Quoted(ORVANE_CRASHES_PLUGIN), {}, {"orvane-adapters: parameters fresh: " + crashed}},
      {Quoted(ORVANE_DOES_NOTHING_PLUGIN), {}, {"orvane-adapters: parameters fresh: " + noCall}},
      {"--json " + Quoted(ORVANE_DOES_NOTHING_PLUGIN), {}, {"orvane-adapters: parameters fresh: " + noCall}},
      {Quoted(ORVANE_HUGE_ARRAY_PLUGIN),
       {"Host calls: 1\n"},
       {"orvane-adapters: parameters fresh: parameter 1 after the command: TextArray with arraySize 268435455 but "
        "block h1 holds 16 bytes\n"}},
      {"--check " + Quoted(ORVANE_HANGS_PLUGIN),
       {"FAIL: handshake: " + hung + "check ends here\n",
        "skipped: starts: not run: the check ended at the hang in handshake\n",
        "skipped: interface-table: not run: the check ended at the hang in handshake\n"},
       {}},
      {"--check " + Quoted(ORVANE_OVERFLOWS_STACK_PLUGIN),
       {"FAIL: handshake: " + overflow, "FAIL: starts: " + overflow, "FAIL: host-faults: " + overflow,
        "FAIL: load-unload: the plug-in's call of selector 1 crashed: stack overflow"},
       {}},
      {"--check " + Quoted(ORVANE_RAISES_PLUGIN), {"FAIL: starts: " + raised, "FAIL: load-unload: "}, {}},
      {"--check " + Quoted(ORVANE_CRASHES_PLUGIN), {"FAIL: starts: " + crashed, "FAIL: load-unload: "}, {}},
      {"--check " + Quoted(ORVANE_DOES_NOTHING_PLUGIN),
       {"FAIL: starts: start fresh: " + noCall + "\n",
        "FAIL: host-faults: no run: the plug-in made no host call in any start, so there was no call to fail\n"},
       {}},
      {"--check " + Quoted(ORVANE_HUGE_ARRAY_PLUGIN),
       {"FAIL: starts: start fresh: parameter 1: arraySize 268435455 claims 4294967296 bytes, block holds 16\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = RunTool("--timeout=3 " + c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    for (const std::string& part : c.out) EXPECT_THAT(run.out, HasSubstr(part));
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    for (const std::string& part : c.err) EXPECT_THAT(run.err, HasSubstr(part));
    if (c.args.rfind("--check", 0) == 0) {
      EXPECT_TRUE(std::regex_search(run.out, std::regex("\n0 passed, [1-9][0-9]* failed(, [0-9]+ skipped)?\n$|"
                                                        "\n[0-9]+ passed, [1-9][0-9]* failed(, [0-9]+ skipped)?\n$")))
          << run.out;
      if (c.args.find(ORVANE_HANGS_PLUGIN) == std::string::npos) {
        EXPECT_THAT(run.out, Not(HasSubstr("did not return within"))) << "only the hanging plug-in hangs";
      }
    }
  }
}

// A breakpoint in the command is a crash too. Under Wine 8's native WoW64 mode the
// breakpoint never reaches the process's own handlers (Wine's "nested exception on signal
// stack" line): the thread stays inside Wine, and the call is reported when its time is up,
// as what it was for, all the same.
TEST(ToolHostile, ABreakpointInTheCommandIsReported) {
  for (const char* options : {"", "--check "}) {
    SCOPED_TRACE(options);
    const ToolRun run = RunTool(std::string("--timeout=3 ") + options + Quoted(ORVANE_BREAKPOINT_PLUGIN));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string said = run.out + run.err;
    EXPECT_THAT(said, HasSubstr("the plug-in's call of selector 1 (start fresh) "));
#if defined(_WIN32)
    EXPECT_TRUE(said.find("crashed: breakpoint (exception 0x80000003)") != std::string::npos ||
                said.find("did not return within 3 s") != std::string::npos)
        << said;
#else
    EXPECT_THAT(said, HasSubstr("crashed: breakpoint or trap (SIGTRAP)"));
#endif
  }
}

// The check's JSON after a hang: the hung group failed, the rest not run, and the counts.
TEST(ToolHostile, AHangInTheCheckStillGivesItsJson) {
  const ToolRun run = RunTool("--check --json --timeout=3 " + Quoted(ORVANE_HANGS_PLUGIN));
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  ASSERT_TRUE(doc["groups"].is_array() && !doc["groups"].empty());
  EXPECT_EQ(doc["groups"][0]["name"], "handshake");
  EXPECT_EQ(doc["groups"][0]["status"], "failed");
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["passed"], 0);
  EXPECT_EQ(doc["skipped"], doc["groups"].size() - 1);
  for (std::size_t i = 1; i < doc["groups"].size(); ++i) {
    EXPECT_EQ(doc["groups"][i]["status"], "skipped");
    EXPECT_THAT(doc["groups"][i]["message"].get<std::string>(), StartsWith("not run: "));
  }
}

}  // namespace
