// Programs a test starts and waits for, on POSIX: each says on the first line
// of its standard output that it is ready, and dies with the thread that
// started it, so a test that crashes, or ends without its destructors as a
// sanitizer's report ends it, leaves none behind to hold its output open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvra::testing {

struct Child {
  pid_t pid = -1;
  std::string first_line;
};

// Starts the program at the path args[0] with `args` as its arguments, and
// waits at most `limit` for its first line.
[[nodiscard]] Result<Child> start_child(std::vector<std::string> args,
                                        std::chrono::milliseconds limit);

// Ends the child with SIGTERM and waits until it is gone.
void stop_child(pid_t pid);

}  // namespace kelvra::testing
