// Where the window may go: it shows only the shell's own origin, and hands
// links to other addresses to the system's opener.
#pragma once

#include <string_view>

namespace kelvra::shell {

enum class NavigationKind {
  same_window,  // the page itself would change
  new_window,   // a link or script asks for another window
};

enum class Gesture { user, none };

enum class NavigationVerdict {
  load,          // a page of the shell's own origin, in the one window
  open_outside,  // refused here, handed to the system's opener
  refuse,
};

// Whether the opener may open `address`: "mailto:", "tel:", "http://" and
// "https://" addresses only.
[[nodiscard]] bool within_opener_scope(std::string_view address);

// Whether `address` is a page of `origin` (the origin itself, or its paths).
[[nodiscard]] bool is_own_origin(std::string_view address, std::string_view origin);

// The verdict on a navigation of the window to `address`: own pages load in
// the one window; another address within the opener's scope that the user
// asked for goes to the opener; everything else is refused.
[[nodiscard]] NavigationVerdict decide_navigation(std::string_view address, std::string_view origin,
                                                  NavigationKind kind, Gesture gesture);

}  // namespace kelvra::shell
