// Threads that must never block, and the check that keeps them so.
//
// The task runtime's workers run every command of the program: a worker held
// by a process run, a lock or a flush holds up every other command waiting
// for one. So a thread that must not block is marked once
// (`forbid_blocking_on_this_thread`, which the runtime does for each worker),
// and every call that may block says so first (`assert_may_block`): the
// platform's process runs, opener, folder lock, flushes and data protection,
// and the store's reads and writes. Such work belongs on the runtime's
// blocking pool (`runtime::blocking`).
//
// In a checked build a call that may block, made on a marked thread, ends the
// process at once with a message that names the call, so a flow that breaks
// the rule fails its tests at the call that broke it. The build turns the
// check on with the compile definition KELVRA_CHECK_BLOCKING, which
// base/CMakeLists.txt sets for Debug builds and for every sanitizer build; a
// release build checks nothing and pays nothing but the call.
#pragma once

#include <string_view>

namespace kelvra {

// Marks the calling thread as one that must never block, for as long as it lives.
void forbid_blocking_on_this_thread();

// Whether the calling thread was marked by forbid_blocking_on_this_thread.
[[nodiscard]] bool blocking_forbidden_on_this_thread();

// Whether this build checks (KELVRA_CHECK_BLOCKING).
[[nodiscard]] bool blocking_checked();

// In a checked build, on a thread that must never block: prints
// "Kelvra: {call} may block, and it was called on a runtime worker; run it
// through runtime::blocking" and aborts. Otherwise does nothing.
void assert_may_block(std::string_view call);

}  // namespace kelvra
