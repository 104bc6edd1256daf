// The opener on POSIX desktops: xdg-open for addresses and paths, and the
// file manager's own "show this item" call over D-Bus where one answers.
//
// Targets travel as single arguments of a started program, never through a
// shell, so an address cannot change what is run.
#include <fmt/format.h>

#include <string>

#include "platform/platform.h"
#include "platform/system.h"

namespace kelvra::platform {
namespace {

Result<void> start_xdg_open(const std::string& target) {
  auto program = find_program("xdg-open");
  if (!program) return fail(make_error(fmt::format("Couldn't open {}", target), program.error()));
  auto started = spawn_detached(*program, {target});
  if (!started) return fail(make_error(fmt::format("Couldn't open {}", target), started.error()));
  return {};
}

// A file:// URI with every byte outside the unreserved set and "/"
// percent-encoded, so it also stands safely inside a D-Bus argument text.
std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (const char c : platform::path_text(path)) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    uri += plain ? std::string(1, c) : fmt::format("%{:02X}", b);
  }
  return uri;
}

// Asks the file manager over the session bus to show the item selected.
bool show_with_file_manager(const fs::path& path) {
  auto gdbus = find_program("gdbus");
  if (!gdbus) return false;
  auto ran = run_captured(
      *gdbus,
      {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
       "--object-path", "/org/freedesktop/FileManager1", "--method",
       "org.freedesktop.FileManager1.ShowItems", fmt::format("['{}']", file_uri(path)), ""});
  return ran && ran->exit_code == 0;
}

}  // namespace

Result<void> system::open(std::string_view address_or_path) {
  return start_xdg_open(std::string(address_or_path));
}

Result<void> system::reveal(const fs::path& absolute) {
  if (show_with_file_manager(absolute)) return {};
  // No file manager answers the call: open the folder that holds the item.
  return start_xdg_open(platform::path_text(absolute.parent_path()));
}

}  // namespace kelvra::platform
