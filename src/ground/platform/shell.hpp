#pragma once
// The desktop shell stand-in (the process is headless): the application and its handle, the window
// model, event emission to every window and every channel client, the front end's events to the
// back end's listeners, the plug-ins (opener, clipboard, dialogs, notifications, deep links,
// process exit and restart), managed state, and the single-instance hand-over from a second start.
//
// Threads: the Application is built and run() on the main thread, which then runs the event loop.
// Handles, windows and plug-ins may be used from any thread. Calls, window events and second-instance
// callbacks are delivered on the event-loop thread. The Runtime must outlive the Application; a
// handle whose Application has gone does nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/call.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace zorv::shell {

// ---- plug-ins

// Opens links and files with the desktop's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `url` to the default handler and does not wait for it. Throws AppError.
  virtual void open_url(const std::string& url) = 0;
  // Shows the folder that holds `path`. Throws AppError.
  virtual void reveal_item(const std::filesystem::path& path) = 0;
};

// `xdg-open` with an argument vector (never a shell). Fails with an Io NotFound error when
// xdg-open is not installed, and refuses a target that begins with '-' (xdg-open would read it as
// an option).
std::shared_ptr<Opener> make_xdg_opener();

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void write_text(std::string text) = 0;
  virtual std::optional<std::string> read_text() const = 0;
};

// The clipboard as a value in memory. Thread-safe.
class MemoryClipboard final : public Clipboard {
 public:
  void write_text(std::string text) override;
  std::optional<std::string> read_text() const override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

enum class DialogKind : std::uint8_t { OpenFile, OpenFiles, PickFolder, SaveFile };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the leading dot
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;
  std::string file_name;  // proposed name (SaveFile)
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows `request` to the user of the call whose client scripted `script` and calls `done` once
  // with the answer. `done` may run on the calling thread before show() returns.
  virtual void show(const DialogRequest& request, DialogScript& script,
                    std::move_only_function<void(DialogAnswer)> done) = 0;
};

// Answers each dialog from the call's script: the next scripted answer, else cancelled. A dialog
// that picks one item keeps only the first scripted path.
class HeadlessDialogs final : public Dialogs {
 public:
  void show(const DialogRequest& request, DialogScript& script,
            std::move_only_function<void(DialogAnswer)> done) override;
};

// Files the user chose in an open-file dialog of this process, and folders chosen in a folder
// dialog, kept apart for the life of the process by canonical path (links resolved when the
// answer was given) so that a later command may read exactly those files, or walk exactly those
// folders (a file inside a picked folder is not a picked file). Paths given to a save dialog are
// not kept. The application records every open answer that passes through it; other callers use
// these only to stand in for a dialog. Thread-safe.
void remember_picked_files(std::span<const std::string> paths);
void remember_picked_folders(std::span<const std::string> paths);
// True when `canonical` is a recorded pick. Compares the path as given: canonicalise first.
bool is_picked_file(const std::filesystem::path& canonical);
bool is_picked_folder(const std::filesystem::path& canonical);
// Forgets both kinds of pick.
void forget_picked_files();

struct SystemNotification {
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification and does not wait. Throws AppError when it cannot be handed over.
  virtual void notify(const SystemNotification& n) = 0;
};

// `notify-send` with an argument vector when it is installed; otherwise the notification is logged.
std::shared_ptr<Notifier> make_desktop_notifier();
// The strict form for a caller that must report a notification that could not be shown:
// `notify-send` started with "--", the title and the body (no shell involved), not waited for.
// A missing program or a failed start throws the Io error of the start.
void notify_or_throw(const SystemNotification& n);

// Deep links of the scheme "zorv" that reached the application. Thread-safe.
class DeepLinks {
 public:
  // Keeps the arguments that are "zorv:" URLs (scheme in any case) and returns them.
  std::vector<std::string> receive(std::span<const std::string> args);
  // The links of the latest receipt (what "get the current link" answers); empty before any.
  std::vector<std::string> current() const;
  // Every link received since the last call, oldest first.
  std::vector<std::string> take_received();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> current_;
  std::vector<std::string> queue_;
};

// The event emitted (to every window and client) when deep links arrive; the payload is the list.
inline constexpr std::string_view kDeepLinkEvent = "deep-link";

// Null members get the defaults: xdg-open, an in-memory clipboard, headless dialogs, notify-send.
struct Plugins {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Notifier> notifier;
};

// ---- windows

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  Size size{1280, 800};
  Size min_size{760, 520};
  bool visible = true;
};

enum class WindowEventKind : std::uint8_t {
  Resized,
  Focused,
  Destroyed,
  Moved,
  ScaleFactorChanged,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
  Size size;             // Resized
  bool focused = false;  // Focused: gained (true) or lost (false)
};

// Receives an emitted event: its name and its payload as compact JSON text.
using EventListener = std::function<void(std::string_view event, std::string_view payload_json)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;
// Receives an event the front end sent to the back end ("plugin:event|emit"): its payload as
// compact JSON text ("null" when the front end sent none).
using FrontEndListener = std::function<void(std::string_view payload_json)>;

namespace detail { struct AppCore; }

// The model of one window. Any thread; window events reach their handlers on the event loop.
class Window {
 public:
  Window(const WindowConfig& config, std::weak_ptr<detail::AppCore> app);

  const std::string& label() const { return label_; }
  Size size() const;
  Size min_size() const;
  bool is_minimized() const;
  bool is_focused() const;
  bool is_visible() const;
  bool is_closed() const;

  // The size, raised to the minimum where smaller. Resized when it changes.
  void set_size(Size size);
  void minimize();    // also loses the focus
  void unminimize();
  void set_focus();   // the other windows lose it
  void show();
  void hide();        // also loses the focus
  // Destroyed; the window leaves the application. The last window closing ends the event loop
  // with status 0. A closed window ignores every further request.
  void close();

  // Listens for emitted events named `event` ("" for every event). Listeners run on the emitting
  // thread, one event at a time in emission order; a listener may emit (delivered after it).
  std::uint64_t listen(std::string event, EventListener listener);
  void unlisten(std::uint64_t id);
  std::uint64_t on_window_event(WindowEventHandler handler);

  // Passes an emitted event to the matching listeners. Called by the application's emit.
  void deliver(std::string_view event, std::string_view payload_json);

 private:
  friend struct detail::AppCore;
  void post_event(WindowEvent ev);
  void set_focus_flag(bool focused);

  const std::string label_;
  std::weak_ptr<detail::AppCore> app_;
  mutable std::mutex mu_;
  Size size_;
  Size min_size_;
  bool minimized_ = false;
  bool focused_ = false;
  bool visible_ = true;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  struct Listener { std::uint64_t id; std::string event; std::shared_ptr<EventListener> fn; };
  std::vector<Listener> listeners_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<WindowEventHandler>>> handlers_;
};

// ---- the application

class AppHandle;

// Called in the running instance when a second start hands over: the handle, the second process's
// argument list and its working folder.
using SecondInstanceHandler =
    std::function<void(const AppHandle& app, std::vector<std::string> argv, std::string cwd)>;

// A copyable handle to the application, for any thread and any module.
class AppHandle {
 public:
  AppHandle() = default;  // refers to no application: every operation does nothing
  bool valid() const { return !core_.expired(); }

  // Sends the event to every window's listeners and every channel client, in emission order.
  // Front-end listeners (listen) never see these.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  // Listens for the front end's events named `event`, sent by the plug-in call
  // "plugin:event|emit". Listeners run on the event loop, one event at a time, in the order they
  // were registered; what one throws is logged (error level, naming the event) and the others
  // still run. Any thread may listen and unlisten. unlisten does not wait for a call that is
  // running at that moment: that call may finish afterwards, so whatever the listener uses must
  // be shared with it (held by the listener), not owned by the caller alone. The id is never 0;
  // a handle without an application answers 0 and keeps nothing.
  std::uint64_t listen(std::string event, FrontEndListener listener) const;
  void unlisten(std::uint64_t id) const;

  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Runs `job` on the event-loop thread. False when the loop has ended.
  bool run_on_main_thread(runtime::Job job) const;
  runtime::Runtime* runtime() const;

  std::shared_ptr<Opener> opener() const;
  std::shared_ptr<Clipboard> clipboard() const;
  std::shared_ptr<Dialogs> dialogs() const;
  std::shared_ptr<Notifier> notifier() const;
  std::shared_ptr<DeepLinks> deep_links() const;
  // Records the "zorv:" URLs among `args` and emits kDeepLinkEvent with them when there are any.
  void receive_deep_links(std::span<const std::string> args) const;

  // Ends the event loop with `status`.
  void exit(int status) const;
  // Ends the event loop with status 0 and asks the caller of run() to start the process again.
  void restart() const;

  // Managed state registered with Application::manage; null when none of that type.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_slot(std::type_index(typeid(T))));
  }

 private:
  friend class Application;
  friend struct detail::AppCore;
  explicit AppHandle(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<void> state_slot(std::type_index type) const;
  std::weak_ptr<detail::AppCore> core_;
};

class Application {
 public:
  explicit Application(runtime::Runtime& rt, Plugins plugins = {});
  ~Application();  // stops the channel
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppHandle handle() const;

  // Set these before the channel starts (they are read on the event loop without a lock).
  void set_command_handler(CommandHandler handler);
  void set_second_instance_handler(SecondInstanceHandler handler);

  // Registers a managed state object, reachable from every handle through state<T>().
  template <class T>
  void manage(std::shared_ptr<T> value) {
    set_state_slot(std::type_index(typeid(T)), std::move(value));
  }

  // Hands a call to the shell as the channel does: names beginning "plugin:" go to the plug-ins,
  // the others to the command handler. Event-loop thread.
  void deliver(Call call);

  // Serves the command channel of `data_root`: calls go to deliver() on the event loop, forwards
  // to the second-instance handler, events to every client. AlreadyRunning when another instance
  // serves this data root (then forward to it and end). Throws AppError on other failures.
  channel::Server::StartResult start_channel(const std::filesystem::path& data_root,
                                             channel::ServerOptions options = {});

  // Adds a window. Throws AppError (config) when the label is taken.
  std::shared_ptr<Window> create_window(const WindowConfig& config);

  struct RunOutcome {
    int status = 0;
    bool restart = false;
  };
  // Runs the event loop on the calling thread until the last window closes or exit/restart.
  RunOutcome run();

  // After run(): waits up to `limit` for the channel's callers to be answered (Server::
  // wait_for_answers). True at once when no channel is served.
  bool wait_for_answers(std::chrono::milliseconds limit);

 private:
  void set_state_slot(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace zorv::shell
