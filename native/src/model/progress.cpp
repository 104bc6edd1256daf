#include "model/progress.h"

#include <exception>

namespace kelvra::model {

Result<void> emit_progress(const AppHandle& app, const ProgressPayload& payload) {
  if (!app.events) return fail("no window to send events to");
  try {
    app.events->emit(k_progress_event, json::to_compact(payload));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the event could not be sent");
  }
  return {};
}

}  // namespace kelvra::model
