// The application handle: what every command reaches the outside through,
// besides the stored files. The shell fills it; tests and the headless
// runner fill it with their own event sink.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace kelvra {

// Receives events for the page. Called from any thread; must not block.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is compact JSON text.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

struct AppHandle {
  // Never null once the shell or a test has set it up.
  std::shared_ptr<EventSink> events;
  // When set, the application data folder; otherwise the user's roaming
  // application-data folder joined with the identifier.
  std::optional<std::filesystem::path> data_dir_override;
};

}  // namespace kelvra
