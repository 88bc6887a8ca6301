// The simulated host as the tests see it: values made on the host's side, reading what
// the plug-in wrote, releasing values host-side, and the accounting of what is left.
#include "host/sim/sim_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "host/sim/sim_host_internal.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {

using namespace detail;

// --- Host-side values ------------------------------------------------------------------

HostText SimHost::MakeText(std::u16string_view content) {
  // The new text is entered in texts_, so it counts as a leak until the plug-in disposes it or the
  // test releases it.
  HostSideScope scope;
  return NewTextValue(std::u16string(content));
}

std::uint32_t SimHost::MakeHandle(std::size_t bytes) { return NewHandleRec(bytes); }

std::uint32_t SimHost::MakeRef() {
  HostSideScope scope;
  // Reference and object values carry their number in the low 16 bits.
  if (nextRefId_ > 0xFFFF) throw std::length_error("the simulated host ran out of reference numbers");
  // The tag fills the top byte, the host's serial the next and the number the low half: tag 0x52,
  // serial 1 and number 5 give 0x52010005. The limit above keeps the number from running into the
  // serial.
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

// The record just carries the 16 bytes of the text value. A plain copy of the variable names the
// same text, so one of the copies may be released and not both.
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

// The handle sits at offset 6 of the record, where ReleaseRecord looks for it. The four bytes
// before it stay zero.
HostVariable SimHost::MakeHandleRecord(std::size_t handleBytes) {
  HostVariable v{};
  v.kind = static_cast<std::uint8_t>(ValueKind::HandleRecord);
  StoreAt(reinterpret_cast<unsigned char*>(&v), 6, MakeHandle(handleBytes));
  return v;
}

// Fills the payload with a fixed byte instead of zeros, so a test can tell whether a value of a
// kind the host does not interpret was carried over intact.
HostVariable SimHost::MakeOpaque(std::uint8_t kind) {
  HostVariable v;
  v.kind = kind;
  v.flag = 0;
  std::memset(v.payload, kOpaqueByte, sizeof v.payload);
  return v;
}

// Builds an array variable around a new handle. arraySize is the highest index, so 2 means three
// elements. The arguments are checked before the handle is made, so a bad call throws without
// leaving one behind. Values inside block pass to the array and are released with it.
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
    // An empty block asks for zeroed elements. For texts, references and objects zero means no
    // value, so there is nothing to release in them.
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

// Three texts make a block of 48 bytes and arraySize 2. An empty list is turned down because an
// array here has at least element 0.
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

// Each element gets a reference of its own: arraySize 2 gives 12 bytes and three references. With
// -1 the block is empty and MakeArray throws.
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

// An element takes 8 bytes: its index, then a handle of its own at offset 4, which is where the
// release of such an array reads it.
HostVariable SimHost::MakeHandleRecordArray(std::int32_t arraySize, std::size_t handleBytes) {
  HostSideScope scope;
  std::vector<unsigned char> block(static_cast<std::size_t>(arraySize + 1) * 8);
  for (std::size_t i = 0; i * 8 < block.size(); ++i) {
    StoreAt(block.data(), i * 8, static_cast<std::uint32_t>(i));
    StoreAt(block.data(), i * 8 + 4, MakeHandle(handleBytes));
  }
  return MakeArray(ValueKind::HandleRecordArray, arraySize, block);
}

// Copies the first 12 bytes of each row, so the outer array now names the same blocks as the rows
// passed in. Release the outer variable alone; releasing a row as well would be reported as the
// use of a disposed handle.
HostVariable SimHost::MakeArrayOfArrays(const std::vector<HostVariable>& rows) {
  HostSideScope scope;
  if (rows.empty()) throw std::invalid_argument("MakeArrayOfArrays needs row 0");
  std::vector<unsigned char> block(rows.size() * 12);
  for (std::size_t i = 0; i < rows.size(); ++i) std::memcpy(block.data() + i * 12, &rows[i], 12);
  return MakeArray(ValueKind::ArrayOfArrays, static_cast<std::int32_t>(rows.size() - 1), block);
}

// --- Reading -------------------------------------------------------------------------

std::optional<std::u16string> SimHost::TextContent(const HostText& text) const {
  // Returns a copy, or nothing both for a foreign value and for a text already disposed.
  HostSideScope scope;
  const std::optional<std::uint32_t> id = TextId(text);
  if (!id) return std::nullopt;
  auto it = texts_.find(*id);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// Checks the variable as the plug-in left it, from kind and handle to size and then each element.
// It throws at the first mismatch instead of adding a problem, so the host's own accounting stays
// as it was.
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
  // In 64 bits: whatever arraySize the plug-in wrote, the bytes it claims cannot wrap
  // round to a size the block holds.
  const std::uint64_t claimed = (static_cast<std::uint64_t>(n) + 1) * 16;
  // With n = 268435455 the claim is 4294967296 bytes, which would be 0 in 32 bits and pass for any
  // block.
  if (h->size < claimed) {
    throw std::runtime_error("TextArray with arraySize " + std::to_string(n) + " but block " + NameOfHandle(handle) +
                             " holds " + std::to_string(h->size) + " bytes");
  }
  const std::size_t count = static_cast<std::size_t>(n) + 1;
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

// The address holds until the handle is resized, moved or freed. A handle that is not live gives
// null here and 0 from the size and lock queries, without a problem being noted.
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

// Disposed handles keep their short name, so a log or problem text can still be matched with the
// handle it is about. Unknown ones show their raw value.
std::string SimHost::NameOfHandle(std::uint32_t handle) const {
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
  // A value without this host's marks is shown as all its bytes, 32 hex digits, since no part of
  // it can be relied on as an id.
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
  // Takes the same path as a Clear from the plug-in, but is not counted or logged as a host call.
  HostSideScope scope;
  ReleaseRecord(reinterpret_cast<unsigned char*>(&variable), kVariableBytes, 0);
}

void SimHost::ReleaseText(HostText& text) {
  HostSideScope scope;
  if (!AllZero(text.bytes, 16)) DisposeTextValue(text, "ReleaseText");
  std::memset(text.bytes, 0, 16);
}

// --- Accounting ----------------------------------------------------------------------

std::size_t SimHost::LockedHandles() const {
  // Counts handles and not locks: one locked three times adds 1.
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return h.second.lockDepth > 0; }));
}

// A handle that is still locked gives two lines, one for the block and one for the lock depth.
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

// Releases values whose disposal the host was told to refuse, as the caller had done its part.
// erase returns 1 just for live values, so one that was disposed in a later attempt is not
// counted. The lists are emptied, and a second call returns 0.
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

// Retires the texts noted by NoteTextsCutOff. The return value counts those that were still live,
// so a test can check how many were lost.
std::size_t SimHost::ReleaseLostInFailedShrinks() {
  HostSideScope scope;
  std::size_t lost = 0;
  for (std::uint32_t id : lostTexts_) {
    if (texts_.erase(id) == 1) {
      deadTexts_.insert(id);
      ++lost;
    }
  }
  lostTexts_.clear();
  return lost;
}

// Problems() comes first and has the released memory checked. Locks need no test of their own,
// since a locked handle is still in handles_.
bool SimHost::Clean() const {
  return Problems().empty() && handles_.empty() && texts_.empty() && refs_.empty() && objects_.empty();
}

// Gives an empty string when there is neither a problem nor a leak.
std::string SimHost::Report() const {
  HostSideScope scope;
  std::ostringstream out;
  for (const std::string& p : Problems()) out << "problem: " << p << "\n";
  for (const std::string& l : LeakReport()) out << "leak: " << l << "\n";
  return out.str();
}


}  // namespace orvane::sim
