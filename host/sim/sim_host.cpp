// The simulated host's life and its callback: which host calls it answers, how, and which
// of them it fails on request.
#include "host/sim/sim_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "host/load/call_watch.h"
#include "host/sim/sim_host_internal.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {

using namespace detail;

namespace {

thread_local int t_hostDepth = 0;

std::atomic<SimHost*> g_active{nullptr};
std::atomic<std::size_t> g_orphanCalls{0};
std::atomic<std::uint32_t> g_hostSerial{0};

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
HostSideScope::HostSideScope() { ++t_hostDepth; }
HostSideScope::~HostSideScope() { --t_hostDepth; }
int HostDepth() { return t_hostDepth; }
void RestoreHostDepth(int depth) { t_hostDepth = depth; }

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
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
  SimHost* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, this)) {
    throw std::logic_error("another simulated host is still active");
  }
  HostSideScope scope;
  const char* compacting = std::getenv("ORVANE_SIM_COMPACTING");
  compacting_ = compacting != nullptr && std::string(compacting) == "1";
  replies_[kCommandNewObject] = CommandReply::Object();
  replies_[kCommandNewObjectOfKind] = CommandReply::Object();
}

SimHost::~SimHost() {
  HostSideScope scope;
  for (auto& [handle, rec] : handles_) {
    std::free(rec.data);
    std::free(rec.word);
  }
  for (const Quarantined& q : quarantine_) {
    ORVANE_SIM_UNPOISON(q.memory, q.bytes);
    std::free(q.memory);
  }
  // Active to the end: a block the plug-in overran is often found only here, when ASan
  // sees the damage at its free, and a report made then can still ask what happened.
  SimHost* self = this;
  g_active.compare_exchange_strong(self, nullptr);
}

HostCallbackFn SimHost::Callback() { return &Dispatch; }
SimHost* SimHost::Active() { return g_active.load(); }
std::size_t SimHost::OrphanCalls() { return g_orphanCalls.load(); }

void SimHost::SetVersion(std::uint32_t param2) { version_ = param2; }

void SimHost::SetCommandReply(std::uint32_t number, CommandReply reply) {
  HostSideScope scope;
  replies_[number] = reply;
}

void SimHost::FailNthCall(std::size_t k, std::uint16_t error) {
  HostSideScope scope;
  if (k == 0) throw std::invalid_argument("FailNthCall counts from 1");
  failCalls_.insert(calls_ + k);
  failCallErrors_[calls_ + k] = error;
}

void SimHost::FailCode(std::int32_t code, std::optional<std::uint32_t> subOperation, std::uint16_t error) {
  HostSideScope scope;
  failCodes_.push_back({code, subOperation, error});
}

void SimHost::SetFaultSchedule(FaultSchedule schedule) {
  HostSideScope scope;
  schedule_ = std::move(schedule);
  scheduleStart_ = calls_;
  applied_.clear();
}

void SimHost::ClearFailures() {
  failCalls_.clear();
  failCallErrors_.clear();
  failCodes_.clear();
  schedule_ = FaultSchedule();
}

std::optional<HostFault> SimHost::InjectedFailure(std::int32_t code, std::uint32_t subOperation, bool& scheduled) {
  scheduled = false;
  auto it = failCalls_.find(calls_);
  if (it != failCalls_.end()) {
    failCalls_.erase(it);
    return HostFault{HostFault::Kind::Error, failCallErrors_[calls_]};
  }
  for (const Failure& f : failCodes_) {
    if (f.code != code) continue;
    if (f.subOperation && (code != kHostHandleOp || *f.subOperation != subOperation)) continue;
    return HostFault{HostFault::Kind::Error, f.error};
  }
  std::optional<HostFault> fault = schedule_.For(calls_ - scheduleStart_, code, subOperation);
  scheduled = fault.has_value();
  return fault;
}

std::vector<std::string> SimHost::LogLines(std::size_t from) const {
  HostSideScope scope;
  std::vector<std::string> lines;
  for (std::size_t i = from; i < log_.size(); ++i) lines.push_back(log_[i].text);
  return lines;
}

void SimHost::ClearLog() { log_.clear(); }
void SimHost::ClearProblems() { problems_.clear(); }

void SimHost::Problem(std::string text) {
  HostSideScope scope;
  problems_.push_back(std::move(text));
}

// --- The callback --------------------------------------------------------------------

void SimHost::Serve(std::int32_t code, HostCallBlock* block) {
  HostSideScope scope;
  ++calls_;
  CallRecord rec;
  rec.code = code;
  if (block == nullptr) {
    rec.text = "Code " + std::to_string(code) + " without a call block";
    rec.error = kRefusedError;
    Problem("host call " + std::to_string(code) + " without a call block");
    NoteHostCall(rec.text);
    if (logging_) log_.push_back(std::move(rec));
    return;
  }
  // Before anything is read from the block: an address it carries into an unlocked block
  // is already stale when the host looks at it.
  if (compacting_) MoveUnlockedBlocks();
  HostCallBlock& b = *block;
  if (code == kHostHandleOp || code == kHostRunCommand) rec.subOperation = Field(b.param1);
  bool scheduled = false;
  const std::optional<HostFault> fault = InjectedFailure(code, rec.subOperation, scheduled);
  // What each answer below takes: the error to report, 0 for a lock without an address.
  std::optional<std::uint16_t> fail;
  if (fault) {
    rec.injected = true;
    fail = fault->kind == HostFault::Kind::NoAddress ? std::uint16_t{0} : fault->error;
  }
  refusalMoves_ = fault && fault->kind == HostFault::Kind::Refusal;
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
      rec.error = fail.value_or(kRefusedError);
      Problem("unknown host code " + std::to_string(code));
      break;
  }
  StoreAt<std::uint16_t>(b.error, 0, rec.error);
  NoteHostCall(rec.text);
  if (scheduled) applied_.push_back({calls_ - scheduleStart_, code, rec.subOperation, *fault, rec.text});
  if (logging_) log_.push_back(std::move(rec));
}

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
      SetField(b.pointer, 0);
      if (fail) { rec.error = *fail; return; }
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
      // A shrink right after a lock that this host failed: whatever the cut-off part held
      // could not be released, granted or refused (the new size is taken either way).
      if (h->lastLockFailed && bytes < h->size) NoteTextsCutOff(*h, bytes);
      if (fail) {
        if (refusalMoves_ && h->lockDepth == 0) MoveBlock(*h);
        rec.error = *fail;
        return;
      }
      if (h->lockDepth > 0) {
        return refuse("Resize of " + NameOfHandle(handle) + " while it is locked");
      }
      if (bytes > kMaxHandleBytes) {
        return refuse("Resize of " + NameOfHandle(handle) + " to " + std::to_string(bytes) +
                " bytes: the size is not plausible");
      }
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
      h->lastLockFailed = fail.has_value();
      if (fail) { rec.error = *fail; return; }
      SetField(b.param3, AddressOf(h->data));
      return;
    }
    case kHandleUnlock: {
      rec.text = "Unlock " + NameOfHandle(handle);
      if (handle == 0) { rec.error = fail.value_or(0); return; }
      HandleRec* h = FindHandle(handle, "Unlock");
      if (h == nullptr) { rec.error = kRefusedError; return; }
      if (h->lockDepth == 0) {
        return refuse("Unlock of " + NameOfHandle(handle) + ", which is not locked");
      }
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

void SimHost::NewText(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t address = Field(b.pointer);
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
    const char16_t unit = LoadAt<char16_t>(p, content.size() * 2);
    if (unit == 0) break;
    content.push_back(unit);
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
  SetField(b.refValue, 0);
  // Non-zero inputs would ask the host for some other kind of reference.
  if (Field(b.variablePtr) != 0 || Field(b.param1) != 0) {
    Problem("NewRef with variablePtr " + Hex(Field(b.variablePtr)) + " and param1 " +
            Hex(Field(b.param1)) + " (both must be 0)");
    rec.error = kRefusedError;
    return;
  }
  if (fail) { rec.error = *fail; return; }
  SetField(b.refValue, MakeRef());
}

void SimHost::DisposeRef(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail) {
  const std::uint32_t ref = Field(b.refValue);
  rec.text = "DisposeRef " + NameOfRef(ref);
  if (fail) {
    if (refs_.count(ref) != 0) refusedRefs_.insert(ref);
    rec.error = *fail;
    return;
  }
  // Array shrinks dispose every removed reference element, 0 included.
  if (ref == 0) return;
  if (!DisposeRefValue(ref, "DisposeRef")) rec.error = kRefusedError;
}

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
  SetField(b.param2, 0);
  if (key != kVersionKey) {
    Problem("Version with param3 " + Hex(key) + " instead of " + Hex(kVersionKey));
    rec.error = kRefusedError;
    return;
  }
  if (fail) { rec.error = *fail; return; }
  SetField(b.param2, version_);
}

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
    auto owner = byData_.find(list);
    const HandleRec* h = owner == byData_.end() ? nullptr : LiveHandle(owner->second);
    if (h == nullptr) return refuse("the argument list is not the data of a live handle");
    if (h->lockDepth == 0) return refuse("the argument list's handle " + NameOfHandle(owner->second) + " is not locked");
    if (h->size < static_cast<std::size_t>(count) * 4) {
      return refuse("the argument list holds " + std::to_string(h->size) + " bytes for " + std::to_string(count) +
                    " arguments");
    }
  }
  std::vector<const unsigned char*> args;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t a = LoadAt<std::uint32_t>(PointerFrom(list), static_cast<std::size_t>(i) * 4);
    if (a == 0) return refuse("argument " + std::to_string(i + 1) + " has address 0");
    args.push_back(PointerFrom(a));
  }
  if (fail) { rec.error = *fail; return; }

  auto reply = replies_.find(number);
  if (reply == replies_.end()) return refuse("unknown host command");
  if (number == kCommandNewObject && count != 0) {
    return refuse("expects no argument, got " + std::to_string(count));
  }
  if (number == kCommandNewObjectOfKind) {
    if (count != 2) return refuse("expects 2 arguments, got " + std::to_string(count));
    HostText text;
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
  unsigned char* out = PointerFrom(result);
  switch (reply->second.mode) {
    case CommandReply::Mode::NewObject: {
      const std::uint32_t object = MakeObject();
      out[0] = 38;
      out[1] = 0;
      StoreAt(out, 2, object);
      return;
    }
    case CommandReply::Mode::WriteKind:
      out[0] = reply->second.kind;
      out[1] = 0;
      StoreAt(out, 2, reply->second.payload);
      return;
    case CommandReply::Mode::WriteNothing:
      return;
    case CommandReply::Mode::Refuse:
      rec.error = kRefusedError;
      return;
  }
}


}  // namespace orvane::sim
