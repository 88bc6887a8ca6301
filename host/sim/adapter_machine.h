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

#include "host/sim/adapter_laying.h"

namespace orvane::sim {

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
  // The records' size and where the texts go, after each record or after all of them;
  // the spare bytes are added to each size an overflow asks for.
  RecordLayout layout;
  std::vector<MachineAdapter> adapters;  // every adapter the list can come to hold
  std::size_t listedAtFirst = 0;         // adapters listed at the first query
  std::size_t growBy = 0;                // Growing: adapters added before each later query
  Answering answering = Answering::AsWindows;
  std::uint32_t errorCode = 0;
  bool errorAtSecondQuery = false;
  BentNext bent;                         // BufferEnd: the end of the caller's buffer
  int queries = 0;                       // answered so far
};

// The machine of `seed`.
AdapterMachine MachineFromSeed(std::uint64_t seed);

// The machine's answer to one query of `*size` bytes at `buffer`, counted in `queries`:
// a Windows error code, with *size set on an overflow. Records and texts are laid as Windows
// lays them, every pointer inside the buffer; nothing past the bytes needed is written.
std::uint32_t AnswerQuery(AdapterMachine& machine, void* buffer, std::uint32_t* size);

// One line on what the machine is, for a report that names it.
std::string DescribeMachine(const AdapterMachine& machine);

}  // namespace orvane::sim
