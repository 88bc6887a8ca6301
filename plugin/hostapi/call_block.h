#pragma once
// The host callback protocol: the call block that travels with every host call, the saved
// callback, and the per-thread record of the latest host error.
#include <cstddef>
#include <cstdint>

#include "plugin/hostapi/byte_io.h"

#if defined(__i386__) || defined(_M_IX86)
#define ORVANE_STDCALL __attribute__((stdcall))
#else
#define ORVANE_STDCALL
#endif

namespace orvane {

// A host-owned text: 16 opaque bytes, all zero meaning no text. Byte-aligned, because it
// sits at unaligned offsets inside variables and call blocks.
struct HostText {
  unsigned char bytes[16];
};
static_assert(sizeof(HostText) == 16 && alignof(HostText) == 1, "HostText layout");

// HostCallBlock, 1476 bytes, little-endian. Bytes not listed carry nothing.
//
// | Offset | Bytes | Field         | Meaning                                                |
// |--------|-------|---------------|--------------------------------------------------------|
// | 1024   | 16    | `textValue`   | a HostText, in or out                                  |
// | 1056   | 4     | `refValue`    | a host reference, in or out                            |
// | 1060   | 4     | `variablePtr` | address of a HostVariable, or of an array of addresses |
// | 1064   | 4     | `resultPtr`   | address of the HostVariable for a host command result  |
// | 1338   | 4     | `pointer`     | a handle or an address, in or out (not 4-aligned)      |
// | 1342   | 2     | `error`       | the host's error code, out; 0 means success            |
// | 1344   | 4     | `param1`      | argument                                               |
// | 1348   | 4     | `param2`      | argument or result                                     |
// | 1352   | 4     | `param3`      | argument or result                                     |
struct HostCallBlock {
  unsigned char unused0[1024];
  HostText textValue;
  unsigned char unused1[16];
  unsigned char refValue[4];
  unsigned char variablePtr[4];
  unsigned char resultPtr[4];
  unsigned char unused2[270];
  unsigned char pointer[4];
  unsigned char error[2];
  unsigned char param1[4];
  unsigned char param2[4];
  unsigned char param3[4];
  unsigned char unused3[120];
};
static_assert(sizeof(HostCallBlock) == 1476, "HostCallBlock size");
static_assert(offsetof(HostCallBlock, textValue) == 1024, "textValue offset");
static_assert(offsetof(HostCallBlock, refValue) == 1056, "refValue offset");
static_assert(offsetof(HostCallBlock, variablePtr) == 1060, "variablePtr offset");
static_assert(offsetof(HostCallBlock, resultPtr) == 1064, "resultPtr offset");
static_assert(offsetof(HostCallBlock, pointer) == 1338, "pointer offset");
static_assert(offsetof(HostCallBlock, error) == 1342, "error offset");
static_assert(offsetof(HostCallBlock, param1) == 1344, "param1 offset");
static_assert(offsetof(HostCallBlock, param2) == 1348, "param2 offset");
static_assert(offsetof(HostCallBlock, param3) == 1352, "param3 offset");

// Host command codes.
enum HostCode : std::int32_t {
  kHostHandleOp = -434,
  kHostNewText = -612,
  kHostSetTextResult = -613,
  kHostDisposeText = -614,
  kHostNewRef = -617,
  kHostDisposeRef = -620,
  kHostClearVariable = -410,
  kHostVersion = -56,
  kHostRunCommand = -636,
};

// Sub-operations of kHostHandleOp, carried in param1.
enum HostHandleOp : std::uint32_t {
  kHandleNew = 1,
  kHandleDispose = 2,
  kHandleResize = 3,
  kHandleLock = 5,
  kHandleUnlock = 6,
};

using HostCallbackFn = void(ORVANE_STDCALL*)(std::int32_t code, HostCallBlock* block);

// Field accessors: every call-block field is read and written through these.
inline std::uint32_t LoadU32(const unsigned char (&field)[4]) { return LoadAt<std::uint32_t>(field); }
inline void StoreU32(unsigned char (&field)[4], std::uint32_t v) { StoreAt(field, 0, v); }

// Replaces the process-wide host callback; null forgets it.
void SetHostCallback(HostCallbackFn callback);
// True once an initialisation has stored a callback.
bool HasHostCallback();
// Sets the block's error to 0, calls the host with `code`, records the block's error for
// this thread. The caller fills inputs before and reads outputs after.
void CallHost(std::int32_t code, HostCallBlock& block);
// The error of this thread's latest host call; 0 on a thread that made none, and always 0
// in a DLL that found no TLS index free at load (system/host_error_slot.h). Nothing the
// plug-in writes depends on it.
std::uint16_t LastHostError();
// Puts back an error recorded earlier, for operations whose contract names which of
// their calls' errors remains.
void RestoreLastHostError(std::uint16_t error);

}  // namespace orvane
