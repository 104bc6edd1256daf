// The stored-file lock's ownership, the same on every system; taking and
// dropping it is each system's own (posix/lock.cpp, windows/lock.cpp).
#include <utility>

#include "platform/platform.h"
#include "platform/system.h"

namespace kelvra::platform {

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (handle_ != -1) system::unlock_folder(std::exchange(handle_, -1));
}

}  // namespace kelvra::platform
