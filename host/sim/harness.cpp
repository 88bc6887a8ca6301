#include "host/sim/harness.h"

#include <cstring>
#include <stdexcept>

#include "plugin/entry/init_record.h"
#include "plugin/hostapi/address.h"
#include "plugin/hostapi/byte_io.h"

namespace orvane::sim {

CommandFrame::CommandFrame(std::size_t paramCount)
    : count_(paramCount),
      params_(new HostVariable[paramCount == 0 ? 1 : paramCount]),
      addresses_(new std::uint32_t[paramCount == 0 ? 1 : paramCount]),
      result_(new HostText{}),
      slot_(new std::uint32_t(0)) {
  for (std::size_t i = 0; i < count_; ++i) {
    params_[i] = HostVariable{};
    params_[i].kind = static_cast<std::uint8_t>(ValueKind::Undefined);
    addresses_[i] = AddressOf(&params_[i]);
  }
  *slot_ = AddressOf(result_.get());
}

HostVariable& CommandFrame::Param(std::size_t n) {
  if (n == 0 || n > count_) throw std::out_of_range("no parameter " + std::to_string(n));
  return params_[n - 1];
}

const HostVariable& CommandFrame::Param(std::size_t n) const {
  if (n == 0 || n > count_) throw std::out_of_range("no parameter " + std::to_string(n));
  return params_[n - 1];
}

std::uint32_t CommandFrame::ParamsAddress() const { return AddressOf(addresses_.get()); }
std::uint32_t CommandFrame::ResultSlotAddress() const { return AddressOf(slot_.get()); }

Harness::Harness(SimHost& host, PackexFn entry) : host_(host), entry_(entry) {}

InitOutcome Harness::Initialise(std::int32_t selector, HostCallbackFn callback) {
  InitOutcome outcome;
  unsigned char record[kInitRecordBytes];
  std::memset(record, kInitRecordFill, sizeof record);
  if (callback == nullptr) callback = SimHost::Callback();
  StoreAt(record, kInitCallbackOffset, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(callback)));
  unsigned char before[kInitRecordBytes];
  std::memcpy(before, record, sizeof record);

  entry_(selector, AddressOf(record), 0, 0);

  HostSideScope scope;
  outcome.version = LoadAt<std::uint32_t>(record, kInitVersionOffset);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    if (i >= kInitVersionOffset && i < kInitVersionOffset + 4) continue;
    if (record[i] != before[i]) {
      outcome.message = "the plug-in changed byte " + std::to_string(i) + " of the InitRecord";
      return outcome;
    }
  }
  if (outcome.version != kPluginInterfaceVersion) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "the plug-in answered version 0x%x instead of 0x%x",
                  static_cast<unsigned>(outcome.version), static_cast<unsigned>(kPluginInterfaceVersion));
    outcome.message = buf;
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

RunOutcome Harness::Run(CommandFrame& frame, std::uint32_t unused) {
  RunOutcome outcome;
  outcome.firstLogEntry = host_.Log().size();
  const std::size_t before = host_.CallCount();
  entry_(1, frame.ParamsAddress(), unused, frame.ResultSlotAddress());
  outcome.hostCalls = host_.CallCount() - before;
  return outcome;
}

std::size_t Harness::Call(std::int32_t selector, std::uint32_t data, std::uint32_t unused, std::uint32_t result) {
  const std::size_t before = host_.CallCount();
  entry_(selector, data, unused, result);
  return host_.CallCount() - before;
}

void Harness::Release(CommandFrame& frame) {
  for (std::size_t n = 1; n <= frame.ParamCount(); ++n) host_.Release(frame.Param(n));
  host_.ReleaseText(frame.Result());
}

}  // namespace orvane::sim
