// The opener on Windows: the shell's default handler for addresses and
// paths, and Explorer showing an item selected in its folder.
//
// The target is handed to the shell as one string, never through a command
// interpreter, so an address cannot change what is run.
// windows.h comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <fmt/format.h>

#include <string>

#include "platform/platform.h"
#include "platform/system.h"
#include "platform/windows/wide.h"

namespace kelvra::platform {
namespace {

// COM for the calling thread while it lasts; the shell's calls need it.
class ComScope {
 public:
  ComScope()
      : initialised_(SUCCEEDED(
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialised_) ::CoUninitialize();
  }

 private:
  bool initialised_;
};

Result<void> shell_open(const std::wstring& target, std::string_view shown) {
  ComScope com;
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32.
  if (result <= 32) {
    return fail(make_error(fmt::format("Couldn't open {}", shown), windows::last_win32_error()));
  }
  return {};
}

}  // namespace

Result<void> system::open(std::string_view address_or_path) {
  return shell_open(windows::widen(address_or_path), address_or_path);
}

Result<void> system::reveal(const fs::path& path) {
  fs::path absolute = path;
  absolute.make_preferred();
  ComScope com;
  PIDLIST_ABSOLUTE item = nullptr;
  if (SUCCEEDED(::SHParseDisplayName(absolute.c_str(), nullptr, &item, 0, nullptr))) {
    const HRESULT shown = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
    if (SUCCEEDED(shown)) return {};
  }
  // Explorer cannot select the item: open the folder that holds it.
  return shell_open(absolute.parent_path().wstring(),
                    windows::narrow(absolute.parent_path().wstring()));
}

}  // namespace kelvra::platform
