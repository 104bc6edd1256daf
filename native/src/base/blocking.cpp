#include "base/blocking.h"

#include <cstdio>
#include <cstdlib>

namespace kelvra {
namespace {

thread_local bool t_blocking_forbidden = false;

}  // namespace

void forbid_blocking_on_this_thread() { t_blocking_forbidden = true; }

bool blocking_forbidden_on_this_thread() { return t_blocking_forbidden; }

bool blocking_checked() {
#ifdef KELVRA_CHECK_BLOCKING
  return true;
#else
  return false;
#endif
}

void assert_may_block(std::string_view call) {
  if (!blocking_checked() || !t_blocking_forbidden) return;
  // Plain stdio and no allocation: the process is about to end, and the
  // message must get out whatever state the caller is in.
  std::fprintf(stderr,
               "Kelvra: %.*s may block, and it was called on a runtime worker; run it through "
               "runtime::blocking\n",
               static_cast<int>(call.size()), call.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvra
