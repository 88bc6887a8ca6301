#pragma once
// Host memory handles: host-owned blocks whose current address sits in the 32-bit word
// at the handle's own address.
#include <cstdint>

namespace orvane {

using HostHandle = std::uint32_t;

// A new block of `bytes` bytes (0 is valid); 0 when the host made none.
HostHandle NewHostHandle(std::uint32_t bytes);
// Releases the block; handle 0 makes no host call and records error 0.
void DisposeHostHandle(HostHandle handle);
// Resizes the block, which may move it; true when the host reported no error.
bool ResizeHostHandle(HostHandle handle, std::uint32_t bytes);
// The block's data address, valid until the matching unlock; null when there is none.
unsigned char* LockHostHandle(HostHandle handle);
// Ends a lock; made even after a lock that gave no address.
void UnlockHostHandle(HostHandle handle);
// The data address held in the handle's word, read without a lock; null for handle 0.
unsigned char* HandleData(HostHandle handle);

// A lock that is always matched by one unlock: explicitly through Unlock(), where the
// order of host calls matters, or when the scope ends.
class ScopedHostLock {
 public:
  explicit ScopedHostLock(HostHandle handle) : handle_(handle), data_(LockHostHandle(handle)) {}
  ~ScopedHostLock() { Unlock(); }
  ScopedHostLock(const ScopedHostLock&) = delete;
  ScopedHostLock& operator=(const ScopedHostLock&) = delete;

  // The locked data, or null when the host gave no address.
  unsigned char* data() const { return data_; }
  void Unlock() {
    if (!locked_) return;
    locked_ = false;
    data_ = nullptr;
    UnlockHostHandle(handle_);
  }

 private:
  HostHandle handle_;
  unsigned char* data_;
  bool locked_ = true;
};

}  // namespace orvane
