// orvane-adapters: runs the plug-in's command under the simulated host and shows what it
// reports on this machine, for developers without Orvane at hand.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include "host/load/call_watch.h"
#include "host/check/command_run.h"
#include "host/check/contract_check.h"
#include "host/sim/harness.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"
#include "host/load/wide_text.h"
#include "tool/plugin_heap_count.h"
#include "tool/report.h"

// The plug-in each build of the tool runs when none is given: on Windows what Orvane would
// load, the release DLL; on Linux the i386 shared object built from the same sources.
// The shipped build names only the DLL's file: it runs the copy in its own folder, which is
// where the release archive puts it, wherever that folder is unpacked.
#if defined(_WIN32) && defined(ORVANE_PLUGIN_BESIDE_TOOL)
#define ORVANE_TOOL_PLUGIN ORVANE_PLUGIN_BESIDE_TOOL
#define ORVANE_TOOL_PLUGIN_KIND "the DLL beside this program,"
#elif defined(_WIN32)
#ifndef ORVANE_RELEASE_DLL
#error "ORVANE_RELEASE_DLL must name the release DLL"
#endif
#define ORVANE_TOOL_PLUGIN ORVANE_RELEASE_DLL
#define ORVANE_TOOL_PLUGIN_KIND "the release DLL"
#else
#ifndef ORVANE_DEFAULT_PLUGIN
#define ORVANE_DEFAULT_PLUGIN "liborvane_adapters.so"
#endif
#define ORVANE_TOOL_PLUGIN ORVANE_DEFAULT_PLUGIN
#define ORVANE_TOOL_PLUGIN_KIND "the shared object"
#endif

#if defined(__SANITIZE_ADDRESS__)
// The loader's crash guard takes the fault signals of the plug-in's calls and reports
// them as the call's failure; AddressSanitizer must let it install its handlers (it hands
// the signals of every other thread back to AddressSanitizer's own).
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));
#endif

namespace {

using orvane::HostVariable;
using orvane::check::StartSetup;
using namespace orvane::sim;
using orvane::tool::AdapterReport;

constexpr int kExitOk = 0;
constexpr int kExitFault = 1;  // the run went wrong, or the host saw a fault
constexpr int kExitUsage = 2;  // bad arguments, or no plug-in to run
constexpr std::size_t kMaxTimeout = 86400;  // a day: anything longer is no limit at all

const char* const kUsage =
    "usage: orvane-adapters [--json] [--params=START] [--log] [--fail-call=K] [--compacting]\n"
    "                       [--timeout=S] [PLUGIN]\n"
    "       orvane-adapters --check [--json] [--timeout=S] [PLUGIN]\n"
    "\n"
    "Loads the plug-in (default: " ORVANE_TOOL_PLUGIN_KIND " " ORVANE_TOOL_PLUGIN "),\n"
    "initialises it, runs its command with four text-array parameters under a simulated\n"
    "Orvane and prints one row per network adapter: MAC address, interface type,\n"
    "description and friendly name. The primary adapter is marked with '*'.\n"
    "\n"
    "  --json          print {\"adapters\":[{\"mac\",\"type\",\"description\",\"friendlyName\"}],\n"
    "                  \"primary\",\"hostCalls\"} instead of a table\n"
    "  --params=START  what the four parameters hold before the command:\n"
    "                    fresh      a new text array holding one empty text (default)\n"
    "                    undefined  no value\n"
    "                    larger     a text array of 32 old texts past element 0\n"
    "                    mixed      undefined, larger, fresh, undefined\n"
    "                    all        each of the above in turn; they must end the same\n"
    "  --log           print every host call of the command on stderr\n"
    "  --fail-call=K   make the K-th host call of the command fail (1 = the first),\n"
    "                  to see how the plug-in copes with a host error; a K past the\n"
    "                  command's last call fails nothing, which is said, with status 1\n"
    "  --compacting    move every unlocked host block at every host call, as a host\n"
    "                  whose memory manager compacts may (also when the environment\n"
    "                  variable ORVANE_SIM_COMPACTING is 1)\n"
    "  --timeout=S     let each call of the plug-in run at most S seconds (default\n"
    "                  60; a sound call takes milliseconds). A call that runs longer\n"
    "                  is reported with what it was for and its last host call, and\n"
    "                  the tool ends with status 1: a thread stuck inside the plug-in\n"
    "                  cannot be stopped safely, so no later start or group is run\n"
    "  --check         check the plug-in against Orvane's contract, group by group:\n"
    "                    handshake        both initialisation selectors answer 0x1400;\n"
    "                                     ignored selectors call nothing, change nothing\n"
    "                    starts           each start under the strict host: the same sound\n"
    "                                     listing, nothing leaked, the exact host calls\n"
    "                    compacting       the same under a host that moves blocks at every\n"
    "                                     call, the result's own block included\n"
    "                    host-faults      each host call failing in turn: the host survives,\n"
    "                                     nothing leaks, every output is sound\n"
    "                    threads          threads at once each get what they get alone\n"
    "                    machines         made-up machines, each listing by the rule\n"
    "                    load-unload      300 loads and unloads leave no thread, handle or\n"
    "                                     memory behind\n"
    "                    interface-table  the listing against the system's interface table\n"
    "                                     (Windows Vista and later; skipped elsewhere)\n"
    "                  one line per group (ok with its note, FAIL with the first\n"
    "                  failure, or skipped with why), then \"N passed, M failed\"; a\n"
    "                  crash of the plug-in (any exception or fault signal) fails its\n"
    "                  group naming the selector and start, and a hang fails its\n"
    "                  group and ends the check; with --json an object\n"
    "                  {\"groups\":[{\"name\",\"status\",\"message\"}],\"passed\",\"failed\",\"skipped\"}\n"
    "  --help          show this text\n"
    "\n"
#if defined(_WIN32)
    "PLUGIN is the Windows DLL, loaded with LoadLibrary as Orvane loads it.\n"
#else
    "PLUGIN is the i386 shared object. The Windows DLL runs in the Windows build of\n"
    "this tool, under Wine: scripts/wine32 build/win32-wine/bin/orvane-adapters.exe,\n"
    "or scripts/run-main.sh.\n"
#endif
    "\n"
    "Exit status: 0 success; 1 the run did not end cleanly (what the simulated host\n"
    "found is printed on stderr: a crash, a hang, no host call at all, a --fail-call\n"
    "that failed nothing), or a --check group failed; 2 bad arguments or no\n"
    "loadable plug-in (the line says what the file is).\n";

struct RunResult {
  AdapterReport report;
  std::vector<std::string> problems;
  // Why the handshake went wrong; then no command ran, and there is nothing to show.
  std::optional<std::string> handshakeFailure;
  // The command made no host call: it wrote nothing, and there is nothing to show either.
  bool noHostCall = false;
};

struct Options {
  bool json = false;
  unsigned timeout = kDefaultCallSeconds;
  bool printLog = false;
  std::size_t failCall = 0;  // 0: none
  bool compacting = false;   // on also when the environment asks for it
  bool check = false;
};

// The groups' verdicts as lines or as JSON; the exit status they give.
int PrintCheck(const std::vector<orvane::check::GroupResult>& groups, bool json) {
  using orvane::check::Status;
  std::size_t passed = 0, failed = 0, skipped = 0;
  for (const auto& g : groups) {
    passed += g.status == Status::Ok;
    failed += g.status == Status::Failed;
    skipped += g.status == Status::Skipped;
  }
  if (json) {
    nlohmann::ordered_json doc;
    doc["groups"] = nlohmann::ordered_json::array();
    for (const auto& g : groups) {
      doc["groups"].push_back({{"name", g.name}, {"status", orvane::check::StatusName(g.status)}, {"message", g.message}});
    }
    doc["passed"] = passed;
    doc["failed"] = failed;
    doc["skipped"] = skipped;
    std::cout << doc.dump(2) << "\n";
  } else {
    for (const auto& g : groups) {
      switch (g.status) {
        case Status::Ok:
          std::cout << "ok: " << g.name << (g.message.empty() ? "" : " (" + g.message + ")") << "\n";
          break;
        case Status::Failed: std::cout << "FAIL: " << g.name << ": " << g.message << "\n"; break;
        case Status::Skipped: std::cout << "skipped: " << g.name << ": " << g.message << "\n"; break;
      }
    }
    std::cout << passed << " passed, " << failed << " failed";
    if (skipped != 0) std::cout << ", " << skipped << " skipped";
    std::cout << "\n";
  }
  std::cout.flush();
  return failed == 0 ? kExitOk : kExitFault;
}

// --check: every group of the contract check on `library`.
int RunCheck(std::unique_ptr<PluginLibrary> library, bool json) {
  orvane::check::CheckContext context;
  context.heap = orvane::tool::PluginHeapCounter();
  context.loaded = &orvane::tool::CountLoadedPlugin;
  return PrintCheck(orvane::check::CheckAll(std::move(library), context), json);
}

// What a hang report prints: the plain run's line, or the check so far.
struct HangContext {
  bool check = false;
  bool json = false;
};
HangContext g_hang;

const char* const kCannotGoOn = "a thread stuck inside the plug-in cannot be stopped safely";

// The process ends inside a call of the plug-in, for `what` (one line), at `event` ("the
// hang"). In the check: the groups finished, the failure of the group the call was in and
// the groups after it as not run. Outside the check: the line on stderr.
void ReportEnd(const HungCall& call, const std::string& what, const char* event) {
  using orvane::check::GroupResult;
  using orvane::check::Status;
  if (!g_hang.check) {
    std::cout.flush();
    std::cerr << "orvane-adapters: " << what << ", so the tool ends here\n";
    std::cerr.flush();
    return;
  }
  const std::vector<GroupResult> finished = orvane::check::FinishedGroups();
  const std::string hung = call.group.empty() ? std::string("check") : call.group;
  std::vector<GroupResult> groups;
  const auto done = [&](const std::string& name) {
    for (const GroupResult& g : finished) {
      if (g.name == name) return true;
    }
    return false;
  };
  for (const std::string& name : orvane::check::GroupNames()) {
    for (const GroupResult& g : finished) {
      if (g.name == name) groups.push_back(g);
    }
  }
  // A finished group this build does not name in its order goes before the hung one.
  for (const GroupResult& g : finished) {
    bool named = false;
    for (const std::string& name : orvane::check::GroupNames()) named |= name == g.name;
    if (!named) groups.push_back(g);
  }
  groups.push_back({hung, Status::Failed, what + ", so the check ends here"});
  for (const std::string& name : orvane::check::GroupNames()) {
    if (name != hung && !done(name)) {
      groups.push_back({name, Status::Skipped, std::string("not run: the check ended at ") + event + " in " + hung});
    }
  }
  PrintCheck(groups, g_hang.json);
}

// A call of the plug-in ran past --timeout; the watch ends the process once this returns.
void OnHang(const HungCall& call) { ReportEnd(call, Describe(call) + "; " + kCannotGoOn, "the hang"); }

#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
// AddressSanitizer ends the process at an error it finds; one inside the plug-in's call is
// the plug-in's fault (a block it used after the host moved or freed it, say), which gets
// its verdict line like a crash before the sanitizer's exit status 1. An error outside every
// call of the plug-in is the tool's own, and only the sanitizer's report speaks of it.
void OnSanitizerDeath() {
  HungCall call;
  if (!orvane::sim::CurrentCall(call)) return;
  std::string what = "AddressSanitizer stopped the plug-in's call of " + orvane::sim::CallName(call.selector, call.start) +
                     " at an error in it (its report is on stderr)";
  if (call.hostCalls != 0) {
    what += " after " + std::to_string(call.hostCalls) + " host call" + (call.hostCalls == 1 ? "" : "s") + ", the last " +
            call.lastHostCall;
  }
  ReportEnd(call, what, "the sanitizer's stop");
}
#endif

// One host, one handshake, one command, then everything released host-side and the
// host's findings collected.
RunResult RunOnce(PackexFn entry, const StartSetup& mode, const Options& options) {
  RunResult result;
  SimHost host;
  if (options.compacting) host.SetCompacting(true);
  Harness harness(host, entry);
  const InitOutcome init = harness.Initialise(-1);
  if (!init.ok) {
    result.handshakeFailure = init.message;
    return result;
  }
  CommandFrame frame(4);
  for (std::size_t n = 1; n <= 4; ++n) frame.Param(n) = orvane::check::StartValue(host, mode.params[n - 1]);
  // Orvane's result starts as an empty text of its own, which the command replaces.
  frame.Result() = host.MakeText(u"");

  if (options.failCall != 0) host.FailNthCall(options.failCall);
  const RunOutcome run = [&] {
    const StartLabel label(mode.name);
    return harness.Run(frame);
  }();
  const bool callFailed = options.failCall != 0 && options.failCall <= run.hostCalls;
  // Even on a machine without adapters the command writes element 0 of each array and the
  // result: a command that asks nothing of its host did not run.
  if (run.hostCalls == 0) result.noHostCall = true;
  // A fault asked for that never happened leaves the run untested, not clean.
  if (options.failCall != 0 && !callFailed) {
    result.problems.push_back("--fail-call=" + std::to_string(options.failCall) + " failed nothing: the command made " +
                              std::to_string(run.hostCalls) + " host call" + (run.hostCalls == 1 ? "" : "s"));
  }
  if (options.printLog) {
    std::cerr << "host calls with parameters " << mode.name << ":\n";
    for (std::size_t i = run.firstLogEntry; i < host.Log().size(); ++i) {
      const CallRecord& call = host.Log()[i];
      std::cerr << "  " << (i - run.firstLogEntry + 1) << "  " << call.text;
      if (call.error != 0) std::cerr << "  [error " << call.error << "]";
      std::cerr << "\n";
    }
  }

  std::array<std::vector<std::u16string>, 4> arrays;
  for (std::size_t n = 1; n <= 4; ++n) {
    try {
      arrays[n - 1] = host.ReadTextArray(frame.Param(n));
    } catch (const std::runtime_error& e) {
      result.problems.push_back("parameter " + std::to_string(n) + " after the command: " + e.what());
      continue;
    }
    // Without host errors every resize succeeds, so a block of any other size than the
    // elements need means the plug-in sized it wrongly. A --fail-call past the command's
    // last call failed nothing, and leaves the check on.
    const std::size_t bytes = host.HandleSize(orvane::GetArrayHandle(&frame.Param(n)));
    if (!callFailed && bytes != arrays[n - 1].size() * 16) {
      result.problems.push_back("parameter " + std::to_string(n) + " after the command: block of " +
                                std::to_string(bytes) + " bytes for " + std::to_string(arrays[n - 1].size()) +
                                " elements");
    }
  }
  std::u16string primary;
  if (std::optional<std::u16string> text = host.TextContent(frame.Result())) {
    primary = *text;
  } else {
    result.problems.push_back("the text result " + host.NameOfText(frame.Result()) + " is not a live text");
  }
  result.report = orvane::tool::BuildReport(arrays, primary, run.hostCalls, result.problems);

  harness.Release(frame);
  for (const std::string& p : host.Problems()) result.problems.push_back(p);
  // What the host refused to dispose of, or lost in a shrink whose lock it refused, is
  // still live, but it is the host's to reclaim, not the plug-in's leak.
  host.ReleaseKeptAfterRefusedDisposal();
  host.ReleaseLostInFailedShrinks();
  for (const std::string& l : host.LeakReport()) result.problems.push_back("leak: " + l);
  return result;
}

#if defined(_WIN32)
// A console shows what WriteConsoleW gives it whatever its code page, where UTF-8 bytes
// written to it would be read in the console's code page. Output to a file or a pipe is
// left as the UTF-8 bytes.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_.push_back(traits_type::to_char_type(c));
    if (pending_.size() >= 4096) Flush();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    pending_.append(text, static_cast<std::size_t>(n));
    if (pending_.size() >= 4096) Flush();
    return n;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  // Writes all but a character cut short at the end, which waits for its other bytes.
  void Flush() {
    std::size_t whole = pending_.size();
    std::size_t back = 0;
    while (back < 3 && back < whole && (static_cast<unsigned char>(pending_[whole - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < whole) {
      const auto lead = static_cast<unsigned char>(pending_[whole - 1 - back]);
      const std::size_t needs = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (needs > back + 1) whole -= back + 1;
    }
    if (whole == 0) return;
    const int length = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), wide.data(), length);
    for (std::size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      if (!WriteConsoleW(console_, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
          written == 0) {
        break;
      }
      done += written;
    }
    pending_.erase(0, whole);
  }

  HANDLE console_;
  std::string pending_;
};

// Points `stream` at the console when `handle` is one; the buffer lives as long as the
// program.
void WriteToConsoleIfOne(std::ostream& stream, DWORD handle) {
  const HANDLE console = GetStdHandle(handle);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || console == nullptr || !GetConsoleMode(console, &mode)) return;
  stream.flush();
  stream.rdbuf(new ConsoleBuffer(console));
}
#endif

// The arguments after the program's name. On Windows they are read from the wide command
// line, so that a path outside the ANSI code page keeps its characters.
std::vector<std::string> Arguments(int argc, char** argv) {
#if defined(_WIN32)
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Utf8(wide[i], wcslen(wide[i])));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The plug-in run when none is given: for the shipped build, the full path of the DLL in
// this program's folder (never a bare name, which LoadLibrary would look for elsewhere too).
std::string DefaultPlugin() {
#if defined(_WIN32) && defined(ORVANE_PLUGIN_BESIDE_TOOL)
  std::vector<wchar_t> self(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) return ORVANE_TOOL_PLUGIN;
    if (length < self.size()) {
      std::string folder = Utf8(self.data(), length);
      const std::size_t slash = folder.find_last_of("\\/");
      folder.resize(slash == std::string::npos ? 0 : slash + 1);
      return folder + ORVANE_TOOL_PLUGIN;
    }
    self.resize(self.size() * 2);
  }
#else
  return ORVANE_TOOL_PLUGIN;
#endif
}

// --fail-call's K: decimal digits only, from 1 to the most a call count holds. No sign,
// space or base prefix, which strtoul would take, nor a number it would wrap or clamp.
std::optional<std::size_t> CallNumber(const std::string& digits) {
  if (digits.empty()) return std::nullopt;
  std::size_t k = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (k > (SIZE_MAX - digit) / 10) return std::nullopt;
    k = k * 10 + digit;
  }
  if (k == 0) return std::nullopt;
  return k;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The same bytes as on Linux: a text-mode stream would end every line with CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  WriteToConsoleIfOne(std::cout, STD_OUTPUT_HANDLE);
  WriteToConsoleIfOne(std::cerr, STD_ERROR_HANDLE);
#endif
  Options options;
  std::string modeName = "fresh";
  bool modeGiven = false;
  std::string plugin = DefaultPlugin();
  bool pluginGiven = false;
  for (const std::string& arg : Arguments(argc, argv)) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--log") {
      options.printLog = true;
    } else if (arg == "--compacting") {
      options.compacting = true;
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg.rfind("--timeout=", 0) == 0) {
      const std::optional<std::size_t> s = CallNumber(arg.substr(10));
      if (!s || *s > kMaxTimeout) {
        std::cerr << "orvane-adapters: --timeout needs a number of seconds from 1 to " << kMaxTimeout
                  << " in decimal digits (try --help)\n";
        return kExitUsage;
      }
      options.timeout = static_cast<unsigned>(*s);
    } else if (arg.rfind("--fail-call=", 0) == 0) {
      const std::optional<std::size_t> k = CallNumber(arg.substr(12));
      if (!k) {
        std::cerr << "orvane-adapters: --fail-call needs a number from 1 to " << SIZE_MAX
                  << " in decimal digits (try --help)\n";
        return kExitUsage;
      }
      options.failCall = *k;
    } else if (arg.rfind("--params=", 0) == 0) {
      modeName = arg.substr(9);
      modeGiven = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "orvane-adapters: unknown option " << arg << " (try --help)\n";
      return kExitUsage;
    } else if (pluginGiven) {
      std::cerr << "orvane-adapters: more than one plug-in given (try --help)\n";
      return kExitUsage;
    } else {
      plugin = arg;
      pluginGiven = true;
    }
  }

  // The check chooses its own starts, faults and hosts.
  if (options.check && (modeGiven || options.printLog || options.failCall != 0 || options.compacting)) {
    std::cerr << "orvane-adapters: --check takes only --json, --timeout and a plug-in (try --help)\n";
    return kExitUsage;
  }

  std::vector<StartSetup> modes;
  for (const StartSetup& m : orvane::check::StartSetups()) {
    if (modeName == "all" || modeName == m.name) modes.push_back(m);
  }
  if (modes.empty()) {
    std::cerr << "orvane-adapters: unknown --params value " << modeName
              << " (fresh, undefined, larger, mixed or all)\n";
    return kExitUsage;
  }

  SetCallLimit(options.timeout);
  g_hang.check = options.check;
  g_hang.json = options.json;
  SetHangHandler(&OnHang);
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  __sanitizer_set_death_callback(&OnSanitizerDeath);
#endif

  std::string error;
  std::unique_ptr<PluginLibrary> library = PluginLibrary::Open(plugin, error);
  if (!library) {
    std::cerr << "orvane-adapters: " << error << "\n";
    return kExitUsage;
  }
  if (options.check) {
    try {
      return RunCheck(std::move(library), options.json);
    } catch (const PluginCrash& crash) {
      std::cout.flush();
      std::cerr << "orvane-adapters: --check: " << crash.what() << "\n";
      return kExitFault;
    }
  }

  std::vector<RunResult> results;
  bool faulty = false;
  for (const StartSetup& mode : modes) {
    try {
      results.push_back(RunOnce(library->Entry(), mode, options));
    } catch (const PluginCrash& crash) {
      std::cerr << "orvane-adapters: parameters " << mode.name << ": " << crash.what() << "\n";
      return kExitFault;
    }
    // Without a handshake no command ran: an empty listing would look like a clean run on
    // a machine without adapters.
    if (results.back().handshakeFailure) {
      std::cerr << "orvane-adapters: the handshake failed: " << *results.back().handshakeFailure
                << "; no command was run\n";
      return kExitFault;
    }
    if (results.back().noHostCall) {
      std::cerr << "orvane-adapters: parameters " << mode.name
                << ": the plug-in made no host call: its command wrote no array and no result, so there is "
                   "no listing to show\n";
      return kExitFault;
    }
    for (const std::string& p : results.back().problems) {
      std::cerr << "orvane-adapters: parameters " << mode.name << ": " << p << "\n";
      faulty = true;
    }
  }
  bool same = true;
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (!orvane::tool::SameListing(results[0].report, results[i].report)) {
      std::cerr << "orvane-adapters: parameters started " << modes[i].name << " end differently from "
                << modes[0].name << "\n";
      same = false;
    }
  }

  const AdapterReport& shown = results[0].report;
  if (options.json) {
    std::cout << orvane::tool::ToJson(shown).dump(2) << "\n";
  } else {
    std::cout << "Plug-in: " << library->Path() << "\n";
    std::cout << "Parameters started: " << modeName << "\n\n";
    std::cout << orvane::tool::FormatTable(shown);
    if (modes.size() > 1 && same) {
      std::cout << "All " << modes.size() << " starting states ended the same.\n";
    }
  }
  return faulty || !same ? kExitFault : kExitOk;
}
