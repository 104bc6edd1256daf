// The stored-file lock on POSIX systems: flock on the folder itself.
//
// The lock belongs to the open folder, so it adds nothing to the folder, ends
// with the process however it ends, and also keeps apart two locks taken by
// one process through two opens.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/blocking.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace kelvra::platform {

void system::unlock_folder(std::intptr_t handle) {
  // Closing the only descriptor of the open folder drops the lock.
  ::close(static_cast<int>(handle));
}

Result<FolderLock> lock_folder(const fs::path& folder) {
  assert_may_block("platform::lock_folder");
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  FolderLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  return lock;
}

}  // namespace kelvra::platform
