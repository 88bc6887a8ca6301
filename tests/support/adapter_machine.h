#pragma once
// Adapter machines made from a seed: the adapters a system reports, how it lays their
// records and how it answers each query, so that two builds of the plug-in can be run on the
// same machines and their outputs compared. Every choice comes from one splitmix64 stream of
// the seed, never from the standard library's distributions (whose output differs between
// libraries), so a seed makes the same machine with g++ on Linux and with mingw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

// splitmix64: a 64-bit state, one step per number.
class SeedStream {
 public:
  explicit SeedStream(std::uint64_t seed) : state_(seed) {}
  // The next 64 bits of the stream.
  std::uint64_t Next();
  // A number in [0, n), n > 0 (the remainder's slight bias is of no concern here).
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  // True once in `n` on average.
  bool OneIn(std::uint32_t n) { return Below(n) == 0; }

 private:
  std::uint64_t state_;
};

// What a record's Next may be made to point at instead of the record after it. The adapter
// walk fuzzer's inputs name these by their numbers, so the order stays as it is.
enum class LinkFault : std::uint8_t {
  None,
  Itself,
  Earlier,      // the target record, at or before this one
  BufferEnd,    // one past the last record (the generator: the end of the caller's buffer)
  Misaligned,   // one byte past this record's start
  CutByTheEnd,  // aligned, but the record's read fields would end past the buffer
  FarAhead,     // well past the buffer
  SkipOne,      // the record after next, or the buffer's end
  kCount,
};

// The record lengths Windows writes: XP and Server 2003's record, and Vista's and later.
constexpr std::size_t kXpRecordBytes = 144;
constexpr std::size_t kVistaRecordBytes = 376;

struct MachineAdapter {
  std::uint32_t ifType = 0;
  std::uint32_t addressLength = 0;  // as the record says it, 8 or more included
  unsigned char address[8] = {};
  bool hasDescription = false;  // false: a null pointer in the record
  bool hasFriendlyName = false;
  std::u16string description;  // as stored, units after an embedded 0 included
  std::u16string friendlyName;
};

// How the machine's system answers a query.
enum class Answering : std::uint8_t {
  AsWindows,       // ERROR_BUFFER_OVERFLOW with the size needed, else the records
  Growing,         // as Windows, but the list gains adapters before each later query
  AlwaysOverflow,  // ERROR_BUFFER_OVERFLOW every time, asking for more each time
  NoData,          // ERROR_NO_DATA, adapters or not
  OtherError,      // an error code of `errorCode`, at the first or the second query
  SucceedsEmpty,   // an overflow asking for less than a record, then success, nothing written
};

struct AdapterMachine {
  std::uint64_t seed = 0;
  // The machine's command is to start as in a new process, with the first query's size
  // rather than one a larger machine left (the remembered size only grows otherwise).
  bool freshProcess = false;
  std::size_t recordBytes = kVistaRecordBytes;
  bool textsAfterEachRecord = false;  // else all texts follow all records
  std::vector<MachineAdapter> adapters;  // every adapter the list can come to hold
  std::size_t listedAtFirst = 0;         // adapters listed at the first query
  std::size_t growBy = 0;                // Growing: adapters added before each later query
  std::uint32_t spareBytes = 0;          // added to each size an overflow asks for
  Answering answering = Answering::AsWindows;
  std::uint32_t errorCode = 0;
  bool errorAtSecondQuery = false;
  LinkFault fault = LinkFault::None;
  std::size_t faultAt = 0;      // the record whose Next is bent
  std::size_t faultTarget = 0;  // Earlier: the record it points at
  std::size_t cutLeft = 0;      // CutByTheEnd: bytes left in the buffer from the target
  int queries = 0;              // answered so far
};

// The machine of `seed`.
AdapterMachine MachineFromSeed(std::uint64_t seed);

// The bytes needed to lay the first `count` adapters of `machine`.
std::size_t BytesNeeded(const AdapterMachine& machine, std::size_t count);

// The machine's answer to one query of `*size` bytes at `buffer`, counted in `queries`:
// a Windows error code, with *size set on an overflow. Records and texts are laid as Windows
// lays them, every pointer inside the buffer; nothing past the bytes needed is written.
std::uint32_t AnswerQuery(AdapterMachine& machine, void* buffer, std::uint32_t* size);

// One line on what the machine is, for a report that names it.
std::string DescribeMachine(const AdapterMachine& machine);

}  // namespace orvane::test
