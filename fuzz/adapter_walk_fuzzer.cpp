// libFuzzer target for the adapter walk: every input becomes a chain of adapter records,
// the walk turns it into the four lists and the primary MAC, and the result is checked
// against properties stated from the records alone. Any violation aborts, so libFuzzer
// keeps the input as a crash.
//
// Input, read front to back (every read past the end gives 0, so any byte string is a
// valid chain, and a short prefix often describes a long one):
//   u8   count selector: high bit set -> a u16 follows, the count modulo kMaxAdapters + 1;
//        else the count is the selector modulo 16, so short chains stay common
//   then per adapter:
//     u8   type selector: high bit set -> a raw u32 follows; else one of kInterestingTypes
//     u8   length selector: high bit set -> a raw u32 follows; else 0..9
//     8 x u8 address bytes
//     text description, text friendly name (see ReadText)
//   then a link fault (absent when the input ends, as in every older input):
//     u8   kind (see LinkFault), u16 the record whose Next it changes, u16 a target
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "plugin/commands/adapter_walk.h"
#include "host/sim/adapter_laying.h"

namespace {

using orvane::AdapterLists;
using orvane::sim::BentNext;
using orvane::sim::LinkFault;
// One adapter as the generator meant it, kept apart from the record the walk reads: the
// laying's own description, its texts as stored, NULs inside included.
using Planned = orvane::sim::MachineAdapter;

constexpr std::size_t kMaxAdapters = 400;
// Keeps one input's texts to 128 KB so hundreds of adapters with long texts still run at a
// useful rate under emulation.
constexpr std::size_t kTextBudgetUnits = 1u << 16;
constexpr std::size_t kLongTextMaxUnits = 16384;

// Named types, their neighbours and the extremes of the field.
constexpr std::uint32_t kInterestingTypes[] = {1,  6,  9,  23,  24,  37,  71,  131, 144,
                                               0,  5,  7,  53,  145, 0x106, 0x80000006u,
                                               0xFFFFFFFFu};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  // Little-endian; the low part is read first, in its own statement, because the order in
  // which the operands of one expression are evaluated is unspecified.
  std::uint16_t U16() {
    const unsigned low = U8();
    return static_cast<std::uint16_t>(low | (unsigned{U8()} << 8));
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (std::uint32_t{U16()} << 16);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A text mode byte, then its data:
//   0: no text at all (null address)
//   1: the empty text
//   2: u8 n, then n raw u16 units (any value: NUL, lone surrogates, non-characters)
//   3: u16 n (long), u16 first unit, u16 step: an arithmetic run through all 65536 units
//   4: raw prefix as in 2, a Bluetooth variant (u8 selector), raw suffix as in 2
//   5: u8 n, then n bytes taken as units 0..255 (ASCII and Latin-1)
std::u16string ReadRaw(Reader& in) {
  std::u16string text;
  const std::size_t n = in.U8();
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(in.U16()));
  return text;
}

const char16_t* const kBluetoothVariants[] = {
    u"Bluetooth", u"bluetooth", u"BLUETOOTH", u"Bluetoot", u"luetooth", u"BluetoothBluetooth",
    u"Bluet\u00f6oth", u"Blue tooth", u"Bluetooth\U0001F4F6",
};

bool ReadText(Reader& in, std::size_t& budget, std::u16string& text) {
  text.clear();
  switch (in.U8() % 6) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      text = ReadRaw(in);
      break;
    case 3: {
      std::size_t n = in.U16() % (kLongTextMaxUnits + 1);
      if (n > budget) n = budget;
      std::uint16_t unit = in.U16();
      const std::uint16_t step = in.U16();
      for (std::size_t i = 0; i < n; ++i, unit = static_cast<std::uint16_t>(unit + step)) {
        text.push_back(static_cast<char16_t>(unit));
      }
      break;
    }
    case 4: {
      text = ReadRaw(in);
      const std::size_t variants = sizeof kBluetoothVariants / sizeof kBluetoothVariants[0];
      text += kBluetoothVariants[in.U8() % variants];
      text += ReadRaw(in);
      break;
    }
    default: {
      const std::size_t n = in.U8();
      for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(in.U8()));
      break;
    }
  }
  budget -= text.size() < budget ? text.size() : budget;
  return true;
}

// The records laid as the system lays them, back to back in one heap block of exactly their
// size, and every text in a block of exactly its own size, so that a read past the buffer or
// past a text's terminator lands in a redzone; the differential check's machines bend their
// Next the same ways.
const orvane::sim::RecordLayout kLaid = {orvane::sim::kVistaRecordBytes,
                                          orvane::sim::TextPlace::InBlocksOfTheirOwn, 0};

// The records a walk that keeps to the buffer reads, in order.
std::vector<std::size_t> Walked(std::size_t count, const BentNext& bent) {
  std::vector<std::size_t> walked;
  for (std::size_t k = 0; k < count; ++k) {
    walked.push_back(k);
    if (bent.fault == LinkFault::None || k != bent.at) continue;
    if (bent.fault != LinkFault::SkipOne || bent.at + 2 >= count) break;
    ++k;  // the next record is skipped
  }
  return walked;
}

// Blocks allocated minus blocks freed by this thread while counting is on. Counted through
// the sanitizer's allocation hooks rather than its allocated-bytes statistic: that one is a
// 32-bit running total here, which wraps after a few gigabytes of allocations and then
// reports a false difference.
thread_local bool g_countBlocks = false;
thread_local long long g_liveBlocks = 0;

void CountAllocation(const volatile void*, std::size_t) {
  if (g_countBlocks) ++g_liveBlocks;
}

void CountRelease(const volatile void*) {
  if (g_countBlocks) --g_liveBlocks;
}

[[noreturn]] void Fail(std::size_t adapter, const char* what) {
  std::fprintf(stderr, "adapter walk property broken at adapter %zu: %s\n", adapter, what);
  std::abort();
}

// What the system's reader sees of a stored text: everything before its first NUL.
std::u16string Visible(bool present, const std::u16string& stored) {
  if (!present) return std::u16string();
  return stored.substr(0, stored.find(char16_t{0}));
}

const char16_t* ExpectedTypeName(std::uint32_t ifType) {
  switch (ifType) {
    case 1: return u"Other";
    case 6: return u"Ethernet";
    case 9: return u"Token-Ring";
    case 23: return u"PPP";
    case 24: return u"Software-Loopback";
    case 37: return u"ATM";
    case 71: return u"IEEE80211";
    case 131: return u"Tunnel";
    case 144: return u"IEEE1394";
    default: return u"";
  }
}

std::u16string ExpectedMac(const Planned& p) {
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string mac;
  if (p.addressLength != 6) return mac;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) mac.push_back(u':');
    mac.push_back(kHex[p.address[i] >> 4]);
    mac.push_back(kHex[p.address[i] & 0xF]);
  }
  return mac;
}

bool LooksLikeMac(const std::u16string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char16_t c = mac[i];
    const bool ok = i % 3 == 2 ? c == u':' : ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
    if (!ok) return false;
  }
  return true;
}

bool ContainsBluetooth(const std::u16string& text) {
  static const char16_t kWord[] = u"Bluetooth";
  const std::size_t n = 9;
  for (std::size_t start = 0; start + n <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < n && text[start + i] == kWord[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

// The primary adapter found from the end: the first one met there that is Ethernet, has a
// 6-byte address and no "Bluetooth" in its description.
std::u16string ExpectedPrimary(const std::vector<Planned>& plan) {
  for (std::size_t k = plan.size(); k-- > 0;) {
    const Planned& p = plan[k];
    if (p.ifType == 6 && p.addressLength == 6 && !ContainsBluetooth(Visible(p.hasDescription, p.description))) {
      return ExpectedMac(p);
    }
  }
  return std::u16string();
}

void Check(const std::vector<Planned>& plan, const AdapterLists& lists) {
  const std::size_t n = plan.size();
  // The walk's one block can only be missing when the heap has no room for it.
  if (!lists.Made()) Fail(0, "the lists were not made");
  const orvane::TextList macs = lists.MacAddresses();
  const orvane::TextList types = lists.TypeNames();
  const orvane::TextList descriptions = lists.Descriptions();
  const orvane::TextList friendlyNames = lists.FriendlyNames();
  if (macs.size() != n + 1) Fail(0, "MAC list is not one longer than the chain");
  if (types.size() != n + 1) Fail(0, "type list is not one longer than the chain");
  if (descriptions.size() != n + 1) Fail(0, "description list is not one longer than the chain");
  if (friendlyNames.size() != n + 1) Fail(0, "friendly-name list is not one longer than the chain");
  // The host reads each text up to a 0 unit, so one must follow every entry.
  for (const orvane::TextList list : {macs, types, descriptions, friendlyNames}) {
    for (std::size_t k = 0; k <= n; ++k) {
      if (list[k].data() == nullptr || list[k].data()[list[k].size()] != 0) Fail(k, "a text is not followed by a 0 unit");
    }
  }
  const std::u16string_view primary = lists.PrimaryMac();
  if (primary.data() == nullptr || primary.data()[primary.size()] != 0) Fail(0, "the primary MAC is not followed by a 0 unit");
  if (!macs[0].empty() || !types[0].empty() || !descriptions[0].empty() || !friendlyNames[0].empty()) {
    Fail(0, "entry 0 is not empty");
  }
  bool primaryListed = primary.empty();
  for (std::size_t k = 1; k <= n; ++k) {
    const Planned& p = plan[k - 1];
    const std::u16string mac(macs[k]);
    if (!mac.empty() && !LooksLikeMac(mac)) Fail(k, "MAC text is neither empty nor 17 lower-case hex characters");
    if (mac != ExpectedMac(p)) Fail(k, "MAC text does not match the address bytes and length");
    if (types[k] != ExpectedTypeName(p.ifType)) Fail(k, "wrong type name");
    if (descriptions[k] != Visible(p.hasDescription, p.description)) Fail(k, "description differs");
    if (friendlyNames[k] != Visible(p.hasFriendlyName, p.friendlyName)) Fail(k, "friendly name differs");
    if (!mac.empty() && mac == primary) primaryListed = true;
  }
  if (!primaryListed) Fail(0, "primary MAC is none of the listed MACs");
  if (primary != ExpectedPrimary(plan)) Fail(0, "primary MAC is not the last qualifying Ethernet adapter");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(CountAllocation, CountRelease);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  std::size_t budget = kTextBudgetUnits;
  const std::uint8_t countSelector = in.U8();
  std::vector<Planned> plan((countSelector & 0x80) != 0 ? in.U16() % (kMaxAdapters + 1) : countSelector % 16u);
  for (Planned& p : plan) {
    const std::uint8_t typeSelector = in.U8();
    p.ifType = (typeSelector & 0x80) != 0
                   ? in.U32()
                   : kInterestingTypes[typeSelector % (sizeof kInterestingTypes / sizeof kInterestingTypes[0])];
    const std::uint8_t lengthSelector = in.U8();
    p.addressLength = (lengthSelector & 0x80) != 0 ? in.U32() : lengthSelector % 10u;
    for (std::uint8_t& byte : p.address) byte = in.U8();
    p.hasDescription = ReadText(in, budget, p.description);
    p.hasFriendlyName = ReadText(in, budget, p.friendlyName);
  }
  BentNext bent;
  bent.fault = static_cast<LinkFault>(in.U8() % static_cast<std::uint8_t>(LinkFault::kCount));
  if (plan.empty()) bent.fault = LinkFault::None;
  if (bent.fault != LinkFault::None) {
    bent.at = in.U16() % plan.size();
    bent.target = in.U16() % (bent.at + 1);
  }
  const orvane::sim::LaidRecords chain(plan, kLaid, bent);
  std::vector<Planned> walked;
  for (std::size_t k : Walked(plan.size(), bent)) walked.push_back(plan[k]);
  // ASan's leak checker cannot run under qemu-i386, so the walk's heap is balanced by hand:
  // once its lists are gone, every block it allocated must have been freed.
  g_liveBlocks = 0;
  g_countBlocks = true;
  Check(walked, orvane::WalkAdapterRecords(chain.Buffer(), chain.Bytes()));
  g_countBlocks = false;
  if (g_liveBlocks != 0) Fail(0, "the walk leaves heap blocks behind");
  return 0;
}
