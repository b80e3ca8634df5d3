#pragma once
// The platform window behind a shell window, for the chrome that only a native window has: on
// macOS the title-bar inset (transparent title bar, hidden title, traffic-light buttons inset and
// shown only while the window is key). This platform has no such window: native_windows() finds
// none, and every caller treats a missing native window as nothing to do.
//
// Threads: a NativeWindow is touched only on the event-loop thread.

#include <functional>
#include <memory>

namespace zorv::shell {

class Window;

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Places the title-bar chrome for the window's current state. Failures are the window's own
  // and are not reported.
  virtual void apply_traffic_light_inset() = 0;
};

// Finds the native window of a shell window, or nothing.
using NativeWindowSource = std::function<std::shared_ptr<NativeWindow>(const Window&)>;

// This platform's source: no shell window has a native window here.
inline NativeWindowSource native_windows() {
  return [](const Window&) { return std::shared_ptr<NativeWindow>(); };
}

}  // namespace zorv::shell
