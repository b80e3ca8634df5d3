/*
 * Keeps the title-bar inset applied and decides what becomes of new-window requests. Setup and
 * window events share one step that asks the source for the native window at the moment of use, so
 * a delayed run works on whatever window exists by then. A link goes from its scheme to a policy,
 * and only the open-in-browser case goes on to parse the whole URL and queue a launch.
 */
#include "app/window_handlers.hpp"

#include "app/config.hpp"
#include "net/url.hpp"
#include "platform/shell.hpp"

namespace zorv::app {

namespace {

// Applies the inset to whatever native window `window` has now.
void apply_to(const shell::Window& window, const shell::NativeWindowSource& natives) {
  // An empty source ends the call here; a source that yields no window is caught by the null check
  // in apply_traffic_light_inset.
  if (!natives) return;
  auto native = natives(window);
  apply_traffic_light_inset(native.get());
}

// Posts an application of the inset to the loop `delay` from now. Nothing waits for it; a loop
// that has ended drops it.
void apply_later(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window,
                 const shell::NativeWindowSource& natives, std::chrono::milliseconds delay) {
  runtime::Runtime* rt = app.runtime();
  if (!rt) return;
  // The task holds the window by shared_ptr, so the model window outlives the wait; detaching lets
  // the timer run on after this function drops its handle.
  rt->timers()
      .after(delay, rt->loop(), [window, natives] { apply_to(*window, natives); })
      .detach();
}

bool reapplies_inset(shell::WindowEventKind kind) {
  switch (kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Focused:
    case shell::WindowEventKind::ScaleFactorChanged:
    case shell::WindowEventKind::ThemeChanged:
      return true;
    case shell::WindowEventKind::Destroyed:
    case shell::WindowEventKind::Moved:
      return false;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is added.
  return false;
}

// The cast matters where char is signed: byte 0xC3 would be negative and count as a blank, but as
// unsigned it is 195 and stays.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void apply_traffic_light_inset(shell::NativeWindow* window) {
  if (window) window->apply_traffic_light_inset();
}

void settle_title_bar(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window,
                      const shell::NativeWindowSource& natives) {
  apply_to(*window, natives);
  apply_later(app, window, natives, kInsetSettleFirst);
  apply_later(app, window, natives, kInsetSettleSecond);
}

void on_main_window_event(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window,
                          const shell::NativeWindowSource& natives,
                          const shell::WindowEvent& event) {
  if (!reapplies_inset(event.kind)) return;
  apply_to(*window, natives);
  // Also without a native window now: the later application looks for one again.
  apply_later(app, window, natives, kInsetEventDelay);
}

void install_main_window_handler(const shell::AppHandle& app,
                                 const std::shared_ptr<shell::Window>& window,
                                 shell::NativeWindowSource natives) {
  // The handler keeps a weak handle: the window's own handler list must not keep it alive.
  std::weak_ptr<shell::Window> weak = window;
  window->on_window_event([app, weak, natives = std::move(natives)](const shell::WindowEvent& ev) {
    // The lock holds the window for the length of one event; once it has gone, the event is
    // ignored.
    if (auto w = weak.lock()) on_main_window_event(app, w, natives, ev);
  });
}

NewWindowAnswer on_new_window_request(const shell::AppHandle& app, std::string_view url) {
  const auto scheme = url_scheme(url);
  if (!scheme) return NewWindowAnswer::Deny;
  switch (new_window_action(*scheme)) {
    case NewWindowAction::Allow:
      return NewWindowAnswer::Allow;
    case NewWindowAction::Deny:
      return NewWindowAnswer::Deny;
    case NewWindowAction::OpenInBrowser:
      break;
  }
  auto parsed = url::parse(url);
  if (!parsed) return NewWindowAnswer::Deny;
  auto opener = app.opener();
  runtime::Runtime* rt = app.runtime();
  if (opener && rt) {
    // The job runs after this function has returned, so it owns a copy of the text and a share of
    // the opener and borrows nothing from `url`.
    rt->blocking().post([opener, text = std::string(parsed->href())] {
      try {
        opener->open_url(text);
      } catch (...) {
        // Nothing opens; the request is denied all the same.
      }
    });
  }
  return NewWindowAnswer::Deny;
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& /*argv*/,
                        const std::string& /*cwd*/) {
  auto main = app.get_window("main");
  if (!main) return;
  main->unminimize();
  main->set_focus();
}

std::optional<std::string> url_scheme(std::string_view url) {
  while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
  std::string scheme;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme.empty() ? std::nullopt : std::optional(scheme);
    const bool ok = scheme.empty() ? is_alpha(c)
                                   : is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return std::nullopt;
}

}  // namespace zorv::app
