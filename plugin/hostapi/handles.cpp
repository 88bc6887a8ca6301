#include "plugin/hostapi/handles.h"

#include "plugin/hostapi/address.h"
#include "plugin/hostapi/call_block.h"

namespace orvane {
namespace {

// One -434 call. The block starts all zero, so an output the host does not write on a
// failure reads as 0 rather than as stack garbage.
HostCallBlock HandleCall(HostHandleOp op, HostHandle handle, std::uint32_t bytes) {
  HostCallBlock block{};
  StoreU32(block.param1, op);
  StoreU32(block.pointer, handle);
  StoreU32(block.param2, bytes);
  CallHost(kHostHandleOp, block);
  return block;
}

}  // namespace

HostHandle NewHostHandle(std::uint32_t bytes) {
  return LoadU32(HandleCall(kHandleNew, 0, bytes).pointer);
}

void DisposeHostHandle(HostHandle handle) {
  if (handle == 0) {
    RestoreLastHostError(0);
    return;
  }
  HandleCall(kHandleDispose, handle, 0);
}

bool ResizeHostHandle(HostHandle handle, std::uint32_t bytes) {
  // Read from the call's own block, not from the thread's record: whether the array may
  // use the bigger block cannot depend on the record having somewhere to live.
  return LoadAt<std::uint16_t>(HandleCall(kHandleResize, handle, bytes).error) == 0;
}

unsigned char* LockHostHandle(HostHandle handle) {
  return PointerFrom(LoadU32(HandleCall(kHandleLock, handle, 0).param3));
}

void UnlockHostHandle(HostHandle handle) { HandleCall(kHandleUnlock, handle, 0); }

unsigned char* HandleData(HostHandle handle) {
  if (handle == 0) return nullptr;
  return PointerFrom(LoadAt<std::uint32_t>(PointerFrom(handle)));
}

}  // namespace orvane
