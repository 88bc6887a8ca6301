/*
 * Makes up a machine's adapter list from a seed and plays the system that answers queries for it.
 * MachineFromSeed draws every choice from one SeedStream in a fixed order, so a seed gives the
 * same machine again, and adding, dropping or moving a draw changes what existing seeds mean.
 * AnswerQuery then counts the queries put to that machine and, by its way of answering, returns an
 * error, asks for more room or lays the records in the caller's buffer. DescribeMachine puts the
 * choices into words for a reader.
 */
#include "host/sim/adapter_machine.h"

#include "plugin/system/adapter_record_layout.h"

namespace orvane::sim {
namespace {

namespace layout = adapter_layout;

constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr std::uint32_t kErrorNoData = 232;

// Named types, their neighbours and the extremes of the field, as the fuzzer has them.
constexpr std::uint32_t kInterestingTypes[] = {1,  6,  9,  23,  24,  37,  71,  131, 144,
                                               0,  5,  7,  53,  145, 0x106, 0x80000006u,
                                               0xFFFFFFFFu};
// None of these equals the success, overflow or no-data codes above, so this way of answering
// can't be mistaken for one of the others.
constexpr std::uint32_t kOtherErrors[] = {5, 8, 31, 87, 122, 0xFFFFFFFFu};
// Exact, differently cased, cut short, doubled and split forms of the word, so that a text search
// is tried on near misses as well as on matches.
const char16_t* const kBluetoothVariants[] = {
    u"Bluetooth", u"bluetooth", u"BLUETOOTH", u"Bluetoot", u"luetooth", u"BluetoothBluetooth",
    u"Bluet\u00f6oth", u"Blue tooth", u"Bluetooth\U0001F4F6",
};
const char16_t* const kWords[] = {
    u"Intel(R) Ethernet Connection", u"Realtek PCIe GbE Family Controller", u"Wi-Fi", u"Ethernet 2",
    u"Local Area Connection", u"Loopback Pseudo-Interface 1", u"TAP-Windows Adapter V9", u"vEthernet (WSL)",
    u"Teredo Tunneling", u"Netzwerkverbindung (\u00e4\u00f6\u00fc)", u"\u65e0\u7ebf\u7f51\u7edc\u8fde\u63a5",
    u"\U0001F310 uplink",
};
// Keeps one machine's texts to 128 KB, so that a few hundred adapters stay quick.
constexpr std::size_t kTextBudgetUnits = 1u << 16;

// Takes the array by reference, so a plain pointer doesn't compile. The 32-bit result suits
// SeedStream::Below.
template <typename T, std::size_t N>
constexpr std::uint32_t CountOf(const T (&)[N]) {
  return static_cast<std::uint32_t>(N);
}

// A few units of one sort: printable ASCII, any 16-bit value, Latin-1, or pairs and lone
// halves of surrogates.
std::u16string Units(SeedStream& s, std::uint32_t most) {
  std::u16string text;
  // The length may be 0, and the sort is drawn even then, so the number of draws before the units
  // is the same.
  const std::uint32_t n = s.Below(most + 1);
  const std::uint32_t sort = s.Below(4);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t unit = 0;
    switch (sort) {
      case 0: unit = 0x20 + s.Below(0x5F); break;
      case 1: unit = s.Below(0x10000); break;
      case 2: unit = s.Below(0x100); break;
      // Each half is drawn on its own from 0xD800 to 0xDFFF, so proper pairs come about only by
      // chance.
      default: unit = 0xD800 + s.Below(0x800); break;
    }
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

// One text of a record; false for a null pointer.
bool MakeText(SeedStream& s, std::size_t& budget, bool description, std::u16string& text) {
  text.clear();
  // Of 20 modes, 2 give a null pointer, 1 the empty text, 7 a known name, 3 random units and 1 a
  // long run. The other 6 are shared between Bluetooth texts and cut or broken names: 4 and 2 for
  // a description, 1 and 5 for a friendly name.
  const std::uint32_t mode = s.Below(20);
  if (mode < 2) return false;
  if (mode == 2) return true;  // the empty text
  if (mode < 10) {
    text = kWords[s.Below(CountOf(kWords))];
    if (s.OneIn(3)) text += u" #" + std::u16string(1, static_cast<char16_t>(u'0' + s.Below(10)));
  } else if (mode < 13) {
    text = Units(s, 24);
  } else if (mode < (description ? 17u : 14u)) {
    text = Units(s, 8);
    text += kBluetoothVariants[s.Below(CountOf(kBluetoothVariants))];
    text += Units(s, 8);
  } else if (mode < 19) {
    text = kWords[s.Below(CountOf(kWords))];
    // An embedded 0: what follows it is stored but no part of the text.
    text.push_back(s.OneIn(2) ? u'\0' : static_cast<char16_t>(0xDC00 + s.Below(0x400)));
    text += Units(s, 8);
  } else {
    // Long: an arithmetic run through the unit values, as the fuzzer makes them.
    std::size_t n = 256 + s.Below(4096);
    // With the budget used up the text comes out empty, but still present rather than null.
    if (n > budget) n = budget;
    std::uint32_t unit = s.Below(0x10000);
    const std::uint32_t step = s.Below(0x10000);
    for (std::size_t i = 0; i < n; ++i, unit = (unit + step) & 0xFFFFu) text.push_back(static_cast<char16_t>(unit));
  }
  // Stops at 0, since an unsigned budget would wrap round to a huge one when a text is longer than
  // what is left.
  budget -= text.size() < budget ? text.size() : budget;
  return true;
}

MachineAdapter MakeAdapter(SeedStream& s, std::size_t& budget) {
  MachineAdapter a;
  // 7 in 16 adapters are type 6, 8 in 16 take a listed type, and 1 in 16 takes any 32-bit value.
  const std::uint32_t type = s.Below(16);
  if (type < 7) {
    a.ifType = 6;
  } else if (type < 15) {
    a.ifType = kInterestingTypes[s.Below(CountOf(kInterestingTypes))];
  } else {
    a.ifType = static_cast<std::uint32_t>(s.Next());
  }
  // Half the lengths are 6, most others 0 to 8, and 1 in 16 is any 32-bit value, which can be far
  // more than the address field holds.
  const std::uint32_t length = s.Below(16);
  if (length < 8) {
    a.addressLength = 6;
  } else if (length < 15) {
    a.addressLength = s.Below(9);
  } else {
    a.addressLength = static_cast<std::uint32_t>(s.Next());
  }
  const std::uint64_t bytes = s.Next();
  // All eight bytes are filled whatever the length says, so bytes beyond a short length are not
  // zeros as a rule.
  for (std::size_t i = 0; i < sizeof a.address; ++i) a.address[i] = static_cast<unsigned char>(bytes >> (8 * i));
  a.hasDescription = MakeText(s, budget, true, a.description);
  a.hasFriendlyName = MakeText(s, budget, false, a.friendlyName);
  return a;
}

std::size_t AdapterCount(SeedStream& s) {
  // In 32 draws, 2 give no adapters, 19 give 1 to 8, 10 give 9 to 48, and 1 gives 49 to 348.
  const std::uint32_t size = s.Below(32);
  if (size < 2) return 0;
  if (size < 21) return 1 + s.Below(8);
  if (size < 31) return 9 + s.Below(40);
  // Enough, often, that the records need more than the first query's 30000 bytes. Rare,
  // since a chain's time grows with its adapters.
  return 49 + s.Below(300);
}

std::size_t Listed(const AdapterMachine& m) {
  if (m.answering != Answering::Growing) return m.listedAtFirst;
  // Relies on AnswerQuery having counted the present query already, so the first one adds nothing.
  // With 5 at first, growing by 3 and 14 in all, the queries list 5, 8, 11, 14 and then 14 again.
  const std::size_t listed = m.listedAtFirst + m.growBy * static_cast<std::size_t>(m.queries - 1);
  return listed < m.adapters.size() ? listed : m.adapters.size();
}

std::uint32_t Overflow(std::uint32_t* size, std::size_t needed) {
  *size = static_cast<std::uint32_t>(needed);
  return kErrorBufferOverflow;
}

// The bytes needed to lay the first `count` adapters of `m`.
std::size_t BytesNeeded(const AdapterMachine& m, std::size_t count) { return BytesToLay(m.adapters, count, m.layout); }

}  // namespace

std::uint64_t SeedStream::Next() {
  // A SplitMix64 step: the state only moves on by a constant, wrapping at 64 bits, and the lines
  // below mix a copy of it.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

AdapterMachine MachineFromSeed(std::uint64_t seed) {
  SeedStream s(seed);
  AdapterMachine m;
  m.seed = seed;
  m.freshProcess = s.OneIn(4);
  m.layout.recordBytes = s.OneIn(2) ? kXpRecordBytes : kVistaRecordBytes;
  m.layout.texts = s.OneIn(2) ? TextPlace::AfterEachRecord : TextPlace::AfterAllRecords;
  m.listedAtFirst = AdapterCount(s);
  m.layout.spareBytes = s.OneIn(2) ? 0 : 1 + s.Below(4096);
  // Of 32 draws, 24 answer as Windows, 3 grow, 2 give another error, and always overflowing, no
  // data and empty success get 1 each.
  const std::uint32_t answering = s.Below(32);
  if (answering < 24) {
    m.answering = Answering::AsWindows;
  } else if (answering < 27) {
    m.answering = Answering::Growing;
    m.growBy = 1 + s.Below(40);
  } else if (answering < 28) {
    m.answering = Answering::AlwaysOverflow;
  } else if (answering < 29) {
    m.answering = Answering::NoData;
  } else if (answering < 31) {
    m.answering = Answering::OtherError;
    m.errorCode = kOtherErrors[s.Below(CountOf(kOtherErrors))];
    m.errorAtSecondQuery = s.OneIn(2);
  } else {
    m.answering = Answering::SucceedsEmpty;
  }
  std::size_t budget = kTextBudgetUnits;
  // Room for three growths, so a growing list reaches its full length at the fourth query and then
  // stands still.
  const std::size_t all = m.listedAtFirst + 3 * m.growBy;
  for (std::size_t k = 0; k < all; ++k) m.adapters.push_back(MakeAdapter(s, budget));
  if (all > 0 && s.OneIn(4)) {
    // Runs from 1 to kCount - 1, so neither None nor kCount is drawn.
    m.bent.fault = static_cast<LinkFault>(1 + s.Below(static_cast<std::uint32_t>(LinkFault::kCount) - 1));
    // Drawn over all adapters, including those a growing machine lists only later; until then
    // LayAdapterRecords leaves the links straight.
    m.bent.at = s.Below(static_cast<std::uint32_t>(all));
    m.bent.target = s.Below(static_cast<std::uint32_t>(all));
    // Fewer bytes than the command reads of a record. With more, the "record" there would be
    // whatever the buffer holds (texts, in an exact buffer), whose pointers are no one's:
    // the two builds would read different memory, or crash, and compare as nothing.
    m.bent.cutLeft = layout::kRecordAlignment *
                     (1 + s.Below(static_cast<std::uint32_t>((layout::kCommandReadBytes - 1) / layout::kRecordAlignment)));
  }
  return m;
}

std::uint32_t AnswerQuery(AdapterMachine& m, void* buffer, std::uint32_t* size) {
  ++m.queries;
  // Read before Overflow writes the wanted size over it.
  const std::size_t given = *size;
  switch (m.answering) {
    case Answering::NoData:
      return kErrorNoData;
    case Answering::OtherError:
      // The error waits for the second query only if the first buffer is too small; a first buffer
      // with enough room gets the error at once.
      if (m.queries == 1 && m.errorAtSecondQuery && given < BytesNeeded(m, m.listedAtFirst)) {
        return Overflow(size, BytesNeeded(m, m.listedAtFirst) + m.layout.spareBytes);
      }
      return m.errorCode;
    case Answering::AlwaysOverflow:
      // Asks for more than was given each time, so coming back with the size asked for is still
      // not enough: two bare 376-byte records and 30000 bytes given ask for 31752.
      return Overflow(size, BytesNeeded(m, m.adapters.size()) + given + 1000);
    case Answering::SucceedsEmpty:
      // Asks for at most one record's bytes: 4096 spare bytes and 144-byte records give 4096 %
      // 145, which is 36. Later queries report success without touching the buffer or the size.
      if (m.queries == 1) return Overflow(size, m.layout.spareBytes % (m.layout.recordBytes + 1));
      return kErrorSuccess;
    default:
      break;
  }
  const std::size_t listed = Listed(m);
  if (listed == 0) return kErrorNoData;
  const std::size_t needed = BytesNeeded(m, listed);
  // Spare bytes are asked for but not insisted on: with 304 needed and 100 spare the caller is
  // told 404, yet a buffer of 304 is accepted.
  if (buffer == nullptr || given < needed) return Overflow(size, needed + m.layout.spareBytes);
  // Passes the caller's whole size, so a Next bent to the buffer's end is measured from there and
  // not from the last byte laid. No text blocks are passed, so the layout has to keep its texts in
  // the buffer.
  LayAdapterRecords(m.adapters, listed, m.layout, m.bent, static_cast<unsigned char*>(buffer), given);
  return kErrorSuccess;
}

std::string DescribeMachine(const AdapterMachine& m) {
  // Both tables are indexed by the enum's number, so their entries must keep the order in which
  // the enumerators are declared.
  static const char* const kAnswering[] = {"as Windows", "growing", "always overflowing", "no data",
                                           "another error", "success in too little room"};
  static const char* const kFaults[] = {"none", "itself", "earlier", "buffer end", "misaligned",
                                        "cut by the end", "far ahead", "skip one"};
  std::string text = std::string(m.freshProcess ? "fresh process, " : "") + std::to_string(m.listedAtFirst) + " adapters, " + std::to_string(m.layout.recordBytes) +
                     "-byte records, texts " + (m.layout.texts == TextPlace::AfterEachRecord ? "after each record" : "after all records") +
                     ", " + kAnswering[static_cast<int>(m.answering)];
  if (m.answering == Answering::Growing) text += " by " + std::to_string(m.growBy);
  if (m.answering == Answering::OtherError) text += " " + std::to_string(m.errorCode);
  text += ", overflow spare " + std::to_string(m.layout.spareBytes) + ", bent Next " + kFaults[static_cast<int>(m.bent.fault)];
  if (m.bent.fault != LinkFault::None) text += " at " + std::to_string(m.bent.at);
  return text;
}

}  // namespace orvane::sim
