// The "progress" event that tells the page which app is busy and how far.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/record.h"

namespace kelvra::model {

struct ProgressPayload {
  std::string app_id;
  std::string phase;  // "download", "install" or "done"
  std::string label;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ProgressPayload&, const ProgressPayload&) = default;
};

constexpr auto describe(json::Tag<ProgressPayload>) {
  using namespace json;
  return record<ProgressPayload>(
      "ProgressPayload", required("appId", &ProgressPayload::app_id),
      required("phase", &ProgressPayload::phase), required("label", &ProgressPayload::label),
      required("received", &ProgressPayload::received), required("total", &ProgressPayload::total));
}

inline constexpr char k_progress_event[] = "progress";

// Hands the event to the page without waiting. Senders ignore the result: a
// lost event never stops a download or an install.
Result<void> emit_progress(const AppHandle& app, const ProgressPayload& payload);

}  // namespace kelvra::model
