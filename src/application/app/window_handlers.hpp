#pragma once
// The main window's handlers: the window-event handler that keeps the title-bar inset in place,
// the web view's new-window handler, and the single-instance callback that brings the main window
// forward when the application is started a second time. None keeps state between calls, and
// every failure of a shell request is dropped without a word.
//
// Threads: the window-event handler and the new-window handler run on the event loop; the
// single-instance callback may run on any thread (it only sends requests to the window model).
// Delayed re-applications of the inset are runtime timers that post to the loop; link launches
// run on the blocking pool. Both end with the runtime; a handle whose application has gone does
// nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_window.hpp"

namespace zorv::shell {
class AppHandle;
class Window;
struct WindowEvent;
}  // namespace zorv::shell

namespace zorv::app {

// After setup the inset is applied at once and again these long after.
inline constexpr std::chrono::milliseconds kInsetSettleFirst{50};
inline constexpr std::chrono::milliseconds kInsetSettleSecond{300};
// After each qualifying window event the inset is applied at once and again this long after.
inline constexpr std::chrono::milliseconds kInsetEventDelay{120};

// Applies the title-bar inset; a null window is nothing to do. Event-loop thread.
void apply_traffic_light_inset(shell::NativeWindow* window);

// Setup's application of the inset to the main window: at once, then from the loop 50 ms and
// 300 ms later, each time with the native window found anew.
void settle_title_bar(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window,
                      const shell::NativeWindowSource& natives);

// Handles one event of the main window: a resize, a focus change, a scale-factor or a theme
// change applies the inset at once and again 120 ms later; every other event is left alone.
void on_main_window_event(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window,
                          const shell::NativeWindowSource& natives,
                          const shell::WindowEvent& event);

// Registers on_main_window_event as `window`'s event handler (once per process).
void install_main_window_handler(const shell::AppHandle& app,
                                 const std::shared_ptr<shell::Window>& window,
                                 shell::NativeWindowSource natives);

enum class NewWindowAnswer : std::uint8_t { Allow, Deny };

// The main web view asks for a new window at `url`. Asset pages are allowed; an http or https
// link is handed to the system's URL handler (its normalised text, on the blocking pool, failure
// ignored) and denied; anything else, including a URL that does not parse, is denied.
NewWindowAnswer on_new_window_request(const shell::AppHandle& app, std::string_view url);

// A second start of the application handed over: un-minimise and focus the main window, if it
// still exists. The second process's arguments and folder are not used here.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

// The scheme of `url`, lower-cased, as a URL parser reads it (surrounding blanks and control
// characters, tabs and line breaks ignored); nothing when the text has no scheme.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace zorv::app
