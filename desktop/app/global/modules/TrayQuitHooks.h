// What the tray's Quit needs of the home controller: its connection status
// and the send of "stop" on its control socket. The home page's module fills
// them; unset (or an empty status) means no home controller is registered,
// and Quit sends nothing.
#pragma once

#include <functional>
#include <optional>

struct TrayQuitHooks {
  std::function<std::optional<int>()> connectionStatus;
  std::function<void()> sendStop;  // throws on a failed send
  static TrayQuitHooks& instance() {
    static TrayQuitHooks h;
    return h;
  }
};
