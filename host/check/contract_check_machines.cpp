// The machines group: the plug-in's own code on adapter machines it is served through its
// query (host/load/machine_query.h), each listing held to what the check's own oracle works out
// from the machine's adapters and the query protocol of docs/command.md ("How the adapters
// are read"). The oracle uses nothing of the plug-in's code: the protocol's sizes, the
// machine's own answers and the walk's rules, as that page states them.
#include <algorithm>
#include <string>
#include <vector>

#include "host/check/contract_check.h"
#include "plugin/system/adapter_record_layout.h"

namespace orvane::check {
namespace {

constexpr std::uint32_t kFirstQueryBytes = 30000;
constexpr std::uint32_t kMostKeptBytes = 1u << 20;
constexpr int kMostQueries = 4;
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kBufferOverflow = 111;
// What the walk reads of a record: a filled buffer smaller than this counts as a failed query.
constexpr std::uint32_t kReadBytes = adapter_layout::kCommandReadBytes;
constexpr std::uint32_t kEthernet = 6;
constexpr std::uint32_t kTunnel = 131;
constexpr std::uint32_t kIeee1394 = 144;
// The generated machines start here, so that their seeds are the ones a report names.
constexpr std::uint64_t kFirstSeed = 1;

std::string Quoted(const std::u16string& text) { return "\"" + sim::ToUtf8(text) + "\""; }

// A record's text as the walk reads it: up to its first 0 unit; a null one is empty.
std::u16string ReadText(bool present, const std::u16string& stored) {
  if (!present) return std::u16string();
  return stored.substr(0, std::min(stored.find(u'\0'), stored.size()));
}

// The records the walk reads of `count` laid ones, in order: every one up to a bent Next,
// which ends the list after its record unless it skips one record ahead inside the list.
std::vector<std::size_t> WalkedRecords(const sim::AdapterMachine& m, std::size_t count) {
  std::vector<std::size_t> walked;
  for (std::size_t k = 0; k < count; ++k) {
    walked.push_back(k);
    if (m.bent.fault == sim::LinkFault::None || k != m.bent.at) continue;
    if (m.bent.fault != sim::LinkFault::SkipOne || k + 2 >= count) break;
    ++k;  // the record after next comes next
  }
  return walked;
}

// The adapters a filled query lists: the machine's first ones, more of them for a growing
// list at each later query.
std::size_t ListedAtQuery(const sim::AdapterMachine& m, int query) {
  if (m.answering != sim::Answering::Growing) return m.listedAtFirst;
  return std::min(m.listedAtFirst + m.growBy * static_cast<std::size_t>(query - 1), m.adapters.size());
}

Listing ListingOfAdapters(const sim::AdapterMachine& m, std::size_t count) {
  Listing listing;
  for (const std::size_t k : WalkedRecords(m, count)) {
    const sim::MachineAdapter& a = m.adapters[k];
    listing.macs.push_back(MacText(a.address, a.addressLength));
    listing.types.push_back(TypeName(a.ifType));
    listing.descriptions.push_back(ReadText(a.hasDescription, a.description));
    listing.friendlyNames.push_back(ReadText(a.hasFriendlyName, a.friendlyName));
  }
  listing.primary = PrimaryOf(listing.macs, listing.types, listing.descriptions);
  return listing;
}

std::string SizesOf(const std::vector<sim::ServedQuery>& queries) {
  std::string text;
  for (const sim::ServedQuery& q : queries) text += (text.empty() ? "" : ", ") + std::to_string(q.given);
  return text.empty() ? "none" : text;
}

// What one machine of the group covers, so that the group can say it ran each case.
struct Coverage {
  bool bluetoothCandidate = false, tunnel = false, ieee1394 = false, eightByteAddress = false, noAddress = false,
       namesDiffer = false, retried = false, retriesRanOut = false, xpRecords = false, vistaRecords = false,
       emptyList = false, failedQuery = false;
};

void Cover(Coverage& c, const sim::AdapterMachine& m, const MachineExpectation& e) {
  const Listing& l = e.listing;
  for (std::size_t k = 0; k < l.macs.size(); ++k) {
    c.bluetoothCandidate |= l.types[k] == TypeName(kEthernet) && !l.macs[k].empty() &&
                            l.descriptions[k].find(u"Bluetooth") != std::u16string::npos;
    c.tunnel |= l.types[k] == TypeName(kTunnel);
    c.ieee1394 |= l.types[k] == TypeName(kIeee1394);
    c.namesDiffer |= l.descriptions[k] != l.friendlyNames[k] && !l.descriptions[k].empty() &&
                     !l.friendlyNames[k].empty();
  }
  if (!l.macs.empty()) {
    for (std::size_t k = 0; k < m.listedAtFirst && k < m.adapters.size(); ++k) {
      c.eightByteAddress |= m.adapters[k].addressLength == 8;
      c.noAddress |= m.adapters[k].addressLength == 0;
    }
    c.xpRecords |= m.layout.recordBytes == sim::kXpRecordBytes;
    c.vistaRecords |= m.layout.recordBytes == sim::kVistaRecordBytes;
  }
  const bool overflowed = !e.queries.empty() && e.queries.front().answer == kBufferOverflow;
  c.retried |= overflowed && e.kept && !l.macs.empty();
  c.retriesRanOut |= e.queries.size() == kMostQueries && e.queries.back().answer == kBufferOverflow;
  c.emptyList |= l.macs.empty() && m.answering == sim::Answering::NoData;
  c.failedQuery |= l.macs.empty() && m.answering == sim::Answering::OtherError;
}

// The first case the machines ran none of; empty when they ran every one.
std::string Uncovered(const Coverage& c) {
  const std::pair<bool, const char*> cases[] = {
      {c.bluetoothCandidate, "an Ethernet adapter with a MAC and \"Bluetooth\" in its description"},
      {c.tunnel, "a tunnel"},
      {c.ieee1394, "an IEEE 1394 adapter"},
      {c.eightByteAddress, "an 8-byte address"},
      {c.noAddress, "an adapter without an address"},
      {c.namesDiffer, "a description that differs from its friendly name"},
      {c.retried, "a list over the first query's size, listed after a retry"},
      {c.retriesRanOut, "a list that overflowed every query"},
      {c.xpRecords, "XP's 144-byte records"},
      {c.vistaRecords, "Vista's 376-byte records"},
      {c.emptyList, "a system with no adapters to list"},
      {c.failedQuery, "a query that failed"},
  };
  for (const auto& [covered, what] : cases) {
    if (!covered) return what;
  }
  return std::string();
}

sim::MachineAdapter Adapter(std::uint32_t ifType, std::uint32_t addressLength, std::u16string description,
                            std::u16string friendlyName, unsigned char first) {
  sim::MachineAdapter a;
  a.ifType = ifType;
  a.addressLength = addressLength;
  for (unsigned char i = 0; i < sizeof a.address; ++i) a.address[i] = static_cast<unsigned char>(first + 0x11 * i);
  a.hasDescription = true;
  a.hasFriendlyName = true;
  a.description = std::move(description);
  a.friendlyName = std::move(friendlyName);
  return a;
}

sim::AdapterMachine Machine(std::size_t recordBytes, sim::TextPlace texts, std::vector<sim::MachineAdapter> adapters,
                            sim::Answering answering = sim::Answering::AsWindows, std::uint32_t errorCode = 0) {
  sim::AdapterMachine m;
  m.layout.recordBytes = recordBytes;
  m.layout.texts = texts;
  m.listedAtFirst = adapters.size();
  m.adapters = std::move(adapters);
  m.answering = answering;
  m.errorCode = errorCode;
  return m;
}

// "seed 17 (...)" or "hand-made machine 2 (...)".
std::string NameOf(const sim::AdapterMachine& m, std::size_t index, std::size_t handMade) {
  const std::string which = index < handMade ? "hand-made machine " + std::to_string(index + 1)
                                             : "seed " + std::to_string(m.seed);
  return which + " (" + sim::DescribeMachine(m) + ")";
}

}  // namespace

std::vector<sim::AdapterMachine> ThreadMachines(std::size_t count) {
  // Many adapters with MACs, so that the threads' walks run side by side for a while, each
  // thread's texts and addresses unlike every other's; few enough that one query of 30000
  // bytes holds them, so that every command makes one query.
  constexpr std::size_t kAdapters = 96;
  std::vector<sim::AdapterMachine> machines;
  for (std::size_t t = 0; t < count; ++t) {
    const std::string thread = std::to_string(t + 1);
    std::vector<sim::MachineAdapter> adapters;
    for (std::size_t k = 0; k < kAdapters; ++k) {
      const std::string which = thread + "." + std::to_string(k + 1);
      const std::u16string text(which.begin(), which.end());
      sim::MachineAdapter a = Adapter(k % 8 == 7 ? kTunnel : kEthernet, 6, u"Ethernet Controller " + text,
                                      u"Thread Connection " + text, static_cast<unsigned char>(k));
      // Unlike the same adapter's of every other thread in each byte but the first.
      for (std::size_t i = 1; i < 6; ++i) a.address[i] = static_cast<unsigned char>(0x31 * t + 0x11 * i + k);
      adapters.push_back(std::move(a));
    }
    machines.push_back(Machine(sim::kXpRecordBytes, t % 2 == 0 ? sim::TextPlace::AfterAllRecords
                                                               : sim::TextPlace::AfterEachRecord,
                               std::move(adapters)));
  }
  return machines;
}

std::vector<sim::AdapterMachine> HandMadeMachines() {
  using sim::Answering;
  using sim::TextPlace;
  // A machine of every kind the rule tells apart: candidates before and after a Bluetooth
  // one, a tunnel without an address, IEEE 1394 with an 8-byte one, names unlike descriptions.
  const std::vector<sim::MachineAdapter> kinds = {
      Adapter(24, 0, u"Software Loopback Interface 1", u"Loopback Pseudo-Interface 1", 0x00),
      Adapter(kEthernet, 6, u"Intel(R) Ethernet Connection I219-V", u"Ethernet", 0x0a),
      Adapter(kEthernet, 6, u"Hyper-V Virtual Ethernet Adapter", u"vEthernet (Default Switch)", 0x20),
      Adapter(kEthernet, 6, u"Bluetooth Device (Personal Area Network)", u"Bluetooth Network Connection", 0x3c),
      Adapter(kTunnel, 0, u"Teredo Tunneling Pseudo-Interface", u"Teredo", 0x50),
      Adapter(kIeee1394, 8, u"1394 Net Adapter", u"1394 Connection", 0x60),
      Adapter(71, 6, u"Wi-Fi Direct Virtual Adapter", u"Local Area Connection* 2", 0x70),
  };
  // Over the first query's 30000 bytes in either record layout.
  std::vector<sim::MachineAdapter> many;
  for (std::size_t k = 0; many.size() < 240; ++k) many.push_back(kinds[k % kinds.size()]);
  return {
      Machine(sim::kVistaRecordBytes, TextPlace::AfterAllRecords, kinds),
      Machine(sim::kXpRecordBytes, TextPlace::AfterEachRecord, kinds),
      Machine(sim::kVistaRecordBytes, TextPlace::AfterEachRecord, many),
      Machine(sim::kXpRecordBytes, TextPlace::AfterAllRecords, many),
      Machine(sim::kVistaRecordBytes, TextPlace::AfterAllRecords, kinds, Answering::AlwaysOverflow),
      Machine(sim::kVistaRecordBytes, TextPlace::AfterAllRecords, {}, Answering::NoData),
      Machine(sim::kXpRecordBytes, TextPlace::AfterAllRecords, kinds, Answering::OtherError, 31),
  };
}

MachineExpectation ExpectFromMachine(sim::AdapterMachine machine, std::uint32_t firstBytes) {
  MachineExpectation e;
  std::uint32_t size = firstBytes;
  std::vector<std::uint64_t> room;
  while (static_cast<int>(e.queries.size()) < kMostQueries) {
    // The oracle's own buffer, as large as the command's: the machine lays into it.
    const std::uint32_t bytes = size == 0 ? 1 : size;
    room.assign(bytes / sizeof(std::uint64_t) + 1, 0);
    sim::ServedQuery q;
    q.given = size;
    q.answer = sim::AnswerQuery(machine, room.data(), &size);
    q.reported = size;
    e.queries.push_back(q);
    if (q.answer == kSuccess && bytes >= kReadBytes) {
      e.kept = std::min(q.given, kMostKeptBytes);
      e.listingKnown = machine.answering != sim::Answering::SucceedsEmpty;
      if (e.listingKnown) {
        e.listing = ListingOfAdapters(machine, ListedAtQuery(machine, static_cast<int>(e.queries.size())));
      }
      return e;
    }
    if (q.answer != kBufferOverflow) break;
  }
  return e;
}

std::string MachineDifference(const MachineExpectation& expected, const std::vector<sim::ServedQuery>& queries,
                              const Listing* listing) {
  for (std::size_t i = 0; i < expected.queries.size() || i < queries.size(); ++i) {
    const std::string query = "query " + std::to_string(i + 1);
    if (i >= queries.size()) {
      return query + " not made: expected one of " + std::to_string(expected.queries[i].given) + " bytes" +
             (i == 0 ? std::string() : ", the size the overflow of query " + std::to_string(i) + " asked for") +
             " (queries made: " + SizesOf(queries) + ")";
    }
    if (i >= expected.queries.size()) {
      return query + " of " + std::to_string(queries[i].given) + " bytes made, expected none after " +
             (i == kMostQueries ? std::string("four") : "an answer of " + std::to_string(queries[i - 1].answer)) +
             " (queries made: " + SizesOf(queries) + ")";
    }
    if (queries[i].given != expected.queries[i].given) {
      return query + " of " + std::to_string(queries[i].given) + " bytes, expected " +
             std::to_string(expected.queries[i].given) +
             (i == 0 ? std::string(" (30000, or the size the last filled query had)")
                     : " (the size the overflow asked for)");
    }
  }
  if (listing == nullptr || !expected.listingKnown) return std::string();
  const Listing& want = expected.listing;
  const Listing& got = *listing;
  if (got.macs.size() != want.macs.size()) {
    return std::to_string(got.macs.size()) + " adapters listed, " + std::to_string(want.macs.size()) + " by the rule";
  }
  static const char* const kNames[4] = {"MAC", "type", "description", "friendly name"};
  for (std::size_t k = 0; k < want.macs.size(); ++k) {
    const std::u16string* const w[4] = {&want.macs[k], &want.types[k], &want.descriptions[k], &want.friendlyNames[k]};
    const std::vector<std::u16string>* const g[4] = {&got.macs, &got.types, &got.descriptions, &got.friendlyNames};
    for (std::size_t a = 0; a < 4; ++a) {
      const std::u16string gotText = k < g[a]->size() ? (*g[a])[k] : u"<missing>";
      if (gotText != *w[a]) {
        return "adapter " + std::to_string(k + 1) + "'s " + kNames[a] + ": " + Quoted(gotText) + " listed, " +
               Quoted(*w[a]) + " by the rule";
      }
    }
  }
  if (got.primary != want.primary) {
    return "the primary MAC: " + Quoted(got.primary) + " listed, " + Quoted(want.primary) + " by the rule";
  }
  return std::string();
}

GroupResult CheckMachines(const CheckContext& context) {
  const char* const name = "machines";
  sim::MachineServing serving(context.module);
  if (serving.Problem() != nullptr) return {name, Status::Failed, serving.Problem()};
  std::vector<sim::AdapterMachine> machines = HandMadeMachines();
  const std::size_t handMade = machines.size();
  for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + context.machines; ++seed) {
    machines.push_back(sim::MachineFromSeed(seed));
  }
  // The size the plug-in keeps across commands: until a served query is filled it is the
  // system's own machine's, which the check cannot see.
  std::optional<std::uint32_t> kept;
  Coverage coverage;
  std::size_t commands = 0;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    // Twice: a fresh start, then a second command on arrays that already hold the count the
    // first one listed.
    std::optional<std::size_t> held;
    for (int round = 0; round < 2; ++round) {
      sim::AdapterMachine served = machines[i];
      std::vector<sim::ServedQuery> queries;
      OutputTexts outputs;
      sim::ServeOnThisThread(&served, &queries);
      std::string fault;
      try {
        fault = JudgedRun(context, StartSetups().front(), false, outputs, nullptr, held);
      } catch (...) {
        sim::ServeOnThisThread(nullptr, nullptr);
        throw;
      }
      sim::ServeOnThisThread(nullptr, nullptr);
      ++commands;
      const std::string where = NameOf(machines[i], i, handMade) + ", start " +
                                (held ? "again (arrays of " + std::to_string(*held) + ")" : std::string("fresh")) +
                                ": ";
      // Until a served query is filled, the size kept is the one this machine's own
      // adapters left: the oracle takes the command's first size, held to its range.
      const std::uint32_t first = queries.empty() ? kFirstQueryBytes : queries.front().given;
      if (!kept && (first < kFirstQueryBytes || first > kMostKeptBytes)) {
        return {name, Status::Failed,
                where + "query 1 of " + std::to_string(first) + " bytes, expected 30000 or a size kept"};
      }
      const MachineExpectation expected =
          ExpectFromMachine(machines[i], kept ? std::max(*kept, kFirstQueryBytes) : first);
      const bool read = !outputs.arrays[0].empty();
      const Listing got = ListingOf(outputs);
      const std::string difference = MachineDifference(expected, queries, read ? &got : nullptr);
      if (!difference.empty()) return {name, Status::Failed, where + difference};
      if (!fault.empty()) return {name, Status::Failed, where + fault};
      if (expected.kept) kept = expected.kept;
      if (!held) {
        Cover(coverage, machines[i], expected);
        held = expected.listingKnown ? expected.listing.macs.size() : got.macs.size();
      }
    }
  }
  const std::string missing = Uncovered(coverage);
  if (!missing.empty()) return {name, Status::Failed, "no machine held " + missing};
  return {name, Status::Ok,
          std::to_string(machines.size()) + " machines (" + std::to_string(handMade) + " hand-made, seeds " +
              std::to_string(kFirstSeed) + " to " + std::to_string(kFirstSeed + context.machines - 1) + "), " +
              std::to_string(commands) + " commands"};
}

}  // namespace orvane::check
