/*
 * Puts a loaded plug-in through a row of check groups and returns a result for each: ok, failed
 * with the first fault, or skipped. CheckAll fixes the order, because later groups compare with
 * the fresh start's listing and the load cycles need the caller's own load gone. The starts and
 * compacting groups use JudgedRun, which adds block sizes, listing contents and the number of host
 * calls to JudgeCommand's verdict. The threads group calls the entry itself, its threads sharing
 * one simulated host. Guarded turns an exception into a failed group; finished results are noted
 * under a lock for reports made meanwhile.
 */
#include "host/check/contract_check.h"

#include <atomic>
#include <functional>
#include <exception>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"
#include "plugin/hostapi/call_block.h"
#include "host/load/call_watch.h"
#include "host/sim/concurrent_host.h"
#include "host/load/plugin_loader.h"
#include "host/sim/sim_host.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/load/import_table.h"
#endif

namespace orvane::check {
namespace {

constexpr std::size_t kTextBytes = sizeof(HostText);
// In parameter order, which Column's cases must follow. ListingFaults adds an "s" to each, as in
// "parameter 2 (types): ".
const char* const kArrayNames[4] = {"MAC", "type", "description", "friendly name"};

std::string Quoted(const std::u16string& text) { return "\"" + sim::ToUtf8(text) + "\""; }

GroupResult Ok(const char* name, std::string note = std::string()) { return {name, Status::Ok, std::move(note)}; }
GroupResult Failed(const char* name, std::string message) { return {name, Status::Failed, std::move(message)}; }
GroupResult Skipped(const char* name, std::string why) { return {name, Status::Skipped, std::move(why)}; }

const std::vector<std::u16string>& Column(const Listing& listing, std::size_t array) {
  switch (array) {
    case 0: return listing.macs;
    case 1: return listing.types;
    case 2: return listing.descriptions;
    default: return listing.friendlyNames;
  }
}

// The first difference between two listings, in words; empty when they are the same.
std::string Difference(const Listing& want, const std::string& wantFrom, const Listing& got,
                       const std::string& gotFrom) {
  // Comparing the MAC columns' lengths is enough: ListingFaults holds a plug-in's four columns to
  // one length, and the listing of a SystemView fills all four in step. The bounds test below
  // still keeps a shorter column from being read past its end.
  if (got.macs.size() != want.macs.size()) {
    return std::to_string(got.macs.size()) + " adapters " + gotFrom + ", " + std::to_string(want.macs.size()) +
           " " + wantFrom;
  }
  for (std::size_t k = 0; k < want.macs.size(); ++k) {
    for (std::size_t a = 0; a < 4; ++a) {
      const std::vector<std::u16string>& w = Column(want, a);
      const std::vector<std::u16string>& g = Column(got, a);
      if (k < w.size() && k < g.size() && w[k] != g[k]) {
        return "adapter " + std::to_string(k + 1) + "'s " + kArrayNames[a] + ": " + Quoted(w[k]) + " " + wantFrom +
               ", " + Quoted(g[k]) + " " + gotFrom;
      }
    }
  }
  if (want.primary != got.primary) {
    return "the primary MAC: " + Quoted(want.primary) + " " + wantFrom + ", " + Quoted(got.primary) + " " + gotFrom;
  }
  return std::string();
}

Listing ListingOf(const SystemView& view) {
  Listing listing;
  for (const SystemAdapter& a : view.adapters) {
    listing.macs.push_back(a.mac);
    listing.types.push_back(a.type);
    listing.descriptions.push_back(a.description);
    listing.friendlyNames.push_back(a.friendlyName);
  }
  // Derived by the same rule that ListingFaults applies to the plug-in's result, so that both
  // sides of a comparison choose the primary adapter alike.
  listing.primary = PrimaryOf(listing.macs, listing.types, listing.descriptions);
  return listing;
}

bool IsMacText(const std::u16string& text) {
  if (text.empty()) return true;
  // Six pairs of digits and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11
  // and 14, where i % 3 is 2. Empty text is accepted above because MacText gives it for an address
  // that is not 6 bytes long.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (i % 3 == 2) {
      if (c != u':') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
      return false;
    }
  }
  return true;
}

// A block of any other size than its elements need, after a run whose every resize was
// granted: the plug-in sized it wrongly.
std::vector<std::string> BlockSizeFaults(const sim::SimHost& host, const sim::CommandFrame& frame) {
  std::vector<std::string> faults;
  for (std::size_t n = 1; n <= 4; ++n) {
    const HostVariable& v = frame.Param(n);
    const std::uint32_t handle = GetArrayHandle(&v);
    if (v.kind != static_cast<std::uint8_t>(ValueKind::TextArray) || handle == 0) continue;
    // In 64 bits, so that no arraySize the plug-in wrote wraps round to the block's size.
    const std::int64_t elements = static_cast<std::int64_t>(GetArraySize(&v)) + 1;
    const std::int64_t want = elements * static_cast<std::int64_t>(kTextBytes);
    // Too large a block is a fault here, unlike in TextArrayFault: arraySize 4 needs room for
    // exactly 5 elements.
    if (static_cast<std::int64_t>(host.HandleSize(handle)) != want) {
      faults.push_back("parameter " + std::to_string(n) + ": block of " + std::to_string(host.HandleSize(handle)) +
                       " bytes for " + std::to_string(elements) + " elements");
    }
  }
  return faults;
}

// Each thread's host error record as the plug-in keeps it, read from outside. The DLL keeps
// it as the value of its one TLS index on each thread: the index is the one its calls of
// TlsSetValue name (its import pointed at a recorder), and each thread reads its value
// with TlsGetValue. The shared object keeps it in a thread_local of its own, which no
// host can read, and which no output of the command depends on.
class HostErrorWatch {
 public:
  explicit HostErrorWatch(void* module) : module_(module) {
#if defined(_WIN32)
    if (module_ == nullptr) return;
    // The index is static because the recorder is a plain function without an object, so all
    // watches of the process share it. It is reset before the import is replaced, or an index left
    // by an earlier watch would be read as this module's.
    g_index = TLS_OUT_OF_INDEXES;
    system_ = sim::ReplaceImport(static_cast<HMODULE>(module_), "KERNEL32.dll", "TlsSetValue",
                                 reinterpret_cast<void*>(&RecordingTlsSetValue));
    if (system_ == nullptr) problem_ = "the DLL imports no TlsSetValue: no thread keeps a host error record of its own";
#endif
  }
  ~HostErrorWatch() {
#if defined(_WIN32)
    // Puts the system's function back into the module's import, so the watch must end while the
    // module is still mapped. CheckAll lets go of the library only after the threads group has
    // returned.
    if (system_ != nullptr) sim::ReplaceImport(static_cast<HMODULE>(module_), "KERNEL32.dll", "TlsSetValue", system_);
#endif
  }
  // A copy would restore the import in its own destructor while the other watch still counted on
  // the recorder.
  HostErrorWatch(const HostErrorWatch&) = delete;
  HostErrorWatch& operator=(const HostErrorWatch&) = delete;

  // The calling thread's record; none where it cannot be read.
  std::optional<std::uint16_t> OnThisThread() {
#if defined(_WIN32)
    const DWORD index = g_index.load();
    if (system_ == nullptr) return std::nullopt;
    if (index == TLS_OUT_OF_INDEXES) {
      // Several threads may store this at once; they store a pointer to the same constant text,
      // and the pointer is atomic.
      problem_ = "the DLL stored no host error in a TLS slot in any command";
      return std::nullopt;
    }
    // The slot's value is the error itself and not the address of one, so its low 16 bits are
    // taken. A thread that never set the slot reads null, which comes out as 0, the value expected
    // after a command whose last call succeeded.
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(TlsGetValue(index)));
#else
    return std::nullopt;
#endif
  }
  // Why the records show the plug-in wrong without any output saying so; null when not.
  const char* Problem() const { return problem_; }
  // Whether the records could be read at all, and why not.
  bool Watched() const { return system_ != nullptr; }
  // On Windows this has a text whenever Watched() is false: either there was no module, or the
  // constructor set problem_. CheckThreads builds a string from it in just that case, where a null
  // would be undefined behaviour.
  const char* Unseen() const {
#if defined(_WIN32)
    return module_ == nullptr ? "no module to watch" : problem_.load();
#else
    return "the shared object keeps them where no host reads them";
#endif
  }

 private:
#if defined(_WIN32)
  static BOOL WINAPI RecordingTlsSetValue(DWORD index, LPVOID value) {
    // Notes the index and passes the call on, so that the plug-in's own storage works as without
    // the watch. The latest index wins.
    g_index.store(index);
    return TlsSetValue(index, value);
  }
  static inline std::atomic<DWORD> g_index{TLS_OUT_OF_INDEXES};
#endif
  void* module_ = nullptr;
  // The function the import pointed at before, and at the same time the sign that the replacement
  // took place; it stays null outside Windows.
  void* system_ = nullptr;
  std::atomic<const char*> problem_{nullptr};
};

}  // namespace

const char* StatusName(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Failed: return "failed";
    case Status::Skipped: return "skipped";
  }
  return "";
}

// Tells an array with nothing past element 0 (0) from no array at all (nullopt). ExpectedHostCalls
// charges the second 5 calls more.
HeldElements HeldBy(const StartSetup& setup) {
  HeldElements held;
  for (std::size_t n = 0; n < 4; ++n) {
    switch (setup.params[n]) {
      case ParamStart::Fresh: held[n] = 0; break;
      case ParamStart::Larger: held[n] = kLargerOldElements; break;
      case ParamStart::Undefined: held[n] = std::nullopt; break;
    }
  }
  return held;
}

HeldElements HeldAgain(std::size_t elements) { return {elements, elements, elements, elements}; }

// Adds up the calls array by array, plus one outside the arrays. For 2 adapters, a fresh array
// costs 3 + 2 * 3 = 9 calls, an undefined one 5 + 3 + 6 = 14 and one of 32 old texts (32 - 2 + 3)
// + 6 = 39. The whole command then takes 37 calls from fresh, 57 from undefined, 157 from larger
// and 77 from mixed. Arrays that already hold 2 cost only their 6, so 25 in all.
std::size_t ExpectedHostCalls(const HeldElements& held, std::size_t adapters) {
  std::size_t calls = 1;
  for (const std::optional<std::size_t>& elements : held) {
    const std::size_t old = elements.value_or(0);
    if (!elements) calls += 5;
    if (adapters > old) calls += 3;
    if (adapters < old) calls += old - adapters + 3;
    calls += 2 * (adapters + 1);
  }
  return calls;
}

std::size_t ExpectedHostCalls(const StartSetup& setup, std::size_t adapters) {
  return ExpectedHostCalls(HeldBy(setup), adapters);
}

// Judges one command with no failing call and returns its first fault, or empty text. The tests
// run from the run's own faults to the listing's contents and then the call count, since the count
// can be predicted only from a listing known to be well formed.
std::string JudgedRun(const CheckContext& context, const StartSetup& setup, bool compacting, OutputTexts& outputs,
                      std::size_t* moved, std::optional<std::size_t> again) {
  RunOptions options;
  options.heap = context.heap;
  options.arm = [compacting](sim::SimHost& host) { host.SetCompacting(compacting); };
  if (again) {
    // Replaces all four start values, whatever the set-up made, and releases each old one first
    // because the frame's owner changes nothing else about it. With again = 2 every array holds
    // the empty text, "earlier text 1" and "earlier text 2".
    options.adjust = [&again](sim::SimHost& host, sim::CommandFrame& frame) {
      std::vector<std::u16string> old{u""};
      for (std::size_t i = 1; i <= *again; ++i) {
        const std::string number = std::to_string(i);
        old.push_back(u"earlier text " + std::u16string(number.begin(), number.end()));
      }
      for (std::size_t n = 1; n <= 4; ++n) {
        host.Release(frame.Param(n));
        frame.Param(n) = host.MakeTextArray(old);
      }
    };
  }
  std::vector<std::string> blockFaults;
  std::size_t blocksMoved = 0;
  // The host lives only inside JudgeCommand, so what is wanted of it is copied out here, while the
  // outputs are still alive.
  options.inspect = [&](const sim::SimHost& host, const sim::CommandFrame& frame) {
    blockFaults = BlockSizeFaults(host, frame);
    blocksMoved = host.BlocksMoved();
  };
  const CommandRun run = JudgeCommand(context.entry, setup, options);
  // Handed over ahead of all the tests, so the caller gets the number even when a fault is
  // returned.
  if (moved != nullptr) *moved = blocksMoved;
  // Not a machine without adapters: even then the command writes element 0 and the result.
  if (run.hostCalls == 0) return "the plug-in made no host call";
  if (!run.faults.empty()) return run.faults.front();
  // Set once the run itself is sound, before the tests of sizes and contents. A caller can
  // therefore find readable outputs next to a fault; CheckStarts relies on that to keep the fresh
  // listing.
  outputs = run.outputs;
  if (!blockFaults.empty()) return blockFaults.front();
  const std::vector<std::string> listingFaults = ListingFaults(run.outputs);
  if (!listingFaults.empty()) return listingFaults.front();
  // Element 0 is no adapter. The subtraction cannot wrap, because ListingFaults has already
  // reported an array without an element 0.
  const std::size_t adapters = run.outputs.arrays[0].size() - 1;
  const std::size_t expected = ExpectedHostCalls(again ? HeldAgain(*again) : HeldBy(setup), adapters);
  if (run.hostCalls != expected) {
    std::string message = std::to_string(run.hostCalls) + " host calls, expected " + std::to_string(expected) +
                          " for " + std::to_string(adapters) + " adapters";
    // Names the first call beyond the expected number: with 39 calls made and 37 expected, that is
    // call 38.
    if (run.hostCalls > expected) message += "; call " + std::to_string(expected + 1) + " was " + CallName(run, expected + 1);
    return message;
  }
  return std::string();
}

Listing ListingOf(const OutputTexts& outputs) {
  Listing listing;
  for (std::size_t a = 0; a < 4; ++a) {
    const std::vector<std::u16string>& texts = outputs.arrays[a];
    std::vector<std::u16string>& column = a == 0 ? listing.macs
                                          : a == 1 ? listing.types
                                          : a == 2 ? listing.descriptions
                                                   : listing.friendlyNames;
    // Drops element 0, so that index k is adapter k + 1 in every column. An empty array is left as
    // an empty column, since begin() + 1 would lie past its end.
    if (!texts.empty()) column.assign(texts.begin() + 1, texts.end());
  }
  listing.primary = outputs.result;
  return listing;
}

std::vector<std::string> ListingFaults(const OutputTexts& outputs) {
  std::vector<std::string> faults;
  for (std::size_t a = 0; a < 4; ++a) {
    const std::vector<std::u16string>& texts = outputs.arrays[a];
    const std::string p = "parameter " + std::to_string(a + 1) + " (" + kArrayNames[a] + "s): ";
    if (texts.empty() || !texts[0].empty()) {
      faults.push_back(p + "element 0 is " + (texts.empty() ? std::string("missing") : Quoted(texts[0])) +
                       ", expected the empty text");
    }
    if (texts.size() != outputs.arrays[0].size()) {
      faults.push_back(p + std::to_string(texts.size()) + " elements, parameter 1 has " +
                       std::to_string(outputs.arrays[0].size()));
    }
  }
  // Faults of shape end the work here, because the tests below index all four columns by the
  // length of the first.
  if (!faults.empty()) return faults;
  const Listing listing = ListingOf(outputs);
  for (std::size_t k = 0; k < listing.macs.size(); ++k) {
    if (!IsMacText(listing.macs[k])) {
      faults.push_back("adapter " + std::to_string(k + 1) + "'s MAC " + Quoted(listing.macs[k]) +
                       " is neither 17 characters of lower-case hex with colons nor empty");
    }
    // An empty type is allowed, as TypeName gives empty text for a number it has no name for. The
    // numbers listed below must keep step with TypeName's cases, or a name added there would be
    // reported as unknown.
    bool known = listing.types[k].empty();
    for (const std::uint32_t type : {1u, 6u, 9u, 23u, 24u, 37u, 71u, 131u, 144u}) known |= listing.types[k] == TypeName(type);
    if (!known) {
      faults.push_back("adapter " + std::to_string(k + 1) + "'s type " + Quoted(listing.types[k]) +
                       " is none of the nine type names");
    }
  }
  // Worked out from the plug-in's own columns, so the result can be judged even where the system's
  // adapter query is not available.
  const std::u16string primary = PrimaryOf(listing.macs, listing.types, listing.descriptions);
  if (listing.primary != primary) {
    faults.push_back("the result " + Quoted(listing.primary) + " is not the primary adapter's MAC " + Quoted(primary));
  }
  return faults;
}

std::u16string PrimaryOf(const std::vector<std::u16string>& macs, const std::vector<std::u16string>& types,
                         const std::vector<std::u16string>& descriptions) {
  std::u16string primary;
  for (std::size_t k = 0; k < macs.size() && k < types.size() && k < descriptions.size(); ++k) {
    // There is no early exit, so the last adapter that fits wins: with fitting adapters at 0 and
    // 2, the MAC of 2 is returned. When none fits the text stays empty. The search for "Bluetooth"
    // is case-sensitive.
    if (types[k] == u"Ethernet" && !macs[k].empty() && descriptions[k].find(u"Bluetooth") == std::u16string::npos) {
      primary = macs[k];
    }
  }
  return primary;
}

std::u16string TypeName(std::uint32_t ifType) {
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

std::u16string MacText(const unsigned char* address, std::size_t length) {
  if (length != 6 || address == nullptr) return u"";
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string text;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i != 0) text += u':';
    // The high half of the byte comes first: 0x1A gives "1" and then "a". The digits are
    // lower-case, as IsMacText demands.
    text += kHex[address[i] >> 4];
    text += kHex[address[i] & 0xF];
  }
  return text;
}

GroupResult CheckHandshake(const CheckContext& context) {
  const char* const name = "handshake";
  // Both selectors have to initialise the plug-in, each with a host of its own, so that nothing
  // from the first handshake can help the second.
  for (const std::int32_t selector : {-1, -200}) {
    sim::SimHost host;
    sim::Harness harness(host, context.entry);
    const sim::InitOutcome init = harness.Initialise(selector);
    if (!init.ok) return Failed(name, "selector " + std::to_string(selector) + ": " + init.message);
    if (host.CallCount() != 0) {
      return Failed(name, "selector " + std::to_string(selector) + " made " + std::to_string(host.CallCount()) +
                              " host call(s), the first " + host.Log().front().text + "; expected none");
    }
    // Ignored selectors, before and after the command ran once.
    for (int round = 0; round < 2; ++round) {
      // Most of these lie right beside a selector that does something: 0 and 2 beside 1, -2 beside
      // -1, and -201 beside -200.
      for (const std::int32_t ignored : {0, 2, -2, 1000, -201, 0x7FFFFFFF}) {
        unsigned char data[64];
        unsigned char result[64];
        std::memset(data, 0x5A, sizeof data);
        // The two fills differ, so that even bytes copied from one buffer to the other would show.
        std::memset(result, 0xC3, sizeof result);
        // Remembers where this call's entries will begin, so that the message can name the first
        // host call made.
        const std::size_t logged = host.Log().size();
        const std::size_t calls = harness.Call(ignored, AddressOf(data), 77, AddressOf(result));
        const std::string which = "after selector " + std::to_string(selector) + ", " +
                                  (round == 0 ? "before" : "after") + " a command, selector " +
                                  std::to_string(ignored);
        if (calls != 0) {
          return Failed(name, which + " made " + std::to_string(calls) + " host call(s), the first " +
                                  host.Log()[logged].text + "; expected none");
        }
        for (std::size_t i = 0; i < sizeof data; ++i) {
          if (data[i] != 0x5A) return Failed(name, which + " changed byte " + std::to_string(i) + " of its data");
          if (result[i] != 0xC3) return Failed(name, which + " changed byte " + std::to_string(i) + " of its result");
        }
      }
      // The command between the rounds shows whether having run one makes the plug-in answer an
      // ignored selector. Its outputs are left to CheckStarts; problems the host noted in it are
      // still reported after the rounds.
      if (round == 0) {
        sim::CommandFrame frame;
        PrepareFrame(host, frame, StartSetups()[0]);
        const sim::StartLabel label(StartSetups()[0].name);
        harness.Run(frame);
        harness.Release(frame);
      }
    }
    if (!host.Problems().empty()) return Failed(name, "after selector " + std::to_string(selector) + ": " + host.Problems().front());
  }
  return Ok(name);
}

// Runs the command from every set-up, holds the later listings to the fresh one, runs it again on
// arrays of the right size and last compares with the system's query. `listing` and `listed` are
// results for the later groups and can be set even when this group fails.
GroupResult CheckStarts(const CheckContext& context, const SystemView& reference, Listing& listing, bool& listed) {
  const char* const name = "starts";
  listed = false;
  Listing first;
  for (const StartSetup& setup : StartSetups()) {
    OutputTexts outputs;
    const std::string fault = JudgedRun(context, setup, false, outputs);
    // The fresh start's listing is the one the later groups compare with, whenever its
    // outputs could be read, even when this group fails on what they say.
    if (&setup == &StartSetups().front() && !outputs.arrays[0].empty()) {
      listing = ListingOf(outputs);
      listed = true;
    }
    if (!fault.empty()) return Failed(name, std::string("start ") + setup.name + ": " + fault);
    const Listing got = ListingOf(outputs);
    // Told by address, which works because StartSetups() returns one static vector and the loop
    // takes its entries by reference.
    if (&setup == &StartSetups().front()) {
      first = got;
      continue;
    }
    const std::string difference = Difference(first, "from fresh", got, std::string("from ") + setup.name);
    if (!difference.empty()) return Failed(name, std::string("start ") + setup.name + ": " + difference);
  }
  // The second command on the same parameters: arrays of the right size need no resize.
  if (listed) {
    const std::size_t count = first.macs.size();
    const std::string which = "start again (arrays that already hold " + std::to_string(count) + " elements): ";
    OutputTexts outputs;
    // Passing the count makes both resize terms of ExpectedHostCalls drop out, so a needless
    // resize shows as a wrong number of calls.
    const std::string fault = JudgedRun(context, StartSetups().front(), false, outputs, nullptr, count);
    if (!fault.empty()) return Failed(name, which + fault);
    const std::string difference = Difference(first, "from fresh", ListingOf(outputs), "from again");
    if (!difference.empty()) return Failed(name, which + difference);
  }
  if (reference.available) {
    // One comparison covers all starts, since the others have already been found equal to the
    // fresh one.
    const std::string difference = Difference(ListingOf(reference), "from the system's adapter query", first,
                                              "from the plug-in");
    if (!difference.empty()) return Failed(name, "start fresh: " + difference);
    return Ok(name, std::to_string(first.macs.size()) + " adapters, as the system's adapter query lists them");
  }
  return Ok(name, std::to_string(first.macs.size()) + " adapters, the same from every start");
}

GroupResult CheckCompacting(const CheckContext& context, const Listing& listing) {
  const char* const name = "compacting";
  for (const StartSetup& setup : StartSetups()) {
    OutputTexts outputs;
    std::size_t moved = 0;
    const std::string fault = JudgedRun(context, setup, true, outputs, &moved);
    if (!fault.empty()) return Failed(name, std::string("start ") + setup.name + ": " + fault);
    const std::string difference =
        Difference(listing, "under the strict host", ListingOf(outputs), "under the compacting host");
    if (!difference.empty()) return Failed(name, std::string("start ") + setup.name + ": " + difference);
    // A run in which nothing moved says nothing about a plug-in that keeps a block's address
    // across a host call, so it does not count as a pass.
    if (moved == 0) return Failed(name, std::string("start ") + setup.name + ": the host moved no block");
  }
  // The result's own block moving at every host call: the slot word is the block's handle,
  // so the result must be written where the handle says after the result call.
  sim::SimHost host;
  host.SetCompacting(true);
  sim::Harness harness(host, context.entry);
  const sim::InitOutcome init = harness.Initialise();
  if (!init.ok) return Failed(name, "the handshake: " + init.message);
  sim::CommandFrame frame;
  PrepareFrame(host, frame, StartSetups()[0]);
  HostVariable holder = host.MakeHandleRecord(sizeof(HostText));
  // The word at offset 6 of the record is the block's handle, which is the address of the word
  // that holds the block's address.
  const std::uint32_t block = LoadAt<std::uint32_t>(&holder, 6);
  StoreAt(host.HandleData(block), 0, host.MakeText(u"previous result"));
  const std::int64_t liveBefore = context.heap != nullptr ? context.heap->liveBlocks() : 0;
  // The handle is passed where a frame would give the address of its result slot; the plug-in
  // follows both the same way. The frame's own result is not involved and goes with the frame.
  const std::size_t calls = harness.Call(1, frame.ParamsAddress(), 0, block);
  const std::int64_t leaked = context.heap != nullptr ? context.heap->liveBlocks() - liveBefore : 0;
  const std::string which = "the result in a block that moves at every host call: ";
  std::string fault;
  // The block's address is asked for anew, because the host has moved the block since the text was
  // stored in it.
  HostText result = LoadAt<HostText>(host.HandleData(block));
  const std::size_t expected = ExpectedHostCalls(StartSetups()[0], listing.macs.size());
  if (!host.Problems().empty()) {
    fault = host.Problems().front();
  } else if (calls != expected) {
    fault = std::to_string(calls) + " host calls, expected " + std::to_string(expected);
  } else if (host.TextContent(result) != listing.primary) {
    const std::optional<std::u16string> text = host.TextContent(result);
    fault = "the block holds " + (text ? Quoted(*text) : host.NameOfText(result)) + ", expected " +
            Quoted(listing.primary);
  }
  // The text goes first, while its block still exists, and only if it is live. All three releases
  // must come before the leak report is read.
  if (host.IsLiveText(result)) host.ReleaseText(result);
  host.Release(holder);
  harness.Release(frame);
  // The host's problems are asked for a second time because the releases can add to them. An
  // earlier fault keeps its place as the one reported.
  if (fault.empty() && !host.Problems().empty()) fault = host.Problems().front();
  if (fault.empty() && !host.LeakReport().empty()) fault = "leak: " + host.LeakReport().front();
  if (fault.empty() && leaked != 0) fault = "the plug-in's heap holds " + std::to_string(leaked) + " more blocks";
  if (!fault.empty()) return Failed(name, which + fault);
  return Ok(name);
}

// A first run without failures gives the number of calls, then the command is run once for each of
// them with that call failing. With 2 adapters and the counts of ExpectedHostCalls, that is 37 +
// 57 + 157 + 77 = 328 runs.
GroupResult CheckHostFaults(const CheckContext& context) {
  const char* const name = "host-faults";
  std::size_t runs = 0;
  for (const StartSetup& setup : StartSetups()) {
    RunOptions strict;
    strict.heap = context.heap;
    strict.arm = [](sim::SimHost& host) { host.SetCompacting(false); };
    const CommandRun baseline = JudgeCommand(context.entry, setup, strict);
    if (!baseline.faults.empty()) {
      return Failed(name, std::string("start ") + setup.name + ", no call failing: " + baseline.faults.front());
    }
    for (std::size_t k = 1; k <= baseline.hostCalls; ++k) {
      RunOptions options = strict;
      // Assigning arm replaces the strict one as a whole, so the strict mode has to be set again
      // here.
      options.arm = [k](sim::SimHost& host) {
        host.SetCompacting(false);
        host.FailNthCall(k);
      };
      CommandRun run;
      try {
        // JudgeCommand and not JudgedRun: after a failed call the arrays may rightly hold fewer
        // texts or a block of another size, and only their soundness is asked for.
        run = JudgeCommand(context.entry, setup, options);
      } catch (const std::exception& e) {
        // Caught here and not left to Guarded, so that the message can name the start and the
        // call. This text goes in first and is the one reported; the baseline's log has no
        // injected call, so the test below adds a second fault behind it.
        run.faults.push_back(e.what());
        run.log = baseline.log;
      }
      ++runs;
      // Makes sure that the failure took place. A run that ended before call k would otherwise
      // pass without having tried anything.
      if (run.log.size() < k || !run.log[k - 1].injected) run.faults.push_back("the call meant to fail did not");
      if (!run.faults.empty()) {
        return Failed(name, std::string("start ") + setup.name + ", host call " + std::to_string(k) + " (" +
                                CallName(baseline, k) + ") failing: " + run.faults.front());
      }
    }
  }
  // A plug-in that makes no host call leaves nothing to fail: no run is no pass.
  if (runs == 0) return Failed(name, "no run: the plug-in made no host call in any start, so there was no call to fail");
  return Ok(name, std::to_string(runs) + " runs, each with one host call failing");
}

// Runs each thread's commands alone first, then all threads side by side on one host, and holds
// every outcome to the one the same thread and start gave alone. A last command per thread, taken
// in turn, shows whether the host error record is kept thread by thread.
GroupResult CheckThreads(const CheckContext& context) {
  const char* const name = "threads";
  struct Outcome {
    OutputTexts outputs;
    // Set only when the outputs are unsound, and then `outputs` stays empty.
    std::size_t hostCalls = 0;
    std::string fault;
  };
  // Each thread lists a machine of its own, so that whatever threads share is written with
  // different bytes; where the query cannot be served they all list the system's.
  sim::MachineServing serving(context.module);
  const bool served = serving.Problem() == nullptr;
  const std::vector<sim::AdapterMachine> machines = ThreadMachines(context.threads);
  // Stands before the handshake, so that every TlsSetValue call the plug-in makes in this group
  // goes through the recorder.
  HostErrorWatch errors(context.module);
  sim::SimHost host;
  // One thread's host call would move another thread's block while that thread writes an
  // element without a lock: the plug-in does not claim to work against such a host.
  host.SetCompacting(false);
  sim::ConcurrentHost front(host);
  const sim::InitOutcome init = sim::ConcurrentHost::Initialise(context.entry, -1);
  if (!init.ok) return Failed(name, "the handshake: " + init.message);
  // Odd threads have their result call fail, each with an error of its own: what the
  // thread's host error record must hold after its command.
  const auto failing = [](std::size_t t) { return t % 2 == 1; };
  // Differs from thread to thread and is not 0: t = 1 gives 0x101, which is 257, and t = 3 gives
  // 259. A record holding another thread's error is thus told from its own and from success.
  const auto errorOf = [](std::size_t t) { return static_cast<std::uint16_t>(0x100 + t); };
  const auto armThread = [&](std::size_t t) {
    front.ClearFailuresOnThisThread();
    if (failing(t)) front.FailOnThisThread(kHostSetTextResult, std::nullopt, errorOf(t));
  };
  // One command on the calling thread. The set-up and the judging go through WithHost, but the
  // plug-in's call does not, so that the commands of several threads can overlap.
  const auto one = [&](const StartSetup& setup, std::size_t t, const std::function<void()>* beforeAnswer = nullptr) {
    sim::AdapterMachine machine = machines[t];
    if (served) sim::ServeOnThisThread(&machine, nullptr, beforeAnswer);
    // The frame is the host's memory, made and let go of on the host's side.
    std::unique_ptr<sim::CommandFrame> made;
    FrameBytes before;
    front.WithHost([&](sim::SimHost& h) {
      made = std::make_unique<sim::CommandFrame>();
      PrepareFrame(h, *made, setup);
      before = CopyFrame(*made);
    });
    sim::CommandFrame& frame = *made;
    const std::size_t callsBefore = sim::ConcurrentHost::CallsOnThisThread();
    try {
      context.entry(1, frame.ParamsAddress(), 0, frame.ResultSlotAddress());
    } catch (...) {
      // The thread was given a pointer to the local `machine`, so it has to be taken back on this
      // way out as well, before the stack frame goes.
      sim::ServeOnThisThread(nullptr, nullptr);
      throw;
    }
    sim::ServeOnThisThread(nullptr, nullptr);
    const std::size_t calls = sim::ConcurrentHost::CallsOnThisThread() - callsBefore;
    return front.WithHost([&](sim::SimHost& h) {
      Outcome outcome;
      outcome.hostCalls = calls;
      const std::vector<std::string> faults = OutputFaults(h, frame, before);
      if (faults.empty()) {
        outcome.outputs = ReadOutputs(h, frame);
      } else {
        outcome.fault = faults.front();
      }
      // Outputs are released whether sound or not, so that the leak report after the last command
      // covers all of them.
      for (std::size_t n = 1; n <= 4; ++n) h.Release(frame.Param(n));
      h.ReleaseText(frame.Result());
      if (h.Log().size() > 100000) h.ClearLog();
      made.reset();
      return outcome;
    });
  };
  const std::vector<StartSetup>& setups = StartSetups();
  // What each thread's machine gives each start alone, with the thread's failures.
  std::vector<std::vector<Outcome>> alone(context.threads);
  for (std::size_t t = 0; t < context.threads; ++t) {
    // Armed as in the runs side by side, so that an odd thread is compared with a run whose result
    // call failed too.
    armThread(t);
    for (const StartSetup& setup : setups) {
      alone[t].push_back(one(setup, t));
      if (!alone[t].back().fault.empty()) {
        // The failures belong to the calling thread, which goes on to the later groups, so they
        // are cleared on this early return too.
        front.ClearFailuresOnThisThread();
        return Failed(name, "thread " + std::to_string(t + 1) + "'s machine, start " + setup.name +
                                " alone: " + alone[t].back().fault);
      }
    }
  }
  front.ClearFailuresOnThisThread();
  // Each thread writes only its own entry, and the entries are read after the joins, so no lock is
  // needed.
  std::vector<std::string> firstMismatch(context.threads);
  std::vector<std::string> errorMismatch(context.threads);
  const std::int64_t liveBefore = context.heap != nullptr ? context.heap->liveBlocks() : 0;
  // Every thread's next command starts when every thread is ready for it, so that their
  // walks, which make no host call, run side by side.
  std::atomic<std::size_t> arrived{0};
  std::atomic<std::size_t> round{0};
  const auto together = [&] {
    // Read before the arrival is counted. Read afterwards, it could already be the next round's
    // number, and the thread would wait for a round that nobody completes.
    const std::size_t mine = round.load();
    if (++arrived == context.threads) {
      // Reset before the round moves on: a thread let go by the new round may arrive at the next
      // meeting at once, and a later reset would wipe out its arrival.
      arrived = 0;
      ++round;
    } else {
      while (round.load() == mine) std::this_thread::yield();
    }
  };
  // And each query is answered when every thread has asked (or after many turns, should a
  // command make no query or more than one), so that the walks after it start together.
  std::atomic<std::size_t> asked{0};
  const std::function<void()> meet = [&] {
    // Rounds this query's number up to a multiple of the thread count, so the counter never needs
    // a reset. With 4 threads the 4th query waits for 4 and goes on at once, while the 5th waits
    // for the 8th.
    const std::size_t all = (++asked + context.threads - 1) / context.threads * context.threads;
    for (std::size_t turns = 0; asked.load() < all && turns < 100000; ++turns) std::this_thread::yield();
  };
  std::atomic<std::size_t> turn{0};
  {
    // The threads themselves are the host's, not the plug-in's, in any heap count.
    sim::HostSideScope scope;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < context.threads; ++t) {
      threads.emplace_back([&, t] {
        armThread(t);
        const std::string thread = "thread " + std::to_string(t + 1) + " of " + std::to_string(context.threads);
        bool crashed = false;
        for (std::size_t i = 0; i < context.commandsPerThread; ++i) {
          together();
          if (crashed) continue;
          // Shifts the starts by thread, so that different starts run at the same time: in the
          // first command thread 1 begins fresh and thread 2 undefined.
          const std::size_t s = (i + t) % setups.size();
          Outcome got;
          try {
            got = one(setups[s], t, &meet);
          } catch (const std::exception& e) {
            // A crash on this thread (PluginCrash on Windows) ends its commands, not the check;
            // it still meets the others before each of their commands.
            sim::HostSideScope bookkeeping;
            if (firstMismatch[t].empty()) {
              firstMismatch[t] = thread + ", command " + std::to_string(i + 1) + " (start " + setups[s].name +
                                 "): " + e.what();
            }
            crashed = true;
            continue;
          }
          if (got.fault.empty() && got.outputs == alone[t][s].outputs && got.hostCalls == alone[t][s].hostCalls) {
            continue;
          }
          sim::HostSideScope bookkeeping;
          // Only the first mismatch is kept, but the thread carries on with its commands, so that
          // the others still run beside it.
          if (!firstMismatch[t].empty()) continue;
          std::string what;
          if (!got.fault.empty()) {
            what = got.fault;
          } else if (got.hostCalls != alone[t][s].hostCalls) {
            what = std::to_string(got.hostCalls) + " host calls, alone " + std::to_string(alone[t][s].hostCalls);
          } else {
            what = Difference(ListingOf(alone[t][s].outputs), "alone", ListingOf(got.outputs), "beside other threads");
            // ListingOf leaves out element 0, so a difference there gives no words of its own.
            if (what.empty()) what = "element 0 differs from the run alone";
          }
          firstMismatch[t] = thread + ", command " + std::to_string(i + 1) + " (start " + setups[s].name + "): " + what;
        }
        // One more command each, one thread after another, and then every thread's record
        // read at once: a record the threads shared would hold the last thread's error.
        while (turn.load() < t) std::this_thread::yield();
        try {
          // Without `meet`: the threads run one after another here, and a query would wait in vain
          // for the others to ask.
          if (!crashed) one(setups[0], t);
        } catch (const std::exception&) {
          crashed = true;
        }
        // Reached after a crash as well. If a thread kept its turn, all the threads after it would
        // wait for ever.
        ++turn;
        while (turn.load() < context.threads) std::this_thread::yield();
        const std::optional<std::uint16_t> record = errors.OnThisThread();
        sim::HostSideScope bookkeeping;
        // For thread 2 (t = 1) this is 257, for an even t it is 0. Threads whose command crashed,
        // or whose record cannot be read, are not judged.
        const std::uint16_t want = failing(t) ? errorOf(t) : 0;
        if (!crashed && record && *record != want) {
          errorMismatch[t] = thread + ": its host error record holds " + std::to_string(*record) +
                             " after its own command, whose last host call " +
                             (want != 0 ? "failed with " + std::to_string(want) : std::string("succeeded"));
        }
        front.ClearFailuresOnThisThread();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Counted when all threads have ended, so that what the plug-in frees only at a thread's end is
  // not taken for a leak.
  const std::int64_t leaked = context.heap != nullptr ? context.heap->liveBlocks() - liveBefore : 0;
  for (const std::string& mismatch : firstMismatch) {
    if (!mismatch.empty()) return Failed(name, mismatch);
  }
  for (const std::string& mismatch : errorMismatch) {
    if (!mismatch.empty()) return Failed(name, mismatch);
  }
  // Asked after the joins, since OnThisThread can set it while the threads read their records.
  if (errors.Problem() != nullptr) return Failed(name, errors.Problem());
  const std::string hostFault = front.WithHost([](sim::SimHost& h) {
    if (!h.Problems().empty()) return h.Problems().front();
    if (!h.LeakReport().empty()) return "leak: " + h.LeakReport().front();
    return std::string();
  });
  if (!hostFault.empty()) return Failed(name, hostFault);
  if (leaked != 0) return Failed(name, "the plug-in's heap holds " + std::to_string(leaked) + " more blocks after every thread's commands");
  return Ok(name, std::to_string(context.threads) + " threads, " +
                      std::to_string(context.threads * (context.commandsPerThread + 1)) + " commands, " +
                      (served ? "each on a machine of its own" : std::string("each on this machine")) +
                      ", every second one with its result call failing; host error records " +
                      (errors.Watched() ? "each thread's own" : "not seen (" + std::string(errors.Unseen()) + ")"));
}

// What the latest CheckAll of this process has finished, for a report made while a group
// still runs.
std::mutex g_finishedLock;
// Read and written only with g_finishedLock held; FinishedGroups returns a copy, so its caller
// needs no lock.
std::vector<GroupResult> g_finished;

GroupResult Noted(GroupResult result) {
  std::lock_guard<std::mutex> lock(g_finishedLock);
  g_finished.push_back(result);
  return result;
}

// `group()`, or its failure when it throws: a crash of the plug-in's call (PluginCrash)
// or a host that could not go on. Every call of the plug-in meanwhile is watched under the
// group's name.
template <typename Group>
GroupResult Guarded(const char* name, Group&& group) {
  sim::SetGroupLabel(name);
  GroupResult result;
  try {
    result = group();
  } catch (const std::exception& e) {
    result = Failed(name, e.what());
  }
  // Reached after a failure too, because the handler does not throw on, so that no later call is
  // reported under this group's name.
  sim::SetGroupLabel(std::string());
  return Noted(std::move(result));
}

const std::vector<std::string>& GroupNames() {
  // The order of CheckAll's results. FinishedGroups differs from it: there interface-table comes
  // before load-unload, because it is run earlier.
  static const std::vector<std::string> names = {"handshake", "starts",   "compacting",  "host-faults",
                                                 "threads",   "machines", "load-unload", "interface-table"};
  return names;
}

std::vector<GroupResult> FinishedGroups() {
  std::lock_guard<std::mutex> lock(g_finishedLock);
  return g_finished;
}

std::vector<GroupResult> CheckAll(std::unique_ptr<sim::PluginLibrary> library, CheckContext context) {
  {
    std::lock_guard<std::mutex> lock(g_finishedLock);
    g_finished.clear();
  }
  context.entry = library->Entry();
  // Kept because the load cycles run after the library is gone and have only the path left to load
  // it by.
  context.pluginPath = library->Path();
  if (context.loaded != nullptr) context.loaded(library->Module());
  context.module = library->Module();
  std::vector<GroupResult> results;
  results.push_back(Guarded("handshake", [&] { return CheckHandshake(context); }));
  const SystemView reference = AdapterQuery();
  Listing listing;
  bool listed = false;
  results.push_back(Guarded("starts", [&] { return CheckStarts(context, reference, listing, listed); }));
  const char* const unlisted = "no listing to compare with: the fresh start's outputs are unsound";
  // `listed` can be true although the starts group failed, so this group still runs as long as the
  // fresh outputs could be read.
  results.push_back(listed ? Guarded("compacting", [&] { return CheckCompacting(context, listing); })
                           : Noted(Skipped("compacting", unlisted)));
  results.push_back(Guarded("host-faults", [&] { return CheckHostFaults(context); }));
  results.push_back(Guarded("threads", [&] { return CheckThreads(context); }));
  results.push_back(Guarded("machines", [&] { return CheckMachines(context); }));
  const GroupResult table = listed ? Guarded("interface-table", [&] { return CheckInterfaceTable(listing, InterfaceTable()); })
                                   : Noted(Skipped("interface-table", unlisted));
  // The caller's load goes first, so that each load of the cycles maps the plug-in afresh
  // and each unload unmaps it, rather than counting references to a module that stays.
  library.reset();
  // Both pointed into the module that has just been let go, so they are cleared before the context
  // is passed on.
  context.entry = nullptr;
  context.module = nullptr;
  results.push_back(Guarded("load-unload", [&] { return CheckLoadCycles(context); }));
  results.push_back(table);
  return results;
}

}  // namespace orvane::check
