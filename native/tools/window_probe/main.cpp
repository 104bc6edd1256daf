// kelvra-window-probe.exe: waits for the launcher's window (class
// "KelvraWindow") to show, reads it as a user would see it and prints one
// JSON object: the title, the client size, the big and small icons' sizes
// (WM_GETICON; 0 for none), the colour at the client area's centre, the
// client size after a resize to 300 x 200 and after one to 1500 x 1000; then
// closes the window as its close box does. Exits 1 when no window shows
// within a minute.
#include <fmt/format.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "platform/windows/wide.h"

namespace {

using kelvra::json::Array;
using kelvra::json::Object;
using kelvra::json::Value;

Value client_size(HWND window) {
  RECT client{};
  ::GetClientRect(window, &client);
  return Value(Array{Value(client.right - client.left), Value(client.bottom - client.top)});
}

Value icon_size(HWND window, WPARAM which) {
  auto icon = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, which, 0));
  if (icon == nullptr) return Value(0);
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return Value(-1);
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return Value(bitmap.bmWidth);
}

void resize(HWND window, int width, int height) {
  ::SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
}

}  // namespace

int main() {
  HWND window = nullptr;
  for (int tries = 0; tries < 600; ++tries) {
    window = ::FindWindowW(L"KelvraWindow", nullptr);
    if (window != nullptr && ::IsWindowVisible(window)) break;
    window = nullptr;
    ::Sleep(100);
  }
  if (window == nullptr) {
    std::fputs("no window showed\n", stderr);
    return 1;
  }
  ::SetForegroundWindow(window);
  ::UpdateWindow(window);

  Object facts;
  wchar_t title[256] = L"";
  ::GetWindowTextW(window, title, 256);
  facts.set("title", Value(kelvra::platform::windows::narrow(title)));
  facts.set("client", client_size(window));
  facts.set("bigIcon", icon_size(window, ICON_BIG));
  facts.set("smallIcon", icon_size(window, ICON_SMALL));

  RECT client{};
  ::GetClientRect(window, &client);
  HDC dc = ::GetDC(window);
  const COLORREF centre = ::GetPixel(dc, client.right / 2, client.bottom / 2);
  ::ReleaseDC(window, dc);
  facts.set("centre", Value(fmt::format("{:02X}{:02X}{:02X}", GetRValue(centre), GetGValue(centre),
                                        GetBValue(centre))));

  resize(window, 300, 200);
  facts.set("shrunk", client_size(window));
  resize(window, 1500, 1000);
  facts.set("grown", client_size(window));

  std::printf("%s\n", kelvra::json::write_compact(Value(std::move(facts))).c_str());
  std::fflush(stdout);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  return 0;
}
