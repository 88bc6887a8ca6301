#pragma once
// Drives a plug-in exactly as Orvane does: the initialisation handshake through an
// InitRecord, then selector 1 with an array of parameter addresses and a result slot.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"
#include "host/sim/sim_host.h"

namespace orvane::sim {

using PackexFn = void(ORVANE_STDCALL*)(std::int32_t selector, std::uint32_t data, std::uint32_t unused,
                                       std::uint32_t result);

constexpr std::size_t kInitRecordBytes = 64;
constexpr unsigned char kInitRecordFill = 0x5A;

// What the plug-in did with the InitRecord.
struct InitOutcome {
  bool ok = false;             // version 0x1400 written and no other byte changed
  std::uint32_t version = 0;   // the word at offset 16 afterwards
  std::string message;         // why not ok
};

// What one run of the command took.
struct RunOutcome {
  std::size_t hostCalls = 0;   // host calls made during the run
  std::size_t firstLogEntry = 0;  // index in SimHost::Log() of the run's first call
};

// The host-side memory of one command call: the parameter variables, the array of their
// addresses, the result text and the slot word holding the result text's address. The
// addresses stay put for the frame's lifetime, moves included.
class CommandFrame {
 public:
  explicit CommandFrame(std::size_t paramCount = 4);
  // Parameter n, counted from 1.
  HostVariable& Param(std::size_t n);
  const HostVariable& Param(std::size_t n) const;
  std::size_t ParamCount() const { return count_; }
  HostText& Result() { return *result_; }
  const HostText& Result() const { return *result_; }
  // The `data` argument of selector 1: the address of the array of parameter addresses.
  std::uint32_t ParamsAddress() const;
  // The `result` argument: the address of the word that holds the result text's address.
  std::uint32_t ResultSlotAddress() const;

 private:
  std::size_t count_;
  std::unique_ptr<HostVariable[]> params_;
  std::unique_ptr<std::uint32_t[]> addresses_;
  std::unique_ptr<HostText> result_;
  std::unique_ptr<std::uint32_t> slot_;
};

class Harness {
 public:
  // `entry` is the plug-in's OrvanePackex: linked in, or found by PluginLibrary.
  Harness(SimHost& host, PackexFn entry);

  // Selector -1 or -200 with an InitRecord whose callback is `callback`, or the simulated
  // host's when null; the rest of the record is filled with kInitRecordFill so that stray
  // writes show.
  InitOutcome Initialise(std::int32_t selector = -1, HostCallbackFn callback = nullptr);
  // Selector 1 with the frame's parameters and result slot.
  RunOutcome Run(CommandFrame& frame, std::uint32_t unused = 0);
  // Any selector with raw arguments; returns the host calls it made.
  std::size_t Call(std::int32_t selector, std::uint32_t data, std::uint32_t unused, std::uint32_t result);
  // Releases the frame's parameters and result host-side, as Orvane does after a command.
  void Release(CommandFrame& frame);

  SimHost& Host() { return host_; }

 private:
  SimHost& host_;
  PackexFn entry_;
};

}  // namespace orvane::sim
