// libFuzzer target whose input is what a plug-in leaves behind: a fake plug-in, linked in
// and made of nothing but the input, writes arbitrary bytes into the four parameters'
// variables (their kind, flag, arraySize, handle and the bytes past the header), into their
// array blocks, into the result text, and makes host calls that resize the blocks, make,
// dispose of and set texts. The judge (host/check/command_run.h) then reads it all back the way
// the check and the tool do, the tool's reading of each array (SimHost::ReadTextArray) and
// its report included. A sound judge reads no byte outside a block whatever was written:
// ASan stops the run at the first that it does. The verdict itself is not judged here.
//
// The input, byte by byte (a byte past the end reads 0): the start, then steps of an
// operation byte and its operands, until the input ends or kMaxSteps were taken.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/check/command_run.h"
#include "host/sim/sim_host.h"
#include "plugin/entry/dispatch.h"
#include "plugin/entry/init_record.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "tool/report.h"

namespace {

using namespace orvane;

constexpr std::size_t kMaxInputBytes = 4096;
constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kTextBytes = sizeof(HostText);

// The input as the fake plug-in reads it.
struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;

  bool Done() const { return at >= size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::uint32_t Word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return w;
  }
  void Bytes(unsigned char* into, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) into[i] = Byte();
  }
};

Input g_input;
HostCallbackFn g_host = nullptr;

void Call(std::int32_t code, HostCallBlock& block) {
  StoreAt<std::uint16_t>(block.error, 0, 0);
  g_host(code, &block);
}

// What the fake knows of a parameter's block: the host made it of exactly arraySize + 1
// elements, and the fake's own resizes change that. It writes only inside, so that any
// fault found is the judge's.
struct Known {
  std::uint32_t handle = 0;
  std::size_t bytes = 0;
};

unsigned char* BlockData(const Known& k) {
  // The handle is the address of the word that holds the block's address, read anew at
  // each write: a compacting host moves the block at every call.
  return k.handle == 0 ? nullptr : PointerFrom(LoadAt<std::uint32_t>(PointerFrom(k.handle)));
}

HostText NewText(const char16_t* text) {
  HostCallBlock block{};
  StoreU32(block.pointer, AddressOf(text));
  Call(kHostNewText, block);
  return block.textValue;
}

void Command(std::uint32_t data, std::uint32_t result) {
  std::array<unsigned char*, 4> params{};
  std::array<Known, 4> known{};
  for (std::size_t n = 0; n < 4; ++n) {
    params[n] = PointerFrom(LoadAt<std::uint32_t>(PointerFrom(data), n * 4));
    known[n].handle = GetArrayHandle(params[n]);
    const std::int32_t size = GetArraySize(params[n]);
    if (known[n].handle != 0 && params[n][0] == static_cast<std::uint8_t>(ValueKind::TextArray) && size >= 0) {
      known[n].bytes = (static_cast<std::size_t>(size) + 1) * kTextBytes;
    } else {
      known[n].handle = 0;
    }
  }
  unsigned char* resultText = PointerFrom(LoadAt<std::uint32_t>(PointerFrom(result)));
  static const char16_t kText[] = u"fuzzed text";
  for (std::size_t step = 0; step < kMaxSteps && !g_input.Done(); ++step) {
    const std::uint8_t op = g_input.Byte();
    const std::size_t n = g_input.Byte() % 4;
    unsigned char* v = params[n];
    switch (op % 8) {
      case 0: {  // the header: kind, flag, arraySize and a handle of some kind
        v[0] = g_input.Byte();
        v[1] = g_input.Byte();
        SetArraySize(v, static_cast<std::int32_t>(g_input.Word()));
        switch (g_input.Byte() % 4) {
          case 0: break;
          case 1: SetArrayHandle(v, 0); break;
          case 2: SetArrayHandle(v, g_input.Word()); break;
          default: SetArrayHandle(v, known[g_input.Byte() % 4].handle); break;
        }
        break;
      }
      case 1:  // a byte anywhere in the variable past kind and flag
        v[2 + g_input.Byte() % (sizeof(HostVariable) - 2)] = g_input.Byte();
        break;
      case 2: {  // an element of raw bytes
        const std::size_t i = g_input.Byte() % 64;
        unsigned char bytes[kTextBytes];
        g_input.Bytes(bytes, sizeof bytes);
        if ((i + 1) * kTextBytes <= known[n].bytes) std::memcpy(BlockData(known[n]) + i * kTextBytes, bytes, kTextBytes);
        break;
      }
      case 3: {  // an element made a live text
        const std::size_t i = g_input.Byte() % 64;
        const HostText t = NewText(kText);
        if ((i + 1) * kTextBytes <= known[n].bytes) std::memcpy(BlockData(known[n]) + i * kTextBytes, t.bytes, kTextBytes);
        break;
      }
      case 4: {  // the block resized, to whole elements or not
        if (known[n].handle == 0) break;
        const std::uint8_t b = g_input.Byte();
        const std::size_t bytes = (b % 48) * kTextBytes + ((b & 0x80) != 0 ? 8 : 0);
        HostCallBlock block{};
        StoreU32(block.param1, kHandleResize);
        StoreU32(block.pointer, known[n].handle);
        StoreU32(block.param2, static_cast<std::uint32_t>(bytes));
        Call(kHostHandleOp, block);
        if (LoadAt<std::uint16_t>(block.error) == 0) known[n].bytes = bytes;
        break;
      }
      case 5:  // the result's bytes
        g_input.Bytes(resultText, kTextBytes);
        break;
      case 6: {  // the result call
        HostCallBlock block{};
        std::memcpy(block.textValue.bytes, resultText, kTextBytes);
        StoreU32(block.pointer, AddressOf(kText));
        Call(kHostSetTextResult, block);
        std::memcpy(resultText, block.textValue.bytes, kTextBytes);
        break;
      }
      default: {  // an element's text disposed of, and left where it was
        const std::size_t i = g_input.Byte() % 64;
        if ((i + 1) * kTextBytes > known[n].bytes) break;
        HostCallBlock block{};
        std::memcpy(block.textValue.bytes, BlockData(known[n]) + i * kTextBytes, kTextBytes);
        Call(kHostDisposeText, block);
        break;
      }
    }
  }
}

void ORVANE_STDCALL FakePlugin(std::int32_t selector, std::uint32_t data, std::uint32_t /*unused*/,
                               std::uint32_t result) {
  if (selector == kSelectorInitialise) {
    unsigned char* record = PointerFrom(data);
    g_host = reinterpret_cast<HostCallbackFn>(static_cast<std::uintptr_t>(LoadAt<std::uint32_t>(record, kInitCallbackOffset)));
    StoreAt(record, kInitVersionOffset, static_cast<std::uint32_t>(kPluginInterfaceVersion));
    return;
  }
  if (selector == 1 && g_host != nullptr) Command(data, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return -1;  // not kept in the corpus
  g_input = Input{data, size, 0};
  const std::uint8_t mode = g_input.Byte();
  const orvane::check::StartSetup& setup = orvane::check::StartSetups()[mode % 4];
  orvane::check::RunOptions options;
  options.arm = [mode](orvane::sim::SimHost& host) { host.SetCompacting((mode & 0x10) != 0); };
  // What the tool reads of the same outputs: each array, then its report.
  options.inspect = [](const orvane::sim::SimHost& host, const orvane::sim::CommandFrame& frame) {
    std::array<std::vector<std::u16string>, 4> arrays;
    for (std::size_t n = 1; n <= 4; ++n) {
      try {
        arrays[n - 1] = host.ReadTextArray(frame.Param(n));
      } catch (const std::runtime_error&) {
      }
    }
    std::vector<std::string> problems;
    const std::u16string primary = host.TextContent(frame.Result()).value_or(u"");
    const orvane::tool::AdapterReport report = orvane::tool::BuildReport(arrays, primary, 0, problems);
    (void)orvane::tool::FormatTable(report);
  };
  (void)orvane::check::JudgeCommand(&FakePlugin, setup, options);
  return 0;
}
