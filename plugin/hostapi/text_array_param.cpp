#include "plugin/hostapi/text_array_param.h"

#include <cstring>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/array_resize.h"
#include "plugin/hostapi/defaults.h"
#include "plugin/hostapi/handles.h"
#include "plugin/hostapi/texts_objects.h"

namespace orvane {
namespace {

constexpr std::size_t kTextElementBytes = sizeof(HostText);

}  // namespace

void SetTextElement(const HostVariable& array, std::int32_t i, std::u16string_view text) {
  if (KindOf(&array) != ValueKind::TextArray || i < 0 || i > GetArraySize(&array)) return;
  const HostHandle handle = GetArrayHandle(&array);
  if (HandleData(handle) == nullptr) return;
  const std::size_t offset = static_cast<std::size_t>(i) * kTextElementBytes;
  HostText fresh = NewHostText(text.data());
  // No lock is held, so the host may have moved the block during that call, and may move
  // it again during the next: the block's address is read through the handle after each
  // call, never kept across one. A host may also have emptied the block meanwhile; the
  // fresh text then has nowhere to go and is given back. A copy of the old text is
  // disposed, because disposal zeroes its argument after the host call, when the element
  // may be somewhere else.
  if (HandleData(handle) == nullptr) {
    DisposeHostText(&fresh);
    return;
  }
  HostText old = LoadAt<HostText>(HandleData(handle), offset);
  DisposeHostText(&old);
  unsigned char* const data = HandleData(handle);
  if (data == nullptr) {
    DisposeHostText(&fresh);
    return;
  }
  StoreAt(data, offset, fresh);
}

void SetTextArrayParam(TextList list, std::uint32_t params, std::int32_t n) {
  HostVariable* parameter =
      PointerFrom<HostVariable>(LoadAt<std::uint32_t>(PointerFrom(params), static_cast<std::size_t>(n - 1) * 4));
  HostVariable local;
  std::memcpy(&local, parameter, sizeof local);

  if (KindOf(&local) == ValueKind::Undefined) {
    ClearVariable(&local);
    local = HostVariable{};
    MakeDefaultValue(ValueKind::TextArray, local);
    // The new kind goes in at once: the host must never see an array block owned by a
    // variable that still claims to be Undefined.
    parameter->kind = local.kind;
  }
  if (KindOf(&local) != ValueKind::TextArray) return;

  const std::int32_t count = static_cast<std::int32_t>(list.size());
  ResizeArray(&local, count == 0 ? 0 : count - 1);
  for (std::int32_t i = 0; i < count; ++i) SetTextElement(local, i, list[static_cast<std::size_t>(i)]);

  // Only the header goes back: bytes past it belong to the host.
  parameter->flag = 0;
  SetArrayAux(parameter, GetArrayAux(&local));
  SetArraySize(parameter, GetArraySize(&local));
  SetArrayHandle(parameter, GetArrayHandle(&local));
}

}  // namespace orvane
