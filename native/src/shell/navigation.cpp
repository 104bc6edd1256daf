#include "shell/navigation.h"

#include "config/app_config.h"

namespace kelvra::shell {

bool within_opener_scope(std::string_view address) {
  for (std::string_view prefix : config::k_opener_scope) {
    if (address.starts_with(prefix)) return true;
  }
  return false;
}

bool is_own_origin(std::string_view address, std::string_view origin) {
  if (!address.starts_with(origin)) return false;
  const std::string_view rest = address.substr(origin.size());
  // "kelvra://localhost.example/" is another host.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict decide_navigation(std::string_view address, std::string_view origin,
                                    NavigationKind kind, Gesture gesture) {
  if (is_own_origin(address, origin)) {
    // There is one window; a page of our own that asks for another stays put.
    return kind == NavigationKind::same_window ? NavigationVerdict::load
                                               : NavigationVerdict::refuse;
  }
  if (gesture == Gesture::user && within_opener_scope(address)) {
    return NavigationVerdict::open_outside;
  }
  return NavigationVerdict::refuse;
}

}  // namespace kelvra::shell
