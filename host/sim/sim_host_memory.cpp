// The simulated host's registries: handles and the blocks behind them, texts, references
// and objects, and the release of a record's contents when a variable is cleared.
#include "host/sim/sim_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "host/sim/sim_host_internal.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {

using namespace detail;

// --- Handles -------------------------------------------------------------------------

std::uint32_t SimHost::NewHandleRec(std::size_t bytes) {
  // The handle given out is the address of a word, and the word holds the address of the data. The
  // two are allocated apart, so the data can move later while the handle keeps its value and just
  // the word is rewritten.
  HostSideScope scope;
  HandleRec rec;
  rec.id = nextHandleId_++;
  rec.size = bytes;
  // A zero-byte handle still has an address; its one spare byte is poisoned so that
  // any access through it is caught.
  rec.data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  rec.word = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t)));
  if (rec.data == nullptr || rec.word == nullptr) throw std::bad_alloc();
  std::memset(rec.data, kGarbageByte, bytes == 0 ? 1 : bytes);
  if (bytes == 0) ORVANE_SIM_POISON(rec.data, 1);
  *rec.word = AddressOf(rec.data);
  const std::uint32_t handle = AddressOf(rec.word);
  // byData_ leads from a data address back to the handle, handles_ from the handle to its record.
  // Code that moves or frees the data has to keep both in step, or address lookups would find a
  // block that is gone.
  byData_[reinterpret_cast<std::uintptr_t>(rec.data)] = handle;
  handles_[handle] = rec;
  return handle;
}

// Takes over a block instead of freeing it: the bytes get a known pattern, are closed to access
// and are listed with the current host call number. A size of 0 counts as 1, matching the spare
// byte of an empty handle.
void SimHost::Quarantine(void* memory, std::size_t bytes, Quarantined::Was was, std::uint32_t handleId) {
  HostSideScope scope;
  // The block may be poisoned already, as an empty handle's spare byte is, so it is opened before
  // memset writes to it and closed again afterwards.
  ORVANE_SIM_UNPOISON(memory, bytes == 0 ? 1 : bytes);
  std::memset(memory, kPoisonByte, bytes == 0 ? 1 : bytes);
  ORVANE_SIM_POISON(memory, bytes == 0 ? 1 : bytes);
  quarantine_.push_back({memory, bytes == 0 ? 1 : bytes, was, handleId, calls_});
  quarantineBytes_ += bytes == 0 ? 1 : bytes;
  if (quarantineBytes_ <= kMaxQuarantineBytes) return;
  // A long compacting run lets go of far more than a 32-bit process can keep: the older
  // half is checked one last time and freed. Its addresses may then be reused, so a very
  // late stale access is no longer certain to be caught.
  CheckReleasedMemory();
  // Half is counted in entries, not bytes: of 7 entries the oldest 3 go, whatever their sizes. The
  // total can stay above the limit, and then the next call halves the list again.
  const std::size_t half = quarantine_.size() / 2;
  for (std::size_t i = 0; i < half; ++i) {
    ORVANE_SIM_UNPOISON(quarantine_[i].memory, quarantine_[i].bytes);
    quarantineBytes_ -= quarantine_[i].bytes;
    std::free(quarantine_[i].memory);
  }
  quarantine_.erase(quarantine_.begin(), quarantine_.begin() + static_cast<std::ptrdiff_t>(half));
}

// Finds writes into quarantined memory by comparing it with the fill pattern, which also works in
// a build without ASan. Reads leave no trace here, nor does a write of the pattern byte itself. A
// block is reported once, by its first changed byte.
void SimHost::CheckReleasedMemory() const {
  HostSideScope scope;
  for (Quarantined& q : quarantine_) {
    if (q.reported) continue;
    auto* bytes = static_cast<unsigned char*>(q.memory);
    // The host's own look: ASan would take it for the very fault being looked for.
    ORVANE_SIM_UNPOISON(bytes, q.bytes);
    // Compared a stretch at a time: a byte-by-byte loop under ASan and emulation costs
    // more than the rest of a command.
    static const std::vector<unsigned char> kPattern(4096, kPoisonByte);
    bool intact = true;
    for (std::size_t at = 0; at < q.bytes && intact; at += kPattern.size()) {
      intact = std::memcmp(bytes + at, kPattern.data(), std::min(kPattern.size(), q.bytes - at)) == 0;
    }
    // A byte-by-byte search is made just for a changed block. For an intact one, written is the
    // end of the block, so the value is set to 0 and not read.
    const auto written =
        intact ? bytes + q.bytes : std::find_if(bytes, bytes + q.bytes, [](unsigned char c) { return c != kPoisonByte; });
    const std::size_t offset = static_cast<std::size_t>(written - bytes);
    const unsigned value = intact ? 0u : *written;
    // Offset and value have been taken by now, because from here on the block is closed again.
    ORVANE_SIM_POISON(bytes, q.bytes);
    if (intact) continue;
    q.reported = true;
    const char* what = q.was == Quarantined::Was::MovedBlock      ? "the old copy of the block of"
                       : q.was == Quarantined::Was::DisposedBlock ? "the disposed block of"
                                                                  : "the disposed word of";
    char detail[96];
    std::snprintf(detail, sizeof detail, " (let go of at host call %zu) was written: byte %zu is 0x%02x", q.call,
                  offset, value);
    problems_.push_back(std::string(what) + " h" + std::to_string(q.handleId) + detail);
  }
}

// Asking for the problems runs the memory check first, so a stray write made since the last check
// is in the list too. The result refers to the live list, which later problems extend.
const std::vector<std::string>& SimHost::Problems() const {
  CheckReleasedMemory();
  return problems_;
}

// Gives the data a new address; size, content, lock count and handle stay as they were. The caller
// must rule out a locked handle. If malloc fails, the exception leaves the old block in place and
// registered.
void SimHost::MoveBlock(HandleRec& rec) {
  HostSideScope scope;
  const std::size_t allocated = rec.size == 0 ? 1 : rec.size;
  auto* data = static_cast<unsigned char*>(std::malloc(allocated));
  if (data == nullptr) throw std::bad_alloc();
  if (rec.size == 0) {
    ORVANE_SIM_POISON(data, 1);
  } else {
    std::memcpy(data, rec.data, rec.size);
  }
  byData_.erase(reinterpret_cast<std::uintptr_t>(rec.data));
  Quarantine(rec.data, rec.size, Quarantined::Was::MovedBlock, rec.id);
  rec.data = data;
  *rec.word = AddressOf(data);
  byData_[reinterpret_cast<std::uintptr_t>(data)] = AddressOf(rec.word);
}

// Turns each data address that was kept without a lock into a stale one. Looping over handles_
// meanwhile is sound, since MoveBlock changes byData_ and the record but adds or removes no
// handle.
void SimHost::MoveUnlockedBlocks() {
  HostSideScope scope;
  for (auto& [handle, rec] : handles_) {
    if (rec.lockDepth > 0) continue;
    // MoveBlock writes a new address into the word and would wipe out the trace of an overwrite,
    // so the check comes first.
    CheckWord(rec);
    MoveBlock(rec);
    ++blocksMoved_;
  }
}

// Does not look at the lock count, so callers that care test it first. A handle that is not live
// is passed over silently, as FindHandle makes the complaint.
void SimHost::FreeHandle(std::uint32_t handle) {
  HostSideScope scope;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  HandleRec rec = it->second;
  handles_.erase(it);
  byData_.erase(reinterpret_cast<std::uintptr_t>(rec.data));
  deadHandles_[handle] = rec.id;
  // Both the data and the word stay allocated and poisoned until the host goes, so no
  // later handle reuses the address and every stale access is caught.
  Quarantine(rec.data, rec.size, Quarantined::Was::DisposedBlock, rec.id);
  Quarantine(rec.word, sizeof(std::uint32_t), Quarantined::Was::DisposedWord, rec.id);
}

// Returns false with the handle unchanged when the new block cannot be allocated. Growing from 16
// to 48 bytes copies 16 and leaves the other 32 filled with kGarbageByte.
bool SimHost::ResizeHandle(HandleRec& rec, std::size_t bytes) {
  HostSideScope scope;
  CheckWord(rec);
  // Always move: data addresses taken before a resize must be dead after it.
  auto* data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (data == nullptr) return false;
  std::memset(data, kGarbageByte, bytes == 0 ? 1 : bytes);
  const std::size_t kept = std::min(rec.size, bytes);
  if (rec.size == 0) ORVANE_SIM_UNPOISON(rec.data, 1);
  std::memcpy(data, rec.data, kept);
  if (bytes == 0) ORVANE_SIM_POISON(data, 1);
  const std::uint32_t handle = AddressOf(rec.word);
  byData_.erase(reinterpret_cast<std::uintptr_t>(rec.data));
  Quarantine(rec.data, rec.size, Quarantined::Was::MovedBlock, rec.id);
  rec.data = data;
  rec.size = bytes;
  *rec.word = AddressOf(data);
  byData_[reinterpret_cast<std::uintptr_t>(data)] = handle;
  return true;
}

// Remembers live texts whose slots lie beyond the new size, for ReleaseLostInFailedShrinks to
// retire later. It reads the old block, so it has to run before the block shrinks.
void SimHost::NoteTextsCutOff(const HandleRec& rec, std::size_t bytes) {
  HostSideScope scope;
  constexpr std::size_t kText = sizeof(HostText);
  // The new size is rounded up to a whole 16-byte slot: 20 gives a start at 32, and 32 gives 32 as
  // well. With an old size of 64 the slots at 32 and 48 are looked at; a tail shorter than a slot
  // is not read.
  for (std::size_t at = (bytes + kText - 1) / kText * kText; at + kText <= rec.size; at += kText) {
    HostText text;
    std::memcpy(text.bytes, rec.data + at, kText);
    if (const std::optional<std::uint32_t> id = TextId(text); id && texts_.count(*id) != 0) lostTexts_.insert(*id);
  }
}

// The record is the authority and the word its visible copy. After the report the right address is
// put back, so one overwrite gives one problem and the steps that follow find a sound word.
void SimHost::CheckWord(HandleRec& rec) {
  if (*rec.word != AddressOf(rec.data)) {
    Problem("the data word of h" + std::to_string(rec.id) + " was overwritten with " + Hex(*rec.word));
    *rec.word = AddressOf(rec.data);
  }
}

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

// For a block at 0x1000 with 36 bytes, address 0x100C has 24 bytes left, while 0x1024 is past the
// end and gives nothing. An empty block contains no address at all.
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

// Tells whether the value carries this host's marks and an id already given out, not whether the
// text is still live; texts_ answers that.
std::optional<std::uint32_t> SimHost::TextId(const HostText& text) const {
  const auto id = LoadAt<std::uint32_t>(text.bytes, 0);
  if (LoadAt<std::uint32_t>(text.bytes, 4) != kTextMagic || LoadAt<std::uint32_t>(text.bytes, 8) != serial_ ||
      LoadAt<std::uint32_t>(text.bytes, 12) != (id ^ serial_ ^ 0xA5A5A5A5u) || id == 0 || id >= nextTextId_) {
    return std::nullopt;
  }
  return id;
}

bool SimHost::DisposeTextValue(const HostText& text, const char* context) {
  HostSideScope scope;
  const std::optional<std::uint32_t> id = TextId(text);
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
  if (live.erase(value) == 1) {
    dead.insert(value);
    return true;
  }
  problem = dead.count(value) != 0 ? name + " " + verb + " twice"
                                   : name + " is not " + what + " of this host";
  return false;
}

}  // namespace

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
  // Releases what the record owns and then makes it Undefined. readable is how far the record
  // reaches, the whole variable or a 12-byte row, and depth counts nested rows. Bad data is noted
  // as a problem and the release goes on.
  HostSideScope scope;
  const std::uint8_t kind = record[0];
  const HostKind info = KindInfo(kind);
  const std::string what = "Clear of kind " + std::to_string(kind);
  using C = HostKind::Class;

  auto payloadFits = [&](std::size_t bytes) {
    // A text needs 2 + 16 = 18 bytes. In a 12-byte row it does not fit, so the row is zeroed and
    // not read as a text.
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
        // The lock is reported but the handle is freed all the same, so that one mistake does not
        // turn up again as a leak.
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
          std::int64_t elements = static_cast<std::int64_t>(n) + 1;
          if (n < 0) {
            Problem(what + " with arraySize " + std::to_string(n));
            elements = 0;
          } else if (HostBlockBytes(kind, n) > static_cast<std::int64_t>(h->size)) {
            Problem(what + ": arraySize " + std::to_string(n) + " needs " + std::to_string(HostBlockBytes(kind, n)) +
                    " bytes but block " + NameOfHandle(handle) + " holds " + std::to_string(h->size));
            // The count is cut to what the block holds: with arraySize 9 a text array needs 160
            // bytes, so a block of 64 has 4 elements released. Packed bits own nothing, hence 0.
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
                if (inner == handle) {
                  Problem(what + ": element " + std::to_string(i) + " holds the array's own block");
                } else if (inner != 0 && FindHandle(inner, what.c_str()) != nullptr) {
                  FreeHandle(inner);
                }
                break;
              }
              case 13: {
                if (GetArrayHandle(data + i * 12) == handle) {
                  Problem(what + ": row " + std::to_string(i) + " names the array's own block");
                } else if (depth >= kMaxRowDepth) {
                  Problem(what + ": rows nested deeper than " + std::to_string(kMaxRowDepth));
                } else {
                  // A row is a record of its own and is released in place by the same method.
                  ReleaseRecord(data + i * 12, kArrayHeaderBytes, depth + 1);
                }
                break;
              }
              default:
                break;
            }
          }
          // The block goes last, since the elements were read from it.
          FreeHandle(handle);
        }
      }
      std::memset(record + 2, 0, kArrayHeaderBytes - 2);
      break;
    }
  }
  record[0] = static_cast<std::uint8_t>(ValueKind::Undefined);
  record[1] = 0;
}


}  // namespace orvane::sim
