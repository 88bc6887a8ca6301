#pragma once
// The watch over every call of a loaded plug-in's export: how long it has run, what it is
// for (the check's group, the start) and the host calls it has made. A call that runs past
// the limit cannot be stopped (a thread stuck inside the plug-in may hold anything), so the
// watch hands a description of it to the hang handler, which reports and ends the process.
// The loaders (host/plugin_loader*.cpp) watch each call; the host notes each host call.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::sim {

// The default limit on one call of the export, in seconds. A sound command takes
// milliseconds, and some hundred times that under an emulated Wine; a minute is far past
// both, and still lets a hang end the tool well within five minutes.
constexpr unsigned kDefaultCallSeconds = 60;

// A call that ran past the limit, as the watch saw it from its own thread.
struct HungCall {
  std::string group;             // the check's group when the call began; empty outside the check
  std::string start;             // the start of the parameters; empty when none was named
  std::int32_t selector = 0;
  std::size_t hostCalls = 0;     // made during the call, on its thread
  std::string lastHostCall;      // the log text of the last of them; empty when none
  unsigned seconds = 0;          // the limit it ran past
};

// Reports `call`, on the watch's own thread; the watch ends the process with status 1 once
// it returns, without running any exit code (the plug-in's own included).
using HangHandler = void (*)(const HungCall& call);

// The limit on each call of the export from now on; 0 watches no call. Default:
// kDefaultCallSeconds.
void SetCallLimit(unsigned seconds);
// Replaces the hang handler; null restores the default, which writes Describe(call) on
// stderr.
void SetHangHandler(HangHandler handler);

// "selector 1 (start fresh)": what a call was for, for crash and hang reports.
std::string CallName(std::int32_t selector, const std::string& start);
// One line: the call, the limit it ran past, its host calls and the last of them.
std::string Describe(const HungCall& call);

// The check's group for every call from now on, from any thread; empty for none.
void SetGroupLabel(const std::string& group);
// The start that calls made on this thread are for, while it lives; the one before after.
class StartLabel {
 public:
  explicit StartLabel(const char* start);
  ~StartLabel();
  StartLabel(const StartLabel&) = delete;
  StartLabel& operator=(const StartLabel&) = delete;

 private:
  const char* outer_;
};
// The start named on this thread, or the empty text.
std::string CurrentStart();

// One call of the export on this thread, watched for its lifetime. Nests: a call inside
// another is watched on its own. Throws nothing.
class WatchedCall {
 public:
  explicit WatchedCall(std::int32_t selector);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;
  struct Record;

 private:
  Record* record_;
};

// The innermost watched call of this thread, as the watch sees it, for a report made on this
// thread as the process ends (a sanitizer's); false outside every watched call. `seconds`
// is its limit.
bool CurrentCall(HungCall& call);

// Counts a host call of `text` for the call this thread is inside, if any.
void NoteHostCall(const std::string& text);

}  // namespace orvane::sim
