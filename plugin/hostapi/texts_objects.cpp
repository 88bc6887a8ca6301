#include "plugin/hostapi/texts_objects.h"

#include <cstring>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/handles.h"

namespace orvane {
namespace {

constexpr std::uint32_t kVersionQueryTag = 0x46415354;  // 'F' 'A' 'S' 'T', F in the top byte
constexpr std::uint32_t kArgumentSlotBytes = 4;

}  // namespace

HostText NewHostText(const char16_t* text) {
  HostCallBlock block{};
  StoreU32(block.pointer, AddressOf(text));
  CallHost(kHostNewText, block);
  return block.textValue;
}

void DisposeHostText(HostText* text) {
  HostCallBlock block{};
  block.textValue = *text;
  CallHost(kHostDisposeText, block);
  *text = HostText{};
}

std::uint32_t NewHostRef() {
  HostCallBlock block{};
  StoreU32(block.variablePtr, 0);
  StoreU32(block.param1, 0);
  CallHost(kHostNewRef, block);
  return LoadU32(block.refValue);
}

void DisposeHostRef(std::uint32_t reference) {
  HostCallBlock block{};
  StoreU32(block.refValue, reference);
  CallHost(kHostDisposeRef, block);
}

std::uint16_t GetHostVersion() {
  HostCallBlock block{};
  StoreU32(block.param3, kVersionQueryTag);
  CallHost(kHostVersion, block);
  return static_cast<std::uint16_t>(LoadU32(block.param2) & 0xFFFFu);
}

HostVariable RunHostCommand(std::int32_t command, const HostVariable* arguments, std::int16_t count) {
  HostVariable result{};
  const std::int32_t slots = count;
  const HostHandle list = NewHostHandle(static_cast<std::uint32_t>(slots) * kArgumentSlotBytes);
  if (list == 0) return result;
  result.kind = static_cast<std::uint8_t>(ValueKind::Undefined);
  result.flag = 0;

  std::uint16_t commandError;
  {
    ScopedHostLock lock(list);
    if (lock.data() != nullptr) {
      for (std::int32_t i = 0; i < slots; ++i) {
        StoreAt(lock.data(), static_cast<std::size_t>(i) * kArgumentSlotBytes, AddressOf(arguments + i));
      }
      HostCallBlock block{};
      StoreU32(block.variablePtr, AddressOf(lock.data()));
      StoreU32(block.resultPtr, AddressOf(&result));
      StoreU32(block.param1, static_cast<std::uint32_t>(command));
      StoreU32(block.param2, static_cast<std::uint32_t>(slots));
      CallHost(kHostRunCommand, block);
    }
    // Without an address there is nowhere to put the argument list, so the command is
    // not run; the lock's error then tells the caller why.
    commandError = LastHostError();
    lock.Unlock();
  }
  DisposeHostHandle(list);
  // The caller wants to know how the command went, not how the clean-up went.
  RestoreLastHostError(commandError);
  return result;
}

std::uint32_t NewEmptyObject() {
  const std::uint16_t version = GetHostVersion();
  if (version >= kVersionEmptyObjectCommand) {
    HostVariable result = RunHostCommand(kCommandNewEmptyObject, nullptr, 0);
    return KindOf(&result) == ValueKind::Object ? LoadAt<std::uint32_t>(result.payload) : 0;
  }
  if (version < kVersionTextObjectCommand) return 0;

  // Older hosts build the object from its JSON text and the kind it should become.
  static constexpr char16_t kEmptyObjectJson[] = u"{}";
  HostText json = NewHostText(kEmptyObjectJson);
  HostVariable arguments[2] = {};
  arguments[0].kind = static_cast<std::uint8_t>(ValueKind::Text);
  std::memcpy(arguments[0].payload, &json, sizeof json);
  arguments[1].kind = static_cast<std::uint8_t>(ValueKind::Integer);
  StoreAt(arguments[1].payload, 0, static_cast<std::uint32_t>(ValueKind::Object));
  HostVariable result = RunHostCommand(kCommandNewObjectFromText, arguments, 2);
  const std::uint32_t object = KindOf(&result) == ValueKind::Object ? LoadAt<std::uint32_t>(result.payload) : 0;
  DisposeHostText(&json);
  return object;
}

}  // namespace orvane
