// msvcrt.dll as far as the product DLL's runtime uses it: start-up tables, the CRT's
// internal locks, errno, the heap and four string functions.
//
// The heap goes through the global operator new of this process. In the i386 build that
// is AddressSanitizer's, so overflows and stale uses of the DLL's blocks are reported;
// in the tests it is the allocation counter's, so the DLL's blocks count as the plug-in's
// and a test can make any of them fail, as it does for the shared object.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "peloader/stubs.h"
#include "peloader/thread_env.h"

namespace orvane::pe {
namespace {

constexpr const char* kDll = "msvcrt.dll";

// Sits before every block the DLL gets; 16 bytes keep the block 16-byte aligned.
struct alignas(16) BlockHeader {
  std::size_t size;
  std::uint32_t mark;
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps blocks aligned");
constexpr std::uint32_t kLiveMark = 0x4D53564C;  // "LVSM"
constexpr std::uint32_t kFreedMark = 0x4D535646;
constexpr std::size_t kMaxBlock = 0x7FFFFFFF - sizeof(BlockHeader);

BlockHeader* HeaderOf(void* block) {
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->mark != kLiveMark) Fatal("the DLL freed or resized a block that is not a live heap block");
  return header;
}

void* ORVANE_CDECL Malloc(std::size_t size) {
  void* raw = size <= kMaxBlock ? ::operator new(sizeof(BlockHeader) + size, std::nothrow) : nullptr;
  if (raw == nullptr) {
    CurrentThreadEnv().crtErrno = ENOMEM;
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  header->mark = kLiveMark;
  return header + 1;
}

void ORVANE_CDECL Free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  header->mark = kFreedMark;
  ::operator delete(header);
}

void* ORVANE_CDECL Calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > kMaxBlock / size) {
    CurrentThreadEnv().crtErrno = ENOMEM;
    return nullptr;
  }
  void* block = Malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

// msvcrt's realloc: a null block allocates, size 0 frees and returns null, and a failure
// leaves the old block as it was.
void* ORVANE_CDECL Realloc(void* block, std::size_t size) {
  if (block == nullptr) return Malloc(size);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  const std::size_t oldSize = HeaderOf(block)->size;
  void* moved = Malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, oldSize < size ? oldSize : size);
  Free(block);
  return moved;
}

int* ORVANE_CDECL Errno() { return &CurrentThreadEnv().crtErrno; }

using Initialiser = void(__attribute__((cdecl)) *)();

// Runs the DLL's start-up functions between two table addresses, skipping empty entries.
void ORVANE_CDECL Initterm(Initialiser* begin, Initialiser* end) {
  for (Initialiser* at = begin; at < end; ++at) {
    if (*at != nullptr) (*at)();
  }
}

// The CRT's numbered internal locks.
constexpr int kCrtLocks = 64;
std::recursive_mutex g_crtLocks[kCrtLocks];

void ORVANE_CDECL Lock(int number) {
  if (number < 0 || number >= kCrtLocks) Fatal("_lock of a lock number msvcrt does not have");
  g_crtLocks[number].lock();
}

void ORVANE_CDECL Unlock(int number) {
  if (number < 0 || number >= kCrtLocks) Fatal("_unlock of a lock number msvcrt does not have");
  g_crtLocks[number].unlock();
}

void* ORVANE_CDECL Memcpy(void* to, const void* from, std::size_t bytes) { return std::memcpy(to, from, bytes); }
void* ORVANE_CDECL Memset(void* to, int value, std::size_t bytes) { return std::memset(to, value, bytes); }
// The DLL's thread runtime calls it while a thread detaches.
void* ORVANE_CDECL Memmove(void* to, const void* from, std::size_t bytes) { return std::memmove(to, from, bytes); }
std::size_t ORVANE_CDECL Strlen(const char* text) { return std::strlen(text); }

// Data imports. Nothing that could use the streams is provided, so they stay zero; the
// C locale has one-byte characters.
unsigned char g_iob[3 * 32] = {};
int g_mbCurMax = 1;

#define ORVANE_MSVCRT_UNPROVIDED(X)                                                                       \
  X(_amsg_exit) X(_beginthreadex) X(_endthreadex) X(_setjmp3) X(_ultoa) X(abort) X(atoi) X(exit)          \
  X(fprintf) X(fputc) X(fwrite) X(localeconv) X(memchr) X(memcmp) X(printf) X(setlocale)                  \
  X(strchr) X(strcmp) X(strerror) X(strncmp) X(vfprintf) X(wcslen) X(longjmp) X(_strdup) X(_read)         \
  X(_close)

#define ORVANE_DEFINE(name) ORVANE_DEFINE_UNPROVIDED(kDll, name)
ORVANE_MSVCRT_UNPROVIDED(ORVANE_DEFINE)
#undef ORVANE_DEFINE

const Stub kStubs[] = {
    ORVANE_DATA_STUB("__mb_cur_max", g_mbCurMax),
    ORVANE_DATA_STUB("_iob", g_iob),
    ORVANE_CDECL_STUB("_errno", Errno),
    ORVANE_CDECL_STUB("_initterm", Initterm),
    ORVANE_CDECL_STUB("_lock", Lock),
    ORVANE_CDECL_STUB("_unlock", Unlock),
    ORVANE_CDECL_STUB("calloc", Calloc),
    ORVANE_CDECL_STUB("free", Free),
    ORVANE_CDECL_STUB("malloc", Malloc),
    ORVANE_CDECL_STUB("memcpy", Memcpy),
    ORVANE_CDECL_STUB("memmove", Memmove),
    ORVANE_CDECL_STUB("memset", Memset),
    ORVANE_CDECL_STUB("realloc", Realloc),
    ORVANE_CDECL_STUB("strlen", Strlen),
#define ORVANE_ROW(name) ORVANE_UNPROVIDED_STUB(name),
    ORVANE_MSVCRT_UNPROVIDED(ORVANE_ROW)
#undef ORVANE_ROW
};

}  // namespace

const StubLibrary kMsvcrtStubs = {kDll, kStubs, sizeof kStubs / sizeof kStubs[0]};

}  // namespace orvane::pe
