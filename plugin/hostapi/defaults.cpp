#include "plugin/hostapi/defaults.h"

#include <cstring>

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/handles.h"
#include "plugin/hostapi/texts_objects.h"

namespace orvane {

void WriteDefaultContent(const KindLayout& layout, unsigned char* destination) {
  switch (layout.content) {
    case DefaultContent::None:
      return;
    case DefaultContent::ZeroBytes:
      std::memset(destination, 0, layout.defaultBytes);
      return;
    case DefaultContent::NewRef:
      StoreAt(destination, 0, NewHostRef());
      return;
    case DefaultContent::NewText: {
      const HostText text = NewHostText(u"");
      std::memcpy(destination, &text, sizeof text);
      return;
    }
    case DefaultContent::NewObject:
      StoreAt(destination, 0, NewEmptyObject());
      return;
    case DefaultContent::NewEmptyHandle:
      // The handle first, then the number: the host sees the same order of events.
      StoreAt(destination, 4, NewHostHandle(0));
      StoreAt(destination, 0, std::uint32_t{0});
      return;
  }
}

void MakeDefaultValue(ValueKind kind, HostVariable& record) {
  record.kind = static_cast<std::uint8_t>(kind);
  record.flag = 0;
  const KindLayout& layout = LayoutOf(kind);
  if (!layout.defaultBlock) {
    WriteDefaultContent(layout, record.payload);
    return;
  }
  SetArrayAux(&record, 0);
  const HostHandle block = NewHostHandle(layout.defaultBytes);
  SetArrayHandle(&record, block);
  SetArraySize(&record, 0);
  ScopedHostLock lock(block);
  // Host values for element 0 are made only once there is a place to keep them.
  const bool written = lock.data() != nullptr;
  if (written) WriteDefaultContent(layout, lock.data());
  lock.Unlock();
  if (!written && block != 0) {
    // Element 0 would hold whatever the new block held, and the next owner would take
    // it for a text, reference or object to release: an array without a block is sound.
    DisposeHostHandle(block);
    SetArrayHandle(&record, 0);
  }
}

void ClearVariable(void* variable) {
  HostCallBlock block{};
  StoreU32(block.variablePtr, AddressOf(variable));
  CallHost(kHostClearVariable, block);
}

}  // namespace orvane
