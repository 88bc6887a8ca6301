/*
 * Plays the host for a plug-in. Dispatch sends each callback to the one active SimHost, where
 * Serve counts it, looks for an injected failure, runs the handler for its code and writes the
 * error into the call block. Handles, texts, references and objects sit in registries of live and
 * dead values, shared by the handlers and the host-side Make and Release methods, so a second
 * release can be told from a foreign value. Mistakes collect as problems, and what is still live
 * makes up the leak report. Released blocks stay allocated and poisoned until the host is
 * destroyed.
 */
#include "platform/simhost/sim_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "hostapi/address.h"
#include "hostapi/byte_io.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
// With ASan, closed memory stops the program at the faulty access itself.
#define ORVANE_SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ORVANE_SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without ASan the macros just evaluate their arguments, and stale memory shows by its fill
// pattern alone.
#define ORVANE_SIM_POISON(p, n) ((void)(p), (void)(n))
#define ORVANE_SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orvane::sim {
namespace {

// Counts nested host scopes on this thread. A counter, unlike a flag, stays above 0 when an inner
// scope ends while an outer one is still open.
thread_local int t_hostDepth = 0;

// The callback is a plain function without a context argument, so the host it belongs to has to be
// found through this global.
std::atomic<SimHost*> g_active{nullptr};
std::atomic<std::size_t> g_orphanCalls{0};
// Grows with each attempt to construct a host. A host takes the low 8 bits as its serial, so
// values of an earlier host are recognised as foreign until the serial repeats after 256.
std::atomic<std::uint32_t> g_hostSerial{0};

// A request beyond this is taken for a negative size or garbage from the plug-in.
constexpr std::size_t kMaxHandleBytes = 64u << 20;
// Ends the search for a terminating zero after 1048576 units, so a text without an end cannot keep
// the host reading.
constexpr std::size_t kMaxTextUnits = 1u << 20;
constexpr std::int32_t kMaxArguments = 64;
// Bounds the recursion in ReleaseRecord, as rows that name each other's blocks could otherwise
// nest without end.
constexpr int kMaxRowDepth = 16;
constexpr std::size_t kVariableBytes = sizeof(HostVariable);

constexpr std::uint32_t kTextMagic = 0x54584554;  // "TEXT" when dumped
// Each tag becomes the top byte of its values, so a reference passed where an object belongs does
// not match a live object.
constexpr std::uint32_t kRefTag = 0x52;
constexpr std::uint32_t kObjectTag = 0x4F;

// How the host itself sees each kind. Kept apart from the plug-in's own table on purpose,
// so that a wrong row there is not mirrored here.
struct HostKind {
  // The class decides how a record is released. Plain values are just zeroed, Opaque ones are left
  // as they are, and the others own something in a registry.
  enum class Class { Opaque, Undefined, Plain, Reference, Text, Object, HandleRecord, Array };
  Class cls = Class::Opaque;
  std::size_t payloadBytes = 0;  // scalars: bytes of payload from offset 2
  std::size_t elementBytes = 0;  // arrays: bytes per element; 0 for packed bits
};

// An array kind gives its element size and a scalar its payload size; the field that does not
// apply is 0. A kind that is not listed is Opaque, so the host neither interprets nor releases it.
HostKind KindInfo(std::uint8_t kind) {
  using C = HostKind::Class;
  switch (kind) {
    case 5: return {C::Undefined, 0, 0};
    case 1: return {C::Plain, 8, 0};
    case 4: return {C::Plain, 6, 0};
    case 6: case 9: case 11: return {C::Plain, 4, 0};
    case 10: return {C::Reference, 4, 0};
    case 30: return {C::HandleRecord, 8, 0};
    case 33: return {C::Text, 16, 0};
    case 38: return {C::Object, 4, 0};
    case 13: return {C::Array, 0, 12};
    case 14: return {C::Array, 0, 8};
    case 15: return {C::Array, 0, 2};
    case 16: case 19: case 32: case 39: return {C::Array, 0, 4};
    case 17: return {C::Array, 0, 6};
    case 20: return {C::Array, 0, 42};
    // Element size 0 marks packed bits, which HostBlockBytes turns into a byte count in its own
    // way.
    case 22: return {C::Array, 0, 0};
    case 31: return {C::Array, 0, 8};
    case 34: return {C::Array, 0, 16};
    default: return {C::Opaque, 0, 0};
  }
}

// Works out the block size for arraySize n, which is the highest index. Kind 13 with n = 2 has
// three rows and takes 36 bytes. For packed bits n = 7 gives 1 byte and n = 8 gives 2. The sums
// are done in 64 bits so that a huge n cannot wrap.
std::int64_t HostBlockBytes(std::uint8_t kind, std::int32_t n) {
  const HostKind k = KindInfo(kind);
  if (k.cls != HostKind::Class::Array) return 0;
  if (k.elementBytes == 0) return (static_cast<std::int64_t>(n) + 8) / 8;
  return (static_cast<std::int64_t>(n) + 1) * static_cast<std::int64_t>(k.elementBytes);
}

// Returns true for n = 0 as well, since no byte contradicts it.
bool AllZero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Cuts at 64 units and adds dots to keep log lines short. If the cut splits a surrogate pair, the
// half that is left is shown as the replacement character.
std::string Quoted(std::u16string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"" + ToUtf8(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

std::uint32_t Field(const unsigned char (&f)[4]) { return LoadAt<std::uint32_t>(f); }
void SetField(unsigned char (&f)[4], std::uint32_t v) { StoreAt(f, 0, v); }

// The entry point the plug-in calls. A call that arrives after the host is gone is counted,
// printed to stderr and answered with kRefusedError, since no SimHost is there to note a problem.
void ORVANE_STDCALL Dispatch(std::int32_t code, HostCallBlock* block) {
  SimHost* host = g_active.load();
  if (host == nullptr) {
    ++g_orphanCalls;
    std::fprintf(stderr, "simulated host: call %d while no host is active\n", static_cast<int>(code));
    if (block != nullptr) StoreAt<std::uint16_t>(block->error, 0, kRefusedError);
    return;
  }
  host->Serve(code, block);
}

}  // namespace

bool InsideHost() { return t_hostDepth > 0; }
// The count goes up on entry and down in the destructor, so it is right again after an early
// return or an exception too.
HostSideScope::HostSideScope() { ++t_hostDepth; }
HostSideScope::~HostSideScope() { --t_hostDepth; }

// Converts UTF-16 to UTF-8 and accepts malformed input, because it is used to show texts that the
// plug-in may have damaged.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
      // The extra step of i skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair on its own has no valid encoding and becomes U+FFFD.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// --- Life ----------------------------------------------------------------------------

SimHost::SimHost() : serial_(++g_hostSerial & 0xFF) {
  // The exchange succeeds only while no host is active. If it fails, the constructor throws and
  // the destructor does not run, so the active host stays registered.
  SimHost* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, this)) {
    throw std::logic_error("another simulated host is still active");
  }
  HostSideScope scope;
  // Both object commands answer with a new object by default. Run refuses a command number that
  // has no entry here.
  replies_[kCommandNewObject] = CommandReply::Object();
  replies_[kCommandNewObjectOfKind] = CommandReply::Object();
}

SimHost::~SimHost() {
  HostSideScope scope;
  SimHost* self = this;
  // Withdraws the host before its memory goes, so later calls end up in Dispatch's branch for no
  // host.
  g_active.compare_exchange_strong(self, nullptr);
  for (auto& [handle, rec] : handles_) {
    std::free(rec.data);
    std::free(rec.word);
  }
  // Live blocks were freed from handles_ above and disposed ones are freed here. FreeHandle and
  // ResizeHandle take a block out of use before they quarantine it, so none is in both places.
  for (const Quarantined& q : quarantine_) {
    ORVANE_SIM_UNPOISON(q.memory, q.bytes);
    std::free(q.memory);
  }
}

HostCallbackFn SimHost::Callback() { return &Dispatch; }
SimHost* SimHost::Active() { return g_active.load(); }
std::size_t SimHost::OrphanCalls() { return g_orphanCalls.load(); }

void SimHost::SetVersion(std::uint32_t param2) { version_ = param2; }

// Replaces an earlier reply for the same number and holds for all later calls of that command.
void SimHost::SetCommandReply(std::uint32_t number, CommandReply reply) {
  HostSideScope scope;
  replies_[number] = reply;
}

// k counts from the next call: after 10 calls, k = 1 fails call 11. Serve raises calls_ before it
// looks for the failure, so the numbers meet. Each entry is used once.
void SimHost::FailNthCall(std::size_t k, std::uint16_t error) {
  HostSideScope scope;
  if (k == 0) throw std::invalid_argument("FailNthCall counts from 1");
  failCalls_.insert(calls_ + k);
  failCallErrors_[calls_ + k] = error;
}

// Unlike a failure set by call number, this rule applies to each matching call until ClearFailures
// is called.
void SimHost::FailCode(std::int32_t code, std::optional<std::uint32_t> subOperation, std::uint16_t error) {
  HostSideScope scope;
  failCodes_.push_back({code, subOperation, error});
}

void SimHost::ClearFailures() {
  failCalls_.clear();
  failCallErrors_.clear();
  failCodes_.clear();
}

// A failure set for this very call number comes before the rules by code. Among those, the first
// one added that matches decides.
std::optional<std::uint16_t> SimHost::InjectedFailure(std::int32_t code, std::uint32_t subOperation) {
  auto it = failCalls_.find(calls_);
  if (it != failCalls_.end()) {
    failCalls_.erase(it);
    return failCallErrors_[calls_];
  }
  for (const Failure& f : failCodes_) {
    if (f.code != code) continue;
    // A rule with a sub-operation fits handle calls alone. Given together with another code it
    // matches nothing, even for commands, where subOperation holds the command number.
    if (f.subOperation && (code != kHostHandleOp || *f.subOperation != subOperation)) continue;
    return f.error;
  }
  return std::nullopt;
}

// from is an index into the log, so a test can note a position and read just what came after. A
// start beyond the end gives an empty list, and ClearLog makes earlier positions meaningless.
std::vector<std::string> SimHost::LogLines(std::size_t from) const {
  HostSideScope scope;
  std::vector<std::string> lines;
  for (std::size_t i = from; i < log_.size(); ++i) lines.push_back(log_[i].text);
  return lines;
}

void SimHost::ClearLog() { log_.clear(); }
void SimHost::ClearProblems() { problems_.clear(); }

// Problems are collected and not thrown, so the plug-in gets its error code as from a real call
// and the test judges the list afterwards.
void SimHost::Problem(std::string text) {
  HostSideScope scope;
  problems_.push_back(std::move(text));
}

// --- The callback --------------------------------------------------------------------

void SimHost::Serve(std::int32_t code, HostCallBlock* block) {
  // Handlers do not write the error themselves: they set rec.error, and it is stored in the block
  // and logged here. That keeps the log and what the caller sees the same.
  HostSideScope scope;
  ++calls_;
  CallRecord rec;
  rec.code = code;
  // Without a block there is nowhere to return an error, so the call shows just in the log and the
  // problems. It still counts as a call.
  if (block == nullptr) {
    rec.text = "Code " + std::to_string(code) + " without a call block";
    rec.error = kRefusedError;
    Problem("host call " + std::to_string(code) + " without a call block");
    if (logging_) log_.push_back(std::move(rec));
    return;
  }
  HostCallBlock& b = *block;
  if (code == kHostHandleOp || code == kHostRunCommand) rec.subOperation = Field(b.param1);
  // The failure is looked up here but passed on to the handler, which decides when it takes
  // effect, mostly after the arguments have been checked.
  const std::optional<std::uint16_t> fail = InjectedFailure(code, rec.subOperation);
  if (fail) rec.injected = true;
  switch (code) {
    case kHostHandleOp: HandleOp(b, rec, fail); break;
    case kHostNewText: NewText(b, rec, fail); break;
    case kHostSetTextResult: SetResult(b, rec, fail); break;
    case kHostDisposeText: DisposeText(b, rec, fail); break;
    case kHostNewRef: NewRef(b, rec, fail); break;
    case kHostDisposeRef: DisposeRef(b, rec, fail); break;
    case kHostClearVariable: Clear(b, rec, fail); break;
    case kHostVersion: Version(b, rec, fail); break;
    case kHostRunCommand: Run(b, rec, fail); break;
    default:
      rec.text = "Code " + std::to_string(code);
      // An injected error wins over the refusal, but the unknown code is noted as a problem either
      // way.
      rec.error = fail.value_or(kRefusedError);
      Problem("unknown host code " + std::to_string(code));
      break;
  }
  StoreAt<std::uint16_t>(b.error, 0, rec.error);
  if (logging_) log_.push_back(std::move(rec));
}

// Runs one of five handle operations chosen by param1, with the handle in pointer and the size in
// param2. Problems are noted for misuse; an injected failure by itself is no problem.
void SimHost::HandleOp(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t op = Field(b.param1);
  const std::uint32_t handle = Field(b.pointer);
  const std::uint32_t bytes = Field(b.param2);
  auto refuse = [&](std::string why) {
    Problem(std::move(why));
    rec.error = kRefusedError;
  };
  switch (op) {
    case kHandleNew: {
      rec.text = "NewHandle " + std::to_string(bytes);
      // Cleared first, so each way of failing hands back handle 0.
      SetField(b.pointer, 0);
      if (fail) { rec.error = *fail; return; }
      // Sizes are unsigned here: a caller's -1 arrives as 4294967295 and is refused, being above
      // the limit of 67108864.
      if (bytes > kMaxHandleBytes) {
        return refuse("NewHandle of " + std::to_string(bytes) + " bytes: the size is not plausible");
      }
      SetField(b.pointer, NewHandleRec(bytes));
      return;
    }
    case kHandleDispose: {
      rec.text = "DisposeHandle " + NameOfHandle(handle);
      if (handle == 0) {
        return refuse("DisposeHandle of handle 0 reached the host");
      }
      HandleRec* h = FindHandle(handle, "DisposeHandle");
      if (h == nullptr) { rec.error = kRefusedError; return; }
      // The handle is known to be live at this point. It is remembered because the caller has done
      // its duty, and ReleaseKeptAfterRefusedDisposal can then take it out of the leaks.
      if (fail) {
        refusedHandles_.insert(handle);
        rec.error = *fail;
        return;
      }
      if (h->lockDepth > 0) {
        return refuse("DisposeHandle of " + NameOfHandle(handle) + " while it is locked");
      }
      FreeHandle(handle);
      return;
    }
    case kHandleResize: {
      rec.text = "Resize " + NameOfHandle(handle) + " " + std::to_string(bytes);
      if (handle == 0) {
        return refuse("Resize of handle 0");
      }
      HandleRec* h = FindHandle(handle, "Resize");
      if (h == nullptr) { rec.error = kRefusedError; return; }
      // An injected failure comes before the lock and size checks, so neither is reported for a
      // call that was meant to fail.
      if (fail) { rec.error = *fail; return; }
      if (h->lockDepth > 0) {
        return refuse("Resize of " + NameOfHandle(handle) + " while it is locked");
      }
      if (bytes > kMaxHandleBytes) {
        return refuse("Resize of " + NameOfHandle(handle) + " to " + std::to_string(bytes) +
                " bytes: the size is not plausible");
      }
      // This fails only when no new block can be allocated, and the old one is then still in
      // place.
      if (!ResizeHandle(*h, bytes)) rec.error = kRefusedError;
      return;
    }
    case kHandleLock: {
      rec.text = "Lock " + NameOfHandle(handle);
      SetField(b.param3, 0);
      // Locking handle 0 is how a caller that got no handle keeps its lock/unlock
      // bracket; the host answers with no address and no complaint.
      if (handle == 0) { rec.error = fail.value_or(kRefusedError); return; }
      HandleRec* h = FindHandle(handle, "Lock");
      if (h == nullptr) { rec.error = kRefusedError; return; }
      // The bracket is counted for failed locks too: callers unlock after every lock.
      ++h->lockDepth;
      if (fail) { rec.error = *fail; return; }
      // The address may be used until the matching unlock. While the depth is above 0, Resize and
      // Dispose refuse to touch the block.
      SetField(b.param3, AddressOf(h->data));
      return;
    }
    case kHandleUnlock: {
      rec.text = "Unlock " + NameOfHandle(handle);
      // The counterpart of locking handle 0: it succeeds quietly unless a failure was injected.
      if (handle == 0) { rec.error = fail.value_or(0); return; }
      HandleRec* h = FindHandle(handle, "Unlock");
      if (h == nullptr) { rec.error = kRefusedError; return; }
      if (h->lockDepth == 0) {
        return refuse("Unlock of " + NameOfHandle(handle) + ", which is not locked");
      }
      // Lowered even when a failure is injected, just as Lock counts a failed lock, so the depth
      // follows the caller's calls and not their outcome.
      --h->lockDepth;
      if (fail) rec.error = *fail;
      return;
    }
    default:
      rec.text = "HandleOp " + std::to_string(op);
      rec.error = kRefusedError;
      Problem("unknown handle sub-operation " + std::to_string(op));
      return;
  }
}

// Reads a zero-terminated UTF-16 text from the plug-in's memory and registers a copy. A null
// pointer and a text without an end are reported even if a failure was injected, as both checks
// come first.
void SimHost::NewText(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t address = Field(b.pointer);
  // The all-zero value means no text, so a caller that ignores the error holds something it may
  // dispose without harm.
  std::memset(b.textValue.bytes, 0, sizeof b.textValue.bytes);
  if (address == 0) {
    rec.text = "NewText null";
    rec.error = kRefusedError;
    Problem("NewText with pointer 0");
    return;
  }
  std::u16string content;
  const unsigned char* p = PointerFrom(address);
  for (;;) {
    // One unit is read at a time and nothing beyond the terminator, so a text at the very end of a
    // block does not lead to a read past it.
    const char16_t unit = LoadAt<char16_t>(p, content.size() * 2);
    if (unit == 0) break;
    content.push_back(unit);
    // Exactly 1048576 units are still accepted if a zero follows; one more ends the loop and the
    // text is refused below.
    if (content.size() > kMaxTextUnits) break;
  }
  rec.text = "NewText " + Quoted(content);
  if (content.size() > kMaxTextUnits) {
    Problem("NewText of a text without an end within " + std::to_string(kMaxTextUnits) + " units");
    rec.error = kRefusedError;
    return;
  }
  if (fail) { rec.error = *fail; return; }
  b.textValue = NewTextValue(std::move(content));
}

// Replaces the text held in textValue. The new content is read and all checks are passed before
// the old text is disposed, so a refused call changes neither.
void SimHost::SetResult(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const HostText current = b.textValue;
  const std::uint32_t address = Field(b.pointer);
  rec.text = "SetResult " + NameOfText(current);
  if (address == 0) {
    rec.text += " null";
    rec.error = kRefusedError;
    Problem("SetResult with pointer 0");
    return;
  }
  std::u16string content;
  const unsigned char* p = PointerFrom(address);
  for (;;) {
    const char16_t unit = LoadAt<char16_t>(p, content.size() * 2);
    if (unit == 0 || content.size() > kMaxTextUnits) break;
    content.push_back(unit);
  }
  rec.text += " " + Quoted(content);
  if (content.size() > kMaxTextUnits) {
    Problem("SetResult of a text without an end within " + std::to_string(kMaxTextUnits) + " units");
    rec.error = kRefusedError;
    return;
  }
  // A failure leaves the current result in textValue, so the caller's copy-back keeps it.
  if (fail) { rec.error = *fail; return; }
  // An all-zero current value means that no result was set yet, so nothing has to be live or
  // disposed.
  const bool zero = AllZero(current.bytes, sizeof current.bytes);
  if (!zero && !IsLiveText(current)) {
    Problem("SetResult with a current result that is not a live text: " + NameOfText(current));
    rec.error = kRefusedError;
    return;
  }
  // The result gets a new text and the old one goes, so a caller that fails to copy the
  // returned value back is left holding a disposed text, which shows.
  if (!zero) DisposeTextValue(current, "SetResult");
  b.textValue = NewTextValue(std::move(content));
}

void SimHost::DisposeText(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const HostText text = b.textValue;
  rec.text = "DisposeText " + NameOfText(text);
  if (fail) {
    // Just a live text is remembered. The all-zero text or a dead one has nothing that would be
    // left over after the refusal.
    if (const std::optional<std::uint32_t> id = TextId(text); id && texts_.count(*id) != 0) refusedTexts_.insert(*id);
    rec.error = *fail;
    return;
  }
  // The all-zero text is "no text"; disposing it is accepted and does nothing.
  if (AllZero(text.bytes, sizeof text.bytes)) return;
  if (!DisposeTextValue(text, "DisposeText")) rec.error = kRefusedError;
}

void SimHost::NewRef(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  rec.text = "NewRef";
  // Zero stands for no reference and is what the caller gets back on each failing path.
  SetField(b.refValue, 0);
  // Non-zero inputs would ask the host for some other kind of reference.
  if (Field(b.variablePtr) != 0 || Field(b.param1) != 0) {
    Problem("NewRef with variablePtr " + Hex(Field(b.variablePtr)) + " and param1 " +
            Hex(Field(b.param1)) + " (both must be 0)");
    rec.error = kRefusedError;
    return;
  }
  if (fail) { rec.error = *fail; return; }
  // The host-side factory is used here too, so references from tests and from calls share one
  // registry and one row of numbers.
  SetField(b.refValue, MakeRef());
}

void SimHost::DisposeRef(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t ref = Field(b.refValue);
  rec.text = "DisposeRef " + NameOfRef(ref);
  if (fail) {
    // Noted for ReleaseKeptAfterRefusedDisposal, on the same terms as a refused text.
    if (refs_.count(ref) != 0) refusedRefs_.insert(ref);
    rec.error = *fail;
    return;
  }
  // Array shrinks dispose every removed reference element, 0 included.
  if (ref == 0) return;
  if (!DisposeRefValue(ref, "DisposeRef")) rec.error = kRefusedError;
}

// Releases what the record at variablePtr holds. An injected failure returns before anything is
// touched, so the variable still owns its value and can be cleared again.
void SimHost::Clear(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t address = Field(b.variablePtr);
  if (address == 0) {
    rec.text = "Clear null";
    rec.error = kRefusedError;
    Problem("Clear with variablePtr 0");
    return;
  }
  unsigned char* record = PointerFrom(address);
  rec.text = "Clear " + std::to_string(record[0]);
  if (fail) { rec.error = *fail; return; }
  // A row of an ArrayOfArrays is only its 12 header bytes; anything else is a whole
  // variable on the caller's side.
  std::size_t readable = kVariableBytes;
  // The address decides: inside a live block it is a row, elsewhere a whole variable. For the
  // second of three rows 24 bytes are left in the block, and the limit brings that down to 12, so
  // the third row is not touched.
  if (const std::optional<std::size_t> left = BytesLeftInBlock(record)) {
    readable = std::min<std::size_t>(*left, kArrayHeaderBytes);
    if (readable < kArrayHeaderBytes) {
      Problem("Clear of a record that ends " + std::to_string(readable) + " bytes before the end of its block");
    }
  }
  ReleaseRecord(record, readable, 0);
}

void SimHost::Version(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  rec.text = "Version";
  const std::uint32_t key = Field(b.param3);
  // Cleared after the key was taken and before any check, so a failed call reports version 0.
  SetField(b.param2, 0);
  if (key != kVersionKey) {
    Problem("Version with param3 " + Hex(key) + " instead of " + Hex(kVersionKey));
    rec.error = kRefusedError;
    return;
  }
  if (fail) { rec.error = *fail; return; }
  SetField(b.param2, version_);
}

// Checks the argument list, then the command, and at last writes the scripted reply. Each refusal
// goes through one helper that adds the command number to the problem text.
void SimHost::Run(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t number = Field(b.param1);
  const std::int32_t count = static_cast<std::int32_t>(Field(b.param2));
  const std::uint32_t list = Field(b.variablePtr);
  const std::uint32_t result = Field(b.resultPtr);
  rec.text = "Run " + std::to_string(number) + " " + std::to_string(count);
  auto refuse = [&](std::string why) {
    Problem("Run " + std::to_string(number) + ": " + why);
    rec.error = kRefusedError;
  };
  if (result == 0) return refuse("resultPtr 0");
  if (count < 0 || count > kMaxArguments) return refuse("argument count " + std::to_string(count));
  if (count > 0 && list == 0) return refuse("variablePtr 0 with " + std::to_string(count) + " arguments");
  // The argument list is host memory the plug-in holds locked for the call: anything else
  // could move or vanish while the host reads it.
  if (list != 0) {
    // find takes the exact start of a block, so an address in the middle of one is refused too. A
    // list that is given is checked even when the count is 0.
    auto owner = byData_.find(list);
    const HandleRec* h = owner == byData_.end() ? nullptr : LiveHandle(owner->second);
    if (h == nullptr) return refuse("the argument list is not the data of a live handle");
    if (h->lockDepth == 0) return refuse("the argument list's handle " + NameOfHandle(owner->second) + " is not locked");
    // An argument takes a 4-byte address: 3 arguments need at least 12 bytes. A larger block is
    // fine.
    if (h->size < static_cast<std::size_t>(count) * 4) {
      return refuse("the argument list holds " + std::to_string(h->size) + " bytes for " + std::to_string(count) +
                    " arguments");
    }
  }
  std::vector<const unsigned char*> args;
  for (std::int32_t i = 0; i < count; ++i) {
    // The list holds addresses of variable records, not the records themselves. Messages count the
    // arguments from 1.
    const std::uint32_t a = LoadAt<std::uint32_t>(PointerFrom(list), static_cast<std::size_t>(i) * 4);
    if (a == 0) return refuse("argument " + std::to_string(i + 1) + " has address 0");
    args.push_back(PointerFrom(a));
  }
  // Comes after the checks of the list and before those of the command, so a broken list is
  // reported even in a call that was meant to fail.
  if (fail) { rec.error = *fail; return; }

  auto reply = replies_.find(number);
  if (reply == replies_.end()) return refuse("unknown host command");
  if (number == kCommandNewObject && count != 0) {
    return refuse("expects no argument, got " + std::to_string(count));
  }
  if (number == kCommandNewObjectOfKind) {
    if (count != 2) return refuse("expects 2 arguments, got " + std::to_string(count));
    HostText text;
    // The first argument is a Text record, whose 16 value bytes start at offset 2, after kind and
    // flag.
    std::memcpy(text.bytes, args[0] + 2, sizeof text.bytes);
    const std::optional<std::u16string> content = TextContent(text);
    if (args[0][1] != 0 || args[1][1] != 0) return refuse("argument records must have flag 0");
    // The zero text is what a failed -612 hands back, and the protocol has the plug-in
    // pass outputs on untested: turned down like any other bad argument, but no fault.
    if (args[0][0] == 33 && AllZero(text.bytes, sizeof text.bytes)) {
      rec.error = kRefusedError;
      return;
    }
    if (args[0][0] != 33 || !content || *content != u"{}") {
      return refuse("argument 1 must be a Text holding \"{}\", got kind " + std::to_string(args[0][0]) +
                    " with " + NameOfText(text));
    }
    const std::int32_t kind = LoadAt<std::int32_t>(args[1], 2);
    if (args[1][0] != 9 || kind != 38) {
      return refuse("argument 2 must be the Integer 38, got kind " + std::to_string(args[1][0]) +
                    " holding " + std::to_string(kind));
    }
  }
  // The result record is overwritten in place. What it held before is not released, so the caller
  // should pass one that owns nothing.
  unsigned char* out = PointerFrom(result);
  switch (reply->second.mode) {
    case CommandReply::Mode::NewObject: {
      const std::uint32_t object = MakeObject();
      out[0] = 38;
      out[1] = 0;
      StoreAt(out, 2, object);
      return;
    }
    // Lets a test answer with any kind and payload, for instance one the plug-in does not expect.
    // Nothing is registered for it.
    case CommandReply::Mode::WriteKind:
      out[0] = reply->second.kind;
      out[1] = 0;
      StoreAt(out, 2, reply->second.payload);
      return;
    case CommandReply::Mode::WriteNothing:
      // The call succeeds but the result record keeps what the caller put there.
      return;
    case CommandReply::Mode::Refuse:
      rec.error = kRefusedError;
      return;
  }
}

// --- Handles -------------------------------------------------------------------------

std::uint32_t SimHost::NewHandleRec(std::size_t bytes) {
  // Two separate allocations give a stable handle: the word's address is the handle, and the word
  // holds the address of the data. A resize changes the content of the word alone.
  HostSideScope scope;
  HandleRec rec;
  rec.id = nextHandleId_++;
  rec.size = bytes;
  // A zero-byte handle still has an address; its one spare byte is poisoned so that
  // any access through it is caught.
  rec.data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  rec.word = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t)));
  if (rec.data == nullptr || rec.word == nullptr) throw std::bad_alloc();
  // The fill makes unwritten bytes the same on each run, whatever malloc returned.
  std::memset(rec.data, kGarbageByte, bytes == 0 ? 1 : bytes);
  if (bytes == 0) ORVANE_SIM_POISON(rec.data, 1);
  *rec.word = AddressOf(rec.data);
  const std::uint32_t handle = AddressOf(rec.word);
  // Ordered by address, this map lets BytesLeftInBlock find the block that surrounds any address,
  // and Run the owner of an argument list.
  byData_[reinterpret_cast<std::uintptr_t>(rec.data)] = handle;
  handles_[handle] = rec;
  return handle;
}

// Keeps released memory allocated so that its address is not given out again. A size of 0 counts
// as 1, for the spare byte.
void SimHost::Quarantine(void* memory, std::size_t bytes) {
  HostSideScope scope;
  // Opened first because an empty handle's spare byte is poisoned from the start and memset would
  // be stopped by it.
  ORVANE_SIM_UNPOISON(memory, bytes == 0 ? 1 : bytes);
  std::memset(memory, kPoisonByte, bytes == 0 ? 1 : bytes);
  ORVANE_SIM_POISON(memory, bytes == 0 ? 1 : bytes);
  quarantine_.push_back({memory, bytes == 0 ? 1 : bytes});
}

void SimHost::FreeHandle(std::uint32_t handle) {
  HostSideScope scope;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // A copy, because erasing the entry destroys the record while its addresses and number are
  // needed below.
  HandleRec rec = it->second;
  handles_.erase(it);
  byData_.erase(reinterpret_cast<std::uintptr_t>(rec.data));
  // Lets later messages say disposed instead of unknown, and keeps the short name for the log.
  deadHandles_[handle] = rec.id;
  // Both the data and the word stay allocated and poisoned until the host goes, so no
  // later handle reuses the address and every stale access is caught.
  Quarantine(rec.data, rec.size);
  Quarantine(rec.word, sizeof(std::uint32_t));
}

bool SimHost::ResizeHandle(HandleRec& rec, std::size_t bytes) {
  HostSideScope scope;
  // The word is about to be rewritten, so an overwrite by the plug-in has to be noticed now or not
  // at all.
  CheckWord(rec);
  // Always move: data addresses taken before a resize must be dead after it.
  auto* data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (data == nullptr) return false;
  std::memset(data, kGarbageByte, bytes == 0 ? 1 : bytes);
  // Growing from 8 to 24 bytes keeps 8 and leaves 16 with the garbage fill. Shrinking from 24 to 8
  // copies just the first 8.
  const std::size_t kept = std::min(rec.size, bytes);
  if (rec.size == 0) ORVANE_SIM_UNPOISON(rec.data, 1);
  std::memcpy(data, rec.data, kept);
  if (bytes == 0) ORVANE_SIM_POISON(data, 1);
  const std::uint32_t handle = AddressOf(rec.word);
  // From here on nothing can fail, so the old block is given up only after the copy is complete.
  byData_.erase(reinterpret_cast<std::uintptr_t>(rec.data));
  Quarantine(rec.data, rec.size);
  rec.data = data;
  rec.size = bytes;
  *rec.word = AddressOf(data);
  byData_[reinterpret_cast<std::uintptr_t>(data)] = handle;
  return true;
}

// The plug-in can write to the word, as the handle is its address. Putting the right value back
// after the report keeps one overwrite from being reported at each later step.
void SimHost::CheckWord(HandleRec& rec) {
  if (*rec.word != AddressOf(rec.data)) {
    Problem("the data word of h" + std::to_string(rec.id) + " was overwritten with " + Hex(*rec.word));
    *rec.word = AddressOf(rec.data);
  }
}

// Used where a missing handle is the caller's mistake: it notes a problem with the name of the
// operation. LiveHandle answers the same question quietly.
SimHost::HandleRec* SimHost::FindHandle(std::uint32_t handle, const char* operation) {
  auto it = handles_.find(handle);
  if (it != handles_.end()) {
    CheckWord(it->second);
    return &it->second;
  }
  auto dead = deadHandles_.find(handle);
  if (dead != deadHandles_.end()) {
    Problem(std::string(operation) + " of disposed handle h" + std::to_string(dead->second));
  } else {
    Problem(std::string(operation) + " of unknown handle " + Hex(handle));
  }
  return nullptr;
}

const SimHost::HandleRec* SimHost::LiveHandle(std::uint32_t handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// upper_bound gives the first block that starts above the address, so the one before it is the
// only candidate. With a block of 36 bytes at 0x1000, 0x100C gives 24 and 0x1024 gives nothing.
std::optional<std::size_t> SimHost::BytesLeftInBlock(const unsigned char* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  auto it = byData_.upper_bound(a);
  if (it == byData_.begin()) return std::nullopt;
  --it;
  const HandleRec* rec = LiveHandle(it->second);
  if (rec == nullptr || a >= it->first + rec->size) return std::nullopt;
  return it->first + rec->size - a;
}

// --- Texts, references, objects -------------------------------------------------------

HostText SimHost::NewTextValue(std::u16string content) {
  // The value holds id, magic, serial and a checksum, and the content stays in texts_. With id 3
  // and serial 1 the checksum is 0xA5A5A5A7. No pointer is handed out, so a bad value can be
  // examined without a crash.
  HostSideScope scope;
  const std::uint32_t id = nextTextId_++;
  texts_[id] = std::move(content);
  HostText t;
  StoreAt(t.bytes, 0, id);
  StoreAt(t.bytes, 4, kTextMagic);
  StoreAt(t.bytes, 8, serial_);
  StoreAt(t.bytes, 12, id ^ serial_ ^ 0xA5A5A5A5u);
  return t;
}

std::optional<std::uint32_t> SimHost::TextId(const HostText& text) const {
  const auto id = LoadAt<std::uint32_t>(text.bytes, 0);
  // All four words must agree, and the id must have been given out already. Damage to any one
  // word, or a text of a host with another serial, therefore gives nothing.
  if (LoadAt<std::uint32_t>(text.bytes, 4) != kTextMagic || LoadAt<std::uint32_t>(text.bytes, 8) != serial_ ||
      LoadAt<std::uint32_t>(text.bytes, 12) != (id ^ serial_ ^ 0xA5A5A5A5u) || id == 0 || id >= nextTextId_) {
    return std::nullopt;
  }
  return id;
}

bool SimHost::DisposeTextValue(const HostText& text, const char* context) {
  HostSideScope scope;
  const std::optional<std::uint32_t> id = TextId(text);
  // erase both tests and removes. An id that passes TextId but is not in texts_ can only have been
  // removed earlier, hence the message about a second disposal.
  if (id && texts_.erase(*id) == 1) {
    deadTexts_.insert(*id);
    return true;
  }
  if (id) {
    Problem(std::string(context) + ": text t" + std::to_string(*id) + " disposed twice");
  } else {
    Problem(std::string(context) + ": " + NameOfText(text) + " is not a text of this host");
  }
  return false;
}

namespace {

// Moves `value` from the live registry to the dead one. A second release, or a value the
// host never made, is described in `problem` instead.
bool Retire(std::set<std::uint32_t>& live, std::set<std::uint32_t>& dead, std::uint32_t value,
            const std::string& name, const char* what, const char* verb, std::string& problem) {
  // References and objects share this logic and differ in their sets and wording alone.
  if (live.erase(value) == 1) {
    dead.insert(value);
    return true;
  }
  problem = dead.count(value) != 0 ? name + " " + verb + " twice"
                                   : name + " is not " + what + " of this host";
  return false;
}

}  // namespace

// Callers leave out 0 before they come here, since it would be reported as a reference this host
// does not know.
bool SimHost::DisposeRefValue(std::uint32_t ref, const char* context) {
  HostSideScope scope;
  std::string problem;
  if (Retire(refs_, deadRefs_, ref, NameOfRef(ref), "a reference", "disposed", problem)) return true;
  Problem(std::string(context) + ": " + problem);
  return false;
}

bool SimHost::ReleaseObjectValue(std::uint32_t object, const char* context) {
  HostSideScope scope;
  std::string problem;
  if (Retire(objects_, deadObjects_, object, NameOfObject(object), "an object", "released", problem)) return true;
  Problem(std::string(context) + ": " + problem);
  return false;
}

// --- Clearing ------------------------------------------------------------------------

void SimHost::ReleaseRecord(unsigned char* record, std::size_t readable, int depth) {
  // The central release, used for Clear, for Release and for rows of arrays. It frees what the
  // record owns, zeroes the payload and makes the record Undefined. Problems do not stop it, so as
  // much as possible is released.
  HostSideScope scope;
  const std::uint8_t kind = record[0];
  const HostKind info = KindInfo(kind);
  const std::string what = "Clear of kind " + std::to_string(kind);
  using C = HostKind::Class;

  auto payloadFits = [&](std::size_t bytes) {
    // With 12 readable bytes a text, which needs 18, does not fit. The row is then zeroed without
    // looking for a text in it.
    if (2 + bytes <= readable) return true;
    // Only a row can be this short; a row may take a scalar kind but cannot hold its
    // host value, so anything but zero bytes there is a torn value.
    if (!AllZero(record + 2, readable - 2)) {
      Problem(what + " in a 12-byte row holding part of a host value");
    }
    return false;
  };

  switch (info.cls) {
    case C::Undefined:
    case C::Opaque:
      break;
    case C::Plain:
      // The limit matters for a short row, where the payload must not be zeroed beyond the row's
      // end.
      std::memset(record + 2, 0, std::min(info.payloadBytes, readable - 2));
      break;
    case C::Reference: {
      const auto ref = LoadAt<std::uint32_t>(record, 2);
      if (ref != 0) DisposeRefValue(ref, what.c_str());
      std::memset(record + 2, 0, 4);
      break;
    }
    case C::Object: {
      const auto object = LoadAt<std::uint32_t>(record, 2);
      if (object != 0) ReleaseObjectValue(object, what.c_str());
      std::memset(record + 2, 0, 4);
      break;
    }
    case C::HandleRecord: {
      const auto handle = LoadAt<std::uint32_t>(record, 6);
      if (handle != 0 && FindHandle(handle, what.c_str()) != nullptr) {
        // A locked handle is reported and then freed regardless, as clearing the variable would
        // otherwise leave it without an owner.
        if (handles_[handle].lockDepth > 0) Problem(what + ": its handle " + NameOfHandle(handle) + " is locked");
        FreeHandle(handle);
      }
      std::memset(record + 2, 0, 8);
      break;
    }
    case C::Text: {
      if (payloadFits(16)) {
        HostText text;
        std::memcpy(text.bytes, record + 2, 16);
        if (!AllZero(text.bytes, 16)) DisposeTextValue(text, what.c_str());
        std::memset(record + 2, 0, 16);
      } else {
        std::memset(record + 2, 0, readable - 2);
      }
      break;
    }
    case C::Array: {
      const std::int32_t n = GetArraySize(record);
      const std::uint32_t handle = GetArrayHandle(record);
      if (handle != 0) {
        HandleRec* h = FindHandle(handle, what.c_str());
        if (h != nullptr) {
          if (h->lockDepth > 0) Problem(what + ": its block " + NameOfHandle(handle) + " is locked");
          // One more than the highest index, in 64 bits because n may be the largest int32.
          std::int64_t elements = static_cast<std::int64_t>(n) + 1;
          if (n < 0) {
            Problem(what + " with arraySize " + std::to_string(n));
            elements = 0;
          } else if (HostBlockBytes(kind, n) > static_cast<std::int64_t>(h->size)) {
            Problem(what + ": arraySize " + std::to_string(n) + " needs " + std::to_string(HostBlockBytes(kind, n)) +
                    " bytes but block " + NameOfHandle(handle) + " holds " + std::to_string(h->size));
            // A wrong arraySize must not lead the loop out of the block. Kind 34 with n = 9 needs
            // 160 bytes; if the block has 64, the first 4 elements are released.
            elements = info.elementBytes == 0 ? 0 : static_cast<std::int64_t>(h->size / info.elementBytes);
          }
          const std::size_t count = static_cast<std::size_t>(elements);
          for (std::size_t i = 0; i < count; ++i) {
            // Re-read the data address: releasing a row may not move this block, but
            // the host does not rely on that.
            unsigned char* data = handles_[handle].data;
            switch (kind) {
              case 34: {
                HostText text;
                // Elements are copied out before use, as a value in a block need not be aligned.
                // All-zero elements hold no text and are skipped.
                std::memcpy(text.bytes, data + i * 16, 16);
                if (!AllZero(text.bytes, 16)) DisposeTextValue(text, what.c_str());
                break;
              }
              case 19: {
                const auto ref = LoadAt<std::uint32_t>(data, i * 4);
                if (ref != 0) DisposeRefValue(ref, what.c_str());
                break;
              }
              case 39: {
                const auto object = LoadAt<std::uint32_t>(data, i * 4);
                if (object != 0) ReleaseObjectValue(object, what.c_str());
                break;
              }
              case 31: {
                const auto inner = LoadAt<std::uint32_t>(data, i * 8 + 4);
                // Freeing the array's own block here would take it away while the loop still reads
                // from it.
                if (inner == handle) {
                  Problem(what + ": element " + std::to_string(i) + " holds the array's own block");
                } else if (inner != 0 && FindHandle(inner, what.c_str()) != nullptr) {
                  FreeHandle(inner);
                }
                break;
              }
              case 13: {
                if (GetArrayHandle(data + i * 12) == handle) {
                  // depth is 0 for the outermost record, so rows are followed down to level 16.
                  // Deeper ones are reported and left, and what they own shows up as leaks.
                  Problem(what + ": row " + std::to_string(i) + " names the array's own block");
                } else if (depth >= kMaxRowDepth) {
                  Problem(what + ": rows nested deeper than " + std::to_string(kMaxRowDepth));
                } else {
                  ReleaseRecord(data + i * 12, kArrayHeaderBytes, depth + 1);
                }
                break;
              }
              // Elements of the other kinds, such as numbers, own nothing and go with the block.
              default:
                break;
            }
          }
          // Freed after its elements, which are read from this block up to the last round.
          FreeHandle(handle);
        }
      }
      // Clears size and handle together, so a second Clear finds an empty record and does not
      // dispose the block twice.
      std::memset(record + 2, 0, kArrayHeaderBytes - 2);
      break;
    }
  }
  // An Opaque payload is still there at this point; just kind and flag are reset.
  record[0] = static_cast<std::uint8_t>(ValueKind::Undefined);
  record[1] = 0;
}

// --- Host-side values ------------------------------------------------------------------

HostText SimHost::MakeText(std::u16string_view content) {
  // Texts made for a test follow the same rules as those the plug-in asks for, and show up as
  // leaks until someone disposes them.
  HostSideScope scope;
  return NewTextValue(std::u16string(content));
}

std::uint32_t SimHost::MakeHandle(std::size_t bytes) { return NewHandleRec(bytes); }

std::uint32_t SimHost::MakeRef() {
  HostSideScope scope;
  // Reference and object values carry their number in the low 16 bits.
  if (nextRefId_ > 0xFFFF) throw std::length_error("the simulated host ran out of reference numbers");
  // Tag, serial and number take 8, 8 and 16 bits. Tag 0x52, serial 2 and number 7 give 0x52020007,
  // which NameOfRef shows as r7.
  const std::uint32_t ref = (kRefTag << 24) | (serial_ << 16) | nextRefId_++;
  refs_.insert(ref);
  return ref;
}

std::uint32_t SimHost::MakeObject() {
  HostSideScope scope;
  if (nextObjectId_ > 0xFFFF) throw std::length_error("the simulated host ran out of object numbers");
  const std::uint32_t object = (kObjectTag << 24) | (serial_ << 16) | nextObjectId_++;
  objects_.insert(object);
  return object;
}

HostVariable SimHost::MakeUndefined() {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::Undefined);
  return v;
}

HostVariable SimHost::MakeInteger(std::int32_t value) {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::Integer);
  StoreAt(v.payload, 0, value);
  return v;
}

HostVariable SimHost::MakeTextVariable(std::u16string_view content) {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::Text);
  const HostText t = MakeText(content);
  std::memcpy(v.payload, t.bytes, 16);
  return v;
}

HostVariable SimHost::MakeReference() {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::Reference);
  StoreAt(v.payload, 0, MakeRef());
  return v;
}

HostVariable SimHost::MakeObjectVariable() {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::Object);
  StoreAt(v.payload, 0, MakeObject());
  return v;
}

// Offset 6 is counted from the start of the record, which is offset 4 of the payload.
HostVariable SimHost::MakeHandleRecord(std::size_t handleBytes) {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::HandleRecord);
  StoreAt(reinterpret_cast<unsigned char*>(&v), 6, MakeHandle(handleBytes));
  return v;
}

// Each payload byte is set, so a test can compare the record afterwards and see whether it was
// carried along unchanged.
HostVariable SimHost::MakeOpaque(std::uint8_t kind) {
  HostVariable v;
  v.kind = kind;
  v.flag = 0;
  std::memset(v.payload, kOpaqueByte, sizeof v.payload);
  return v;
}

// The block must match the kind and arraySize exactly, or be empty for zeroed elements. The checks
// come before MakeHandle, so a refused call creates no handle. The variable then owns the block
// and the values in it.
HostVariable SimHost::MakeArray(ValueKind kind, std::int32_t arraySize, const std::vector<unsigned char>& block) {
  HostSideScope scope;
  const auto code = static_cast<std::uint8_t>(kind);
  if (KindInfo(code).cls != HostKind::Class::Array) {
    throw std::invalid_argument("MakeArray: kind " + std::to_string(code) + " is not a resizable array kind");
  }
  if (arraySize < 0) throw std::invalid_argument("MakeArray: negative arraySize");
  const auto bytes = static_cast<std::size_t>(HostBlockBytes(code, arraySize));
  if (!block.empty() && block.size() != bytes) {
    throw std::invalid_argument("MakeArray: block of " + std::to_string(block.size()) + " bytes, kind " +
                                std::to_string(code) + " with arraySize " + std::to_string(arraySize) +
                                " takes " + std::to_string(bytes));
  }
  const std::uint32_t handle = MakeHandle(bytes);
  unsigned char* data = HandleData(handle);
  if (bytes != 0) {
    if (block.empty()) {
      std::memset(data, 0, bytes);
    } else {
      std::memcpy(data, block.data(), bytes);
    }
  }
  HostVariable v{};
  v.kind = code;
  SetArraySize(&v, arraySize);
  SetArrayHandle(&v, handle);
  return v;
}

// Two texts make 32 bytes and arraySize 1, since arraySize names the last index.
HostVariable SimHost::MakeTextArray(const std::vector<std::u16string>& elements) {
  HostSideScope scope;
  if (elements.empty()) throw std::invalid_argument("MakeTextArray needs element 0");
  std::vector<unsigned char> block(elements.size() * 16);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const HostText t = NewTextValue(elements[i]);
    std::memcpy(block.data() + i * 16, t.bytes, 16);
  }
  return MakeArray(ValueKind::TextArray, static_cast<std::int32_t>(elements.size() - 1), block);
}

// Creates a new reference for each element, arraySize + 1 in all, and the array owns them.
HostVariable SimHost::MakeReferenceArray(std::int32_t arraySize) {
  HostSideScope scope;
  std::vector<unsigned char> block(static_cast<std::size_t>(arraySize + 1) * 4);
  for (std::size_t i = 0; i * 4 < block.size(); ++i) StoreAt(block.data(), i * 4, MakeRef());
  return MakeArray(ValueKind::ReferenceArray, arraySize, block);
}

HostVariable SimHost::MakeObjectArray(std::int32_t arraySize) {
  HostSideScope scope;
  std::vector<unsigned char> block(static_cast<std::size_t>(arraySize + 1) * 4);
  for (std::size_t i = 0; i * 4 < block.size(); ++i) StoreAt(block.data(), i * 4, MakeObject());
  return MakeArray(ValueKind::ObjectArray, arraySize, block);
}

// Each element has its own handle, so the array accounts for arraySize + 1 handles besides its
// block.
HostVariable SimHost::MakeHandleRecordArray(std::int32_t arraySize, std::size_t handleBytes) {
  HostSideScope scope;
  std::vector<unsigned char> block(static_cast<std::size_t>(arraySize + 1) * 8);
  for (std::size_t i = 0; i * 8 < block.size(); ++i) {
    StoreAt(block.data(), i * 8, static_cast<std::uint32_t>(i));
    StoreAt(block.data(), i * 8 + 4, MakeHandle(handleBytes));
  }
  return MakeArray(ValueKind::HandleRecordArray, arraySize, block);
}

// A row keeps only the 12 header bytes, enough for an array but not for a text. The rows' blocks
// now belong to the new array, so the variables passed in must not be released as well.
HostVariable SimHost::MakeArrayOfArrays(const std::vector<HostVariable>& rows) {
  HostSideScope scope;
  if (rows.empty()) throw std::invalid_argument("MakeArrayOfArrays needs row 0");
  std::vector<unsigned char> block(rows.size() * 12);
  for (std::size_t i = 0; i < rows.size(); ++i) std::memcpy(block.data() + i * 12, &rows[i], 12);
  return MakeArray(ValueKind::ArrayOfArrays, static_cast<std::int32_t>(rows.size() - 1), block);
}

// --- Reading -------------------------------------------------------------------------

std::optional<std::u16string> SimHost::TextContent(const HostText& text) const {
  // A disposed text gives nothing, just like a foreign one; NameOfText helps to tell them apart.
  HostSideScope scope;
  const std::optional<std::uint32_t> id = TextId(text);
  if (!id) return std::nullopt;
  auto it = texts_.find(*id);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// Throws with a description at the first thing that is wrong, so a test sees the cause directly.
// The texts are copied out and stay valid after the variable is released.
std::vector<std::u16string> SimHost::ReadTextArray(const HostVariable& variable) const {
  HostSideScope scope;
  if (variable.kind != static_cast<std::uint8_t>(ValueKind::TextArray)) {
    throw std::runtime_error("kind " + std::to_string(variable.kind) + ", not a TextArray (34)");
  }
  const std::int32_t n = GetArraySize(&variable);
  const std::uint32_t handle = GetArrayHandle(&variable);
  const HandleRec* h = LiveHandle(handle);
  if (h == nullptr) throw std::runtime_error("TextArray block " + NameOfHandle(handle) + " is not a live handle");
  if (n < 0) throw std::runtime_error("TextArray with arraySize " + std::to_string(n));
  const std::size_t count = static_cast<std::size_t>(n) + 1;
  if (h->size < count * 16) {
    throw std::runtime_error("TextArray with arraySize " + std::to_string(n) + " but block " + NameOfHandle(handle) +
                             " holds " + std::to_string(h->size) + " bytes");
  }
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i < count; ++i) {
    HostText t;
    std::memcpy(t.bytes, h->data + i * 16, 16);
    std::optional<std::u16string> content = TextContent(t);
    if (!content) {
      throw std::runtime_error("TextArray element " + std::to_string(i) + " is " + NameOfText(t) +
                               ", not a live text");
    }
    out.push_back(std::move(*content));
  }
  return out;
}

// Quiet queries for tests: an unknown handle gives null or 0 and no problem. The address is good
// until the next resize or disposal.
unsigned char* SimHost::HandleData(std::uint32_t handle) const {
  const HandleRec* h = LiveHandle(handle);
  return h == nullptr ? nullptr : h->data;
}

std::size_t SimHost::HandleSize(std::uint32_t handle) const {
  const HandleRec* h = LiveHandle(handle);
  return h == nullptr ? 0 : h->size;
}

int SimHost::LockDepth(std::uint32_t handle) const {
  const HandleRec* h = LiveHandle(handle);
  return h == nullptr ? 0 : h->lockDepth;
}

bool SimHost::IsLiveHandle(std::uint32_t handle) const { return LiveHandle(handle) != nullptr; }
bool SimHost::IsLiveText(const HostText& text) const {
  const std::optional<std::uint32_t> id = TextId(text);
  return id && texts_.count(*id) != 0;
}
bool SimHost::IsLiveRef(std::uint32_t ref) const { return refs_.count(ref) != 0; }
bool SimHost::IsLiveObject(std::uint32_t object) const { return objects_.count(object) != 0; }

std::string SimHost::NameOfHandle(std::uint32_t handle) const {
  // Needs no live handle: 0, disposed and unknown ones each get a name, so log text can be built
  // before the handle is checked.
  HostSideScope scope;
  if (handle == 0) return "h0";
  if (const HandleRec* h = LiveHandle(handle)) return "h" + std::to_string(h->id);
  auto dead = deadHandles_.find(handle);
  if (dead != deadHandles_.end()) return "h" + std::to_string(dead->second);
  return "h?" + Hex(handle);
}

std::string SimHost::NameOfText(const HostText& text) const {
  HostSideScope scope;
  if (AllZero(text.bytes, 16)) return "t0";
  if (const std::optional<std::uint32_t> id = TextId(text)) return "t" + std::to_string(*id);
  std::string out = "t?";
  char buf[4];
  for (unsigned char c : text.bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string SimHost::NameOfRef(std::uint32_t ref) const {
  HostSideScope scope;
  if (ref == 0) return "r0";
  // The registries are asked first, because the low 16 bits mean something only for a value this
  // host made.
  if (refs_.count(ref) != 0 || deadRefs_.count(ref) != 0) return "r" + std::to_string(ref & 0xFFFF);
  return "r?" + Hex(ref);
}

std::string SimHost::NameOfObject(std::uint32_t object) const {
  HostSideScope scope;
  if (object == 0) return "o0";
  if (objects_.count(object) != 0 || deadObjects_.count(object) != 0) return "o" + std::to_string(object & 0xFFFF);
  return "o?" + Hex(object);
}

// --- Releasing host-side ------------------------------------------------------------------

void SimHost::Release(HostVariable& variable) {
  // Works on the whole variable at depth 0 and leaves it Undefined, without a host call being
  // counted.
  HostSideScope scope;
  ReleaseRecord(reinterpret_cast<unsigned char*>(&variable), kVariableBytes, 0);
}

// Zeroes the value afterwards, so a second call on the same variable does nothing.
void SimHost::ReleaseText(HostText& text) {
  HostSideScope scope;
  if (!AllZero(text.bytes, 16)) DisposeTextValue(text, "ReleaseText");
  std::memset(text.bytes, 0, 16);
}

// --- Accounting ----------------------------------------------------------------------

std::size_t SimHost::LockedHandles() const {
  // Counts locked handles, whatever their depth.
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return h.second.lockDepth > 0; }));
}

// Reads the live registries without changing them, so it can be called at any time. A locked
// handle appears in two lines.
std::vector<std::string> SimHost::LeakReport() const {
  HostSideScope scope;
  std::vector<std::string> lines;
  for (const auto& [handle, rec] : handles_) {
    lines.push_back("handle h" + std::to_string(rec.id) + " of " + std::to_string(rec.size) + " bytes not disposed");
    if (rec.lockDepth > 0) {
      lines.push_back("handle h" + std::to_string(rec.id) + " still locked (" + std::to_string(rec.lockDepth) + ")");
    }
  }
  for (const auto& [id, content] : texts_) {
    lines.push_back("text t" + std::to_string(id) + " " + Quoted(content) + " not disposed");
  }
  for (std::uint32_t ref : refs_) lines.push_back("reference " + NameOfRef(ref) + " not disposed");
  for (std::uint32_t object : objects_) lines.push_back("object " + NameOfObject(object) + " not released");
  return lines;
}

// Settles the disposals that were refused on purpose: they were the host's doing and should not
// count as leaks of the plug-in. Values that went away in a later attempt are not counted, and the
// lists are emptied at the end.
std::size_t SimHost::ReleaseKeptAfterRefusedDisposal() {
  HostSideScope scope;
  std::size_t kept = 0;
  for (std::uint32_t id : refusedTexts_) {
    if (texts_.erase(id) == 1) {
      deadTexts_.insert(id);
      ++kept;
    }
  }
  for (std::uint32_t ref : refusedRefs_) {
    if (refs_.erase(ref) == 1) {
      deadRefs_.insert(ref);
      ++kept;
    }
  }
  for (std::uint32_t handle : refusedHandles_) {
    // A handle still locked stays, so that the leak report names the unbalanced lock.
    if (const HandleRec* h = LiveHandle(handle); h != nullptr && h->lockDepth == 0) {
      FreeHandle(handle);
      ++kept;
    }
  }
  refusedTexts_.clear();
  refusedRefs_.clear();
  refusedHandles_.clear();
  return kept;
}

// True when no problem was noted and nothing is live. A forgotten lock is covered, since its
// handle is still registered.
bool SimHost::Clean() const {
  return problems_.empty() && handles_.empty() && texts_.empty() && refs_.empty() && objects_.empty();
}

// Problems come first and leaks after them, one to a line; a test can print it as it is.
std::string SimHost::Report() const {
  HostSideScope scope;
  std::ostringstream out;
  for (const std::string& p : problems_) out << "problem: " << p << "\n";
  for (const std::string& l : LeakReport()) out << "leak: " << l << "\n";
  return out.str();
}

}  // namespace orvane::sim
