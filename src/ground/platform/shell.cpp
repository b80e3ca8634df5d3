/*
 * Runs the application shell: windows, events, front-end calls and the desktop services behind
 * them. The shared state is an AppCore owned by Application; handles, windows and channel
 * callbacks refer to it weakly, so they do not keep it alive. Incoming calls pass through
 * AppCore::deliver, which answers "plugin:" names here and gives the others to the installed
 * command handler. Outgoing events pass through emit to the windows and then to the channel
 * server, one at a time. Listeners are copied under their list's lock and called after it is
 * released. Closing the last window ends the event loop.
 */
#include "platform/shell.hpp"
#include "platform/clipboard.hpp"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace zorv::shell {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger("shell"); }

// The program `name` on PATH, or nothing.
std::optional<fs::path> find_program(std::string_view name) {
  // An unset PATH falls back to the three usual directories; a PATH set to an empty string skips
  // the loop and finds nothing.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // An empty entry is skipped, not taken as the current directory as a shell would: "/a::/b"
    // tries /a, then /b.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    // access(X_OK) also succeeds for a directory that may be searched, so the file type is checked
    // as well. stat() follows links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// xdg-open and notify-send leave the caller's session and read nothing; their complaints still
// reach this process's standard error.
void spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto started = process::spawn_detached(program, args,
                                         {.new_session = true,
                                          .null_stdin = true,
                                          .null_stdout = true,
                                          .null_stderr = false});
  // A failed start comes back as a value and is turned into an exception here.
  if (!started) throw std::move(started.error());
}

class XdgOpener final : public Opener {
 public:
  void open_url(const std::string& url) override { launch(url); }
  void reveal_item(const fs::path& path) override {
    // Only the folder is opened: /home/u/a.txt launches xdg-open on /home/u. A relative path is
    // resolved against the current directory first, because its own parent could be empty.
    fs::path dir = fs::absolute(path).parent_path();
    launch(dir.string());
  }

 private:
  static void launch(const std::string& target) {
    if (target.empty()) throw AppError::io(IoKind::InvalidInput, "nothing to open");
    // No "--" goes in front of the target here, unlike the notify-send calls, so a leading dash
    // has to be refused.
    if (target.front() == '-')
      throw AppError::io(IoKind::InvalidInput,
                         "refusing to open \"" + target + "\": it would be read as an option");
    auto prog = find_program("xdg-open");
    if (!prog) throw AppError::io(IoKind::NotFound, "xdg-open is not installed; cannot open " + target);
    spawn_detached(*prog, {target});
  }
};

// A missing notify-send is only logged, so a caller that can do without the notification goes on.
// A program that is found but fails to start still throws. notify_or_throw is for callers that
// must know: it reports the missing program as an Io NotFound error.
class DesktopNotifier final : public Notifier {
 public:
  void notify(const SystemNotification& n) override {
    auto prog = find_program("notify-send");
    if (!prog) {
      lg()->info("notification (notify-send is not installed): {}: {}", n.title, n.body);
      return;
    }
    // "--" ends the options, so a title that begins with '-' stays a title.
    spawn_detached(*prog, {"--", n.title, n.body});
  }
};

// The scheme matches in either letter case and needs at least one character after it: "ZORV:x" is
// a link, "zorv:" alone is not. The length test also keeps the five-byte comparison inside the
// view.
bool is_deep_link(std::string_view arg) {
  return arg.size() > 5 && ::strncasecmp(arg.data(), "zorv:", 5) == 0;
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw. An
// indent of -1 keeps the text on one line.
std::string dump_payload(const auto& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<Opener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }
std::shared_ptr<Notifier> make_desktop_notifier() { return std::make_shared<DesktopNotifier>(); }

void notify_or_throw(const SystemNotification& n) {
  auto prog = find_program("notify-send");
  if (!prog) throw AppError::io(IoKind::NotFound, "cannot start notify-send: it is not installed (not found on PATH)");
  // "--" ends the options, so a title that begins with '-' stays a title.
  spawn_detached(*prog, {"--", n.title, n.body});
}

void MemoryClipboard::write_text(std::string text) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
}

std::optional<std::string> MemoryClipboard::read_text() const {
  std::lock_guard lk(mu_);
  return text_;
}

namespace {

// Canonical paths chosen in dialogs, kept until forget_picked_files clears both sets. Lookup is by
// exact path, so a remembered folder does not make the files inside it count as picked; a caller
// that wants that has to test the parent folders itself.
struct PickedFiles {
  std::mutex mu;
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
};

PickedFiles& picked_files() {
  static PickedFiles p;
  return p;
}

// The pointer to member chooses the set to fill, so files and folders share this code. canonical()
// touches the disk, so it runs before the lock is taken and does not hold up lookups on other
// threads.
void remember_in(std::unordered_set<std::string> PickedFiles::*set, std::span<const std::string> paths) {
  PickedFiles& p = picked_files();
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    // A path that cannot be resolved now names nothing to read later.
    if (ec) continue;
    std::lock_guard lk(p.mu);
    (p.*set).insert(canonical.native());
  }
}

// The path must already be canonical, since it is compared as text: a path through a symbolic link
// is not found even when its target was remembered.
bool is_in(std::unordered_set<std::string> PickedFiles::*set, const fs::path& canonical) {
  PickedFiles& p = picked_files();
  std::lock_guard lk(p.mu);
  return (p.*set).contains(canonical.native());
}

}  // namespace

void remember_picked_files(std::span<const std::string> paths) { remember_in(&PickedFiles::files, paths); }

void remember_picked_folders(std::span<const std::string> paths) {
  remember_in(&PickedFiles::folders, paths);
}

bool is_picked_file(const fs::path& canonical) { return is_in(&PickedFiles::files, canonical); }

bool is_picked_folder(const fs::path& canonical) { return is_in(&PickedFiles::folders, canonical); }

void forget_picked_files() {
  PickedFiles& p = picked_files();
  std::lock_guard lk(p.mu);
  p.files.clear();
  p.folders.clear();
}

// Answers at once, on the calling thread, with the next entry of the script. An empty list counts
// as cancelled, and kinds other than OpenFiles keep just the first path: {"/a", "/b"} for OpenFile
// becomes {"/a"}. The callback may therefore use front() on an answer that is present.
void HeadlessDialogs::show(const DialogRequest& request, DialogScript& script,
                           std::move_only_function<void(DialogAnswer)> done) {
  DialogAnswer answer = script.next();
  if (answer && answer->empty()) answer.reset();
  if (answer && request.kind != DialogKind::OpenFiles && answer->size() > 1) answer->resize(1);
  done(std::move(answer));
}

// Keeps two views of the links. current_ holds the latest batch and can be read repeatedly; queue_
// gathers batches until take_received empties it. After "zorv:a" and then "zorv:b" arrive,
// current_ is {"zorv:b"} and queue_ is {"zorv:a", "zorv:b"}. Arguments without a link change
// neither.
std::vector<std::string> DeepLinks::receive(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (is_deep_link(a)) links.push_back(a);
  if (!links.empty()) {
    std::lock_guard lk(mu_);
    current_ = links;
    queue_.insert(queue_.end(), links.begin(), links.end());
  }
  return links;
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::vector<std::string> DeepLinks::take_received() {
  std::lock_guard lk(mu_);
  // The queue is read and emptied under one lock, so two callers cannot receive the same entry.
  return std::exchange(queue_, {});
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// State behind Application, its handles and its windows. It must be owned by a shared_ptr, because
// handle() uses weak_from_this(). The Runtime is held by reference and has to outlive it. When
// emit_mu and mu are both needed, emit_mu is taken first; keep that order to avoid a deadlock.
struct AppCore : std::enable_shared_from_this<AppCore> {
  // Empty plug-in slots get a default here, which is why route_plugin can use the pointers without
  // a null check.
  AppCore(runtime::Runtime& r, Plugins p) : rt(r), plugins(std::move(p)) {
    if (!plugins.opener) plugins.opener = make_xdg_opener();
    if (!plugins.clipboard) plugins.clipboard = std::make_shared<clipboard::SystemClipboard>();
    if (!plugins.dialogs) plugins.dialogs = std::make_shared<HeadlessDialogs>();
    if (!plugins.notifier) plugins.notifier = make_desktop_notifier();
  }

  runtime::Runtime& rt;
  Plugins plugins;
  std::shared_ptr<DeepLinks> deep_links = std::make_shared<DeepLinks>();
  std::atomic<bool> restart{false};
  // No lock covers these two handlers, so install them before calls or forwards can arrive.
  CommandHandler command_handler;
  SecondInstanceHandler second_instance;

  std::mutex mu;  // windows, server, states
  std::vector<std::shared_ptr<Window>> windows;
  std::shared_ptr<channel::Server> server;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex emit_mu;  // one event at a time, in one order for every receiver

  // Listeners of front-end events, in registration order.
  struct FrontEndEntry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<const FrontEndListener> fn;
  };
  std::mutex front_mu;
  std::uint64_t front_next_id = 0;
  std::vector<FrontEndEntry> front_listeners;

  std::uint64_t listen_front_end(std::string event, FrontEndListener fn) {
    auto shared = std::make_shared<const FrontEndListener>(std::move(fn));
    std::lock_guard lk(front_mu);
    // Ids start at 1, which leaves 0 for AppHandle::listen to return when the application is gone.
    const std::uint64_t id = ++front_next_id;
    front_listeners.push_back({id, std::move(event), std::move(shared)});
    return id;
  }

  void unlisten_front_end(std::uint64_t id) {
    // Declared before the lock so that it is destroyed after it, as locals go in reverse order.
    // Destroying a listener destroys its captures, whose destructors may themselves call unlisten
    // and need front_mu.
    std::shared_ptr<const FrontEndListener> gone;  // released outside the lock
    std::lock_guard lk(front_mu);
    auto it = std::find_if(front_listeners.begin(), front_listeners.end(),
                           [&](const FrontEndEntry& e) { return e.id == id; });
    if (it == front_listeners.end()) return;
    gone = std::move(it->fn);
    front_listeners.erase(it);
  }

  // Event-loop thread. The listeners are taken under the lock and called without it, so that a
  // listener may listen or unlisten.
  void deliver_front_end(std::string_view event, std::string_view payload) {
    std::vector<std::shared_ptr<const FrontEndListener>> fns;
    {
      std::lock_guard lk(front_mu);
      for (const auto& e : front_listeners)
        if (e.event == event) fns.push_back(e.fn);
    }
    // The copied pointers keep a listener alive while it runs. One that is removed after the copy
    // was made can still be called for this event.
    for (const auto& fn : fns) {
      try {
        (*fn)(payload);
      } catch (const std::exception& e) {
        lg()->error("front-end listener of {} failed: {}", event, e.what());
      } catch (...) {
        lg()->error("front-end listener of {} failed with an unknown exception", event);
      }
    }
  }

  AppHandle handle() { return AppHandle(weak_from_this()); }

  // Lives on the stack of an emit that is delivering, and collects the events its listeners emit
  // on the same thread. t_emit points to the innermost such frame of the thread, or is null.
  struct EmitFrame {
    AppCore* app;
    std::deque<std::pair<std::string, std::string>> pending;
  };
  static inline thread_local EmitFrame* t_emit = nullptr;

  void emit(std::string_view event, std::string payload) {
    // Taking emit_mu again on the same thread would deadlock, so a nested event is queued instead.
    // If a listener of A emits B and then C, the windows and the server all get A before B, and B
    // before C.
    if (t_emit && t_emit->app == this) {
      // Emitted by a listener of this application: delivered after the current event.
      t_emit->pending.emplace_back(std::string(event), std::move(payload));
      return;
    }
    std::lock_guard lk(emit_mu);
    EmitFrame frame{this, {}};
    EmitFrame* outer = std::exchange(t_emit, &frame);
    // Puts the previous frame back even when delivery throws, so that t_emit does not point to a
    // dead stack frame. The previous frame is not null when a listener of another application made
    // this call.
    struct Restore {
      EmitFrame* outer;
      ~Restore() { t_emit = outer; }
    } restore{outer};
    deliver_event(event, payload);
    while (!frame.pending.empty()) {
      // The event is moved out before the pop, since pop_front destroys the element and the
      // delivery below may append more events to the queue.
      auto [e, p] = std::move(frame.pending.front());
      frame.pending.pop_front();
      deliver_event(e, p);
    }
  }

  // Works on copies so that mu is free while receivers run: a window listener may look up, create
  // or close windows. A window closed after the copy stays alive until the loop is done.
  void deliver_event(std::string_view event, std::string_view payload) {
    std::vector<std::shared_ptr<Window>> ws;
    std::shared_ptr<channel::Server> srv;
    {
      std::lock_guard lk(mu);
      ws = windows;
      srv = server;
    }
    for (auto& w : ws) w->deliver(event, payload);
    if (srv) srv->broadcast(event, payload);
  }

  std::shared_ptr<Window> find_window(std::string_view label) {
    std::lock_guard lk(mu);
    for (auto& w : windows)
      if (w->label() == label) return w;
    return nullptr;
  }

  // Removes the window by address and tests for an empty list under the same lock, so two windows
  // closing at once cannot both miss being the last. Status 0 applies only if no earlier quit gave
  // another status.
  void window_closed(const Window* closed) {
    bool last;
    {
      std::lock_guard lk(mu);
      std::erase_if(windows, [&](const auto& w) { return w.get() == closed; });
      last = windows.empty();
    }
    if (last) rt.loop().quit(0);
  }

  void focus_moved_to(const Window* focused);

  void deliver(Call call) {
    // Tested first, so plug-in calls work without a command handler and do not reach one that is
    // installed.
    if (call.name().starts_with("plugin:")) {
      route_plugin(call);
      return;
    }
    if (!command_handler) {
      call.responder().reject_text("Command " + call.name() + " not found");
      return;
    }
    command_handler(std::move(call));
  }

  void route_plugin(const Call& call);

  void on_forward(channel::Forward fw) {
    AppHandle h = handle();
    // The first argument is skipped as the program name. This has to come before argv is moved
    // into the second-instance handler, and it means that links are announced before that handler
    // runs.
    if (fw.argv.size() > 1) h.receive_deep_links(std::span(fw.argv).subspan(1));
    if (second_instance) second_instance(h, std::move(fw.argv), std::move(fw.cwd));
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Window

namespace {
// Each side is raised on its own: 300x900 with a minimum of 400x600 gives 400x900.
Size at_least(Size s, Size min) { return Size{std::max(s.width, min.width), std::max(s.height, min.height)}; }
}  // namespace

// A window that starts visible also starts focused, with no Focused event for it; create_window
// then takes the focus from the others.
Window::Window(const WindowConfig& config, std::weak_ptr<detail::AppCore> app)
    : label_(config.label),
      app_(std::move(app)),
      size_(at_least(config.size, config.min_size)),
      min_size_(config.min_size),
      focused_(config.visible),
      visible_(config.visible) {}

Size Window::size() const {
  std::lock_guard lk(mu_);
  return size_;
}
Size Window::min_size() const {
  std::lock_guard lk(mu_);
  return min_size_;
}
bool Window::is_minimized() const {
  std::lock_guard lk(mu_);
  return minimized_;
}
bool Window::is_focused() const {
  std::lock_guard lk(mu_);
  return focused_;
}
bool Window::is_visible() const {
  std::lock_guard lk(mu_);
  return visible_;
}
bool Window::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Handlers run later as one job on the event loop, not on the caller's thread. The job owns copies
// of the handlers and the label, so it does not need the window to exist by then. Call this
// without holding mu_, which it takes itself. With no handlers or no application the event is
// dropped.
void Window::post_event(WindowEvent ev) {
  std::vector<std::shared_ptr<WindowEventHandler>> hs;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, h] : handlers_) hs.push_back(h);
  }
  auto app = app_.lock();
  if (!app || hs.empty()) return;
  app->rt.loop().post([hs = std::move(hs), ev, label = label_] {
    for (auto& h : hs) {
      try {
        (*h)(ev);
      } catch (const std::exception& e) {
        lg()->error("window {}: event handler failed: {}", label, e.what());
      }
    }
  });
}

void Window::set_size(Size size) {
  Size now;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    now = at_least(size, min_size_);
    // Compared after the minimum is applied: with a minimum of 400x600, asking twice in a row for
    // 300x500 posts at most one Resized event.
    if (now == size_) return;
    size_ = now;
  }
  post_event(WindowEvent{WindowEventKind::Resized, now});
}

// Changes the focus of this window alone and posts an event only on a real change. It leaves the
// other windows untouched, so focus_moved_to can call it on each of them without starting another
// round.
void Window::set_focus_flag(bool focused) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || focused_ == focused) return;
    focused_ = focused;
  }
  post_event(WindowEvent{WindowEventKind::Focused, {}, focused});
}

void Window::minimize() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    minimized_ = true;
  }
  // Runs after the block above has released mu_, because set_focus_flag locks it again.
  set_focus_flag(false);
}

// Focus lost by minimizing is not given back here; that takes a call to set_focus.
void Window::unminimize() {
  std::lock_guard lk(mu_);
  if (!closed_) minimized_ = false;
}

void Window::set_focus() {
  if (is_closed()) return;
  set_focus_flag(true);
  // The others are told after this window's own change, so its Focused event is queued ahead of
  // the ones that report their loss of focus.
  if (auto app = app_.lock()) app->focus_moved_to(this);
}

void Window::show() {
  std::lock_guard lk(mu_);
  if (!closed_) visible_ = true;
}

void Window::hide() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    visible_ = false;
  }
  set_focus_flag(false);
}

// The order matters. Focus loss comes first, because set_focus_flag does nothing once closed_ is
// set. Then the window is marked closed, Destroyed is posted, and the application is told last, as
// that may end the loop. A second call stops at the closed_ test, so Destroyed is posted once.
void Window::close() {
  set_focus_flag(false);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    listeners_.clear();
  }
  // Destroyed reaches the handlers before the loop ends: quit() lets earlier posts run.
  std::vector<std::shared_ptr<WindowEventHandler>> hs;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, h] : handlers_) hs.push_back(h);
    // The closed window lets go of its handlers here; jobs already posted hold their own
    // references, so what a handler captured is released when the last of them is done.
    handlers_.clear();
  }
  auto app = app_.lock();
  if (!app) return;
  if (!hs.empty()) {
    app->rt.loop().post([hs = std::move(hs), label = label_] {
      for (auto& h : hs) {
        try {
          (*h)(WindowEvent{WindowEventKind::Destroyed, {}});
        } catch (const std::exception& e) {
          lg()->error("window {}: event handler failed: {}", label, e.what());
        }
      }
    });
  }
  app->window_closed(this);
}

// The id comes from a counter shared with on_window_event, but unlisten searches this list alone.
// A closed window still returns a new id and stores nothing, so a later unlisten with it finds
// nothing to remove.
std::uint64_t Window::listen(std::string event, EventListener listener) {
  std::lock_guard lk(mu_);
  std::uint64_t id = ++next_id_;
  if (!closed_)
    listeners_.push_back({id, std::move(event), std::make_shared<EventListener>(std::move(listener))});
  return id;
}

void Window::unlisten(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

std::uint64_t Window::on_window_event(WindowEventHandler handler) {
  std::lock_guard lk(mu_);
  std::uint64_t id = ++next_id_;
  if (!closed_) handlers_.emplace_back(id, std::make_shared<WindowEventHandler>(std::move(handler)));
  return id;
}

// A listener registered with an empty event name receives every event. Listeners run on the
// emitting thread while AppCore::emit holds emit_mu, so a slow one delays the emits of other
// threads. One that throws a std::exception is logged and the rest still run.
void Window::deliver(std::string_view event, std::string_view payload_json) {
  std::vector<std::shared_ptr<EventListener>> ls;
  {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_)
      if (l.event.empty() || l.event == event) ls.push_back(l.fn);
  }
  for (auto& l : ls) {
    try {
      (*l)(event, payload_json);
    } catch (const std::exception& e) {
      lg()->error("window {}: listener of {} failed: {}", label_, event, e.what());
    }
  }
}

// The other windows are copied first, so that mu is not held while set_focus_flag takes each
// window's own lock and posts to the loop.
void detail::AppCore::focus_moved_to(const Window* focused) {
  std::vector<std::shared_ptr<Window>> others;
  {
    std::lock_guard lk(mu);
    for (auto& w : windows)
      if (w.get() != focused) others.push_back(w);
  }
  for (auto& w : others) w->set_focus_flag(false);
}

// ---------------------------------------------------------------------------------------------
// Plug-in calls from the front end ("plugin:NAME|OP")

namespace {

// A missing key and a value of the wrong type both give the fallback: for a window call, {"label":
// 5} means "main".
std::string str_or(const Json& a, const char* key, std::string fallback) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const Json& a, const char* key, bool fallback) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Json window_state(const Window& w) {
  Size s = w.size();
  return Json{{"label", w.label()},       {"width", s.width},
              {"height", s.height},       {"minimized", w.is_minimized()},
              {"focused", w.is_focused()}, {"visible", w.is_visible()}};
}

}  // namespace

// Answers a plug-in call through its responder. Required arguments are read with at() and get(),
// whose exceptions become an "invalid args" rejection; optional strings and flags go through
// str_or and bool_or. An AppError from a plug-in is rejected as its JSON form, and exceptions of
// other types leave this function.
void detail::AppCore::route_plugin(const Call& call) {
  const std::string& name = call.name();
  const Json& a = call.args();
  const Responder& r = call.responder();
  auto not_found = [&] { r.reject_text("Command " + name + " not found"); };
  try {
    if (name.starts_with("plugin:window|")) {
      std::string op = name.substr(std::string_view("plugin:window|").size());
      std::string label = str_or(a, "label", "main");
      // The window is looked up before the operation is examined, so an unknown operation on an
      // unknown label is answered as a missing window.
      auto w = find_window(label);
      if (!w) {
        r.reject_text("window not found: " + label);
        return;
      }
      if (op == "close") w->close();
      else if (op == "minimize") w->minimize();
      else if (op == "set_size") w->set_size({a.at("width").get<std::uint32_t>(), a.at("height").get<std::uint32_t>()});
      else if (op == "state") {
        // Returns after answering, so that the shared null answer below is not sent as a second
        // one.
        r.resolve(window_state(*w));
        return;
      } else return not_found();
      r.resolve(nullptr);
    } else if (name == "plugin:process|exit") {
      // Read before the answer: a "code" that is a string throws here, so the call is rejected and
      // the loop keeps running.
      int code = a.contains("code") ? a.at("code").get<int>() : 0;
      r.resolve(nullptr);
      rt.loop().quit(code);
    } else if (name == "plugin:process|restart") {
      r.resolve(nullptr);
      // Set before quit(), because Application::run reads the flag as soon as the loop has ended.
      restart.store(true);
      rt.loop().quit(0);
    } else if (name == "plugin:event|emit") {
      const std::string event = a.at("event").get<std::string>();
      if (text::trim(event).empty()) {
        r.reject_text("invalid args for command " + name + ": event must not be blank");
        return;
      }
      const auto payload = a.find("payload");
      // Listeners get JSON text even without a payload, which becomes "null". They run to the end
      // before the call is answered, and one that fails is logged without rejecting the call.
      deliver_front_end(event, payload == a.end() ? std::string("null") : dump_payload(*payload));
      r.resolve(nullptr);
    } else if (name == "plugin:deep-link|get_current") {
      auto links = deep_links->current();
      r.resolve(links.empty() ? Json(nullptr) : Json(links));
    } else if (name == "plugin:clipboard|write_text") {
      plugins.clipboard->write_text(a.at("text").get<std::string>());
      r.resolve(nullptr);
    } else if (name == "plugin:opener|open_url") {
      plugins.opener->open_url(a.at("url").get<std::string>());
      r.resolve(nullptr);
    } else if (name == "plugin:opener|reveal_item") {
      plugins.opener->reveal_item(a.at("path").get<std::string>());
      r.resolve(nullptr);
    } else if (name == "plugin:notification|notify") {
      plugins.notifier->notify({a.at("title").get<std::string>(), str_or(a, "body", "")});
      r.resolve(nullptr);
    } else if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
      DialogRequest req;
      req.title = str_or(a, "title", "");
      bool multiple = bool_or(a, "multiple", false);
      // Save is tested before "directory", and "directory" before "multiple": with both flags
      // true, an open call asks for a single folder.
      if (name == "plugin:dialog|save") {
        req.kind = DialogKind::SaveFile;
        req.file_name = str_or(a, "defaultPath", "");
      } else if (bool_or(a, "directory", false)) {
        req.kind = DialogKind::PickFolder;
      } else {
        req.kind = multiple ? DialogKind::OpenFiles : DialogKind::OpenFile;
      }
      const bool picks_files = req.kind == DialogKind::OpenFile || req.kind == DialogKind::OpenFiles;
      const bool picks_folder = req.kind == DialogKind::PickFolder;
      // Captures copies, since the callback may run after this function has returned and the call
      // is gone. "multiple" alone decides the shape of the answer: one chosen path /a gives ["/a"]
      // with it and "/a" without it. A Dialogs implementation must report an empty choice as no
      // answer, because front() needs an element.
      plugins.dialogs->show(req, *call.dialogs(), [r, multiple, picks_files, picks_folder](DialogAnswer ans) {
        // Remembered before the answer goes out, so a front end that uses the path at once finds
        // it listed. Save paths are not remembered.
        if (ans && picks_files) remember_picked_files(*ans);
        if (ans && picks_folder) remember_picked_folders(*ans);
        if (!ans) r.resolve(nullptr);
        else if (multiple) r.resolve(Json(*ans));
        else r.resolve(Json(ans->front()));
      });
    } else {
      not_found();
    }
  } catch (const AppError& e) {
    r.reject(e.to_json());
  } catch (const Json::exception& e) {
    r.reject_text("invalid args for command " + name + ": " + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Handle

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  // lock() keeps the core alive for the whole call; once the application is gone the event is
  // dropped. The payload becomes text once, and all receivers share that text.
  if (auto c = core_.lock()) c->emit(event, dump_payload(payload));
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // ordered_json keeps its keys in insertion order in the text, while plain json sorts them.
  if (auto c = core_.lock()) c->emit(event, dump_payload(payload));
}

std::uint64_t AppHandle::listen(std::string event, FrontEndListener listener) const {
  auto c = core_.lock();
  return c ? c->listen_front_end(std::move(event), std::move(listener)) : 0;
}

void AppHandle::unlisten(std::uint64_t id) const {
  if (auto c = core_.lock()) c->unlisten_front_end(id);
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  auto c = core_.lock();
  return c ? c->find_window(label) : nullptr;
}

// Returns a copy, so the caller can close windows while walking the list.
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  auto c = core_.lock();
  if (!c) return {};
  std::lock_guard lk(c->mu);
  return c->windows;
}

// False when the application is gone or the loop refuses the job after quit; the job does not run
// in either case.
bool AppHandle::run_on_main_thread(runtime::Job job) const {
  auto c = core_.lock();
  return c && c->rt.loop().post(std::move(job));
}

// A borrowed pointer: the handle does not keep the Runtime alive, so do not store it beyond the
// Runtime's own lifetime.
runtime::Runtime* AppHandle::runtime() const {
  auto c = core_.lock();
  return c ? &c->rt : nullptr;
}

// The returned pointer shares ownership, so the plug-in stays usable even if the application ends
// meanwhile. The same holds for the getters that follow.
std::shared_ptr<Opener> AppHandle::opener() const {
  auto c = core_.lock();
  return c ? c->plugins.opener : nullptr;
}
std::shared_ptr<Clipboard> AppHandle::clipboard() const {
  auto c = core_.lock();
  return c ? c->plugins.clipboard : nullptr;
}
std::shared_ptr<Dialogs> AppHandle::dialogs() const {
  auto c = core_.lock();
  return c ? c->plugins.dialogs : nullptr;
}
std::shared_ptr<Notifier> AppHandle::notifier() const {
  auto c = core_.lock();
  return c ? c->plugins.notifier : nullptr;
}
std::shared_ptr<DeepLinks> AppHandle::deep_links() const {
  auto c = core_.lock();
  return c ? c->deep_links : nullptr;
}

void AppHandle::receive_deep_links(std::span<const std::string> args) const {
  auto c = core_.lock();
  if (!c) return;
  auto links = c->deep_links->receive(args);
  // Sent after receive() has stored the links, so a listener that reads current() sees them. The
  // payload is an array of strings, even for one link.
  if (!links.empty()) c->emit(kDeepLinkEvent, dump_payload(Json(links)));
}

void AppHandle::exit(int status) const {
  if (auto c = core_.lock()) c->rt.loop().quit(status);
}

void AppHandle::restart() const {
  if (auto c = core_.lock()) {
    c->restart.store(true);
    c->rt.loop().quit(0);
  }
}

// The pointer is untyped, so the caller must cast it to the very type it was stored under. Null
// means either no value for that type or no application.
std::shared_ptr<void> AppHandle::state_slot(std::type_index type) const {
  auto c = core_.lock();
  if (!c) return nullptr;
  std::lock_guard lk(c->mu);
  auto it = c->states.find(type);
  return it == c->states.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Application

Application::Application(runtime::Runtime& rt, Plugins plugins)
    : core_(std::make_shared<detail::AppCore>(rt, std::move(plugins))) {}

// The server is taken out under the lock but stopped after it is released, so that a callback
// still running can take mu in the meantime.
Application::~Application() {
  std::shared_ptr<channel::Server> srv;
  {
    std::lock_guard lk(core_->mu);
    srv = std::move(core_->server);
  }
  if (srv) srv->stop();
}

AppHandle Application::handle() const { return core_->handle(); }

void Application::set_command_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
}

void Application::set_second_instance_handler(SecondInstanceHandler handler) {
  core_->second_instance = std::move(handler);
}

// A second value for the same type replaces the first; holders of the old pointer keep the old
// value.
void Application::set_state_slot(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lk(core_->mu);
  core_->states[type] = std::move(value);
}

void Application::deliver(Call call) { core_->deliver(std::move(call)); }

channel::Server::StartResult Application::start_channel(const fs::path& data_root,
                                                        channel::ServerOptions options) {
  // The core owns the server, so a strong reference in the server's handlers would form a cycle
  // and neither would be destroyed.
  std::weak_ptr<detail::AppCore> weak = core_;
  channel::Server::Handlers handlers{
      [weak](Call call) {
        if (auto c = weak.lock()) c->deliver(std::move(call));
      },
      [weak](channel::Forward fw) {
        if (auto c = weak.lock()) c->on_forward(std::move(fw));
      },
  };
  {
    std::lock_guard lk(core_->mu);
    if (core_->server) throw AppError::config("the command channel is already being served");
  }
  auto srv = std::make_shared<channel::Server>(data_root, core_->rt.loop(), std::move(handlers), options);
  auto result = srv->start();
  // The server is stored only once it has started, so broadcasts and wait_for_answers do not use
  // one that failed to start. With another result it is released on return.
  if (result == channel::Server::StartResult::Started) {
    std::lock_guard lk(core_->mu);
    core_->server = std::move(srv);
  }
  return result;
}

// The label check and the insertion share one lock, so two threads cannot both add the same label.
// On a duplicate the list stays as it was.
std::shared_ptr<Window> Application::create_window(const WindowConfig& config) {
  auto w = std::make_shared<Window>(config, core_);
  {
    std::lock_guard lk(core_->mu);
    for (auto& other : core_->windows)
      if (other->label() == config.label)
        throw AppError::config("a window labelled " + config.label + " already exists");
    core_->windows.push_back(w);
  }
  // Called after the lock is released, because focus_moved_to takes mu itself.
  if (w->is_focused()) core_->focus_moved_to(w.get());
  return w;
}

// True at once when no server is running. The pointer is copied so that mu is not held during the
// wait.
bool Application::wait_for_answers(std::chrono::milliseconds limit) {
  std::shared_ptr<channel::Server> srv;
  {
    std::lock_guard lk(core_->mu);
    srv = core_->server;
  }
  return !srv || srv->wait_for_answers(limit);
}

Application::RunOutcome Application::run() {
  int status = core_->rt.loop().run();
  // Read after the loop has returned, so a restart requested by its last job is included.
  return RunOutcome{status, core_->restart.load()};
}

}  // namespace zorv::shell
