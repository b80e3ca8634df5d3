/*
 * Carries the desktop commands, sharing, opening links, the clipboard and file dialogs, from the
 * dispatcher to the platform shell. The handlers for links, clipboard and dialogs first look for a
 * service on the call's app handle and otherwise use a stand-alone one, so they also work without
 * a running shell. Dialog commands share one path: build a request, ask, then record what was
 * picked and turn it into text for the front end. AirDrop is the exception in threading, as it
 * posts a job to the main thread and blocks until that job has reported back.
 */
#include "app/desktop_commands.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/usage_commands.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "platform/share.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// Tries the handle's own opener first; a missing handle, an invalid one or one without an opener
// ends at the shared opener.
std::shared_ptr<shell::Opener> opener_of(const Args& args) {
  if (const auto* app = app_handle_of(args); app && app->valid()) {
    if (auto o = app->opener()) return o;
  }
  return share::opener();
}

std::shared_ptr<shell::Clipboard> clipboard_of(const Args& args) {
  if (const auto* app = app_handle_of(args); app && app->valid()) {
    if (auto c = app->clipboard()) return c;
  }
  // One in-memory clipboard for the whole process, created on first use, so text written by one
  // call without a shell is held by the same object the next such call gets.
  static const auto memory = std::make_shared<shell::MemoryClipboard>();
  return memory;
}

std::shared_ptr<shell::Dialogs> dialogs_of(const Args& args) {
  if (const auto* app = app_handle_of(args); app && app->valid()) {
    if (auto d = app->dialogs()) return d;
  }
  // Created once and shared, like the memory clipboard above, for calls that have no dialog
  // service.
  static const auto headless = std::make_shared<shell::HeadlessDialogs>();
  return headless;
}

// The dialog's answer through the call's plug-in and script; Io "receiving on a closed channel"
// when the dialog side dropped it.
shell::DialogAnswer ask(const Args& args, const shell::DialogRequest& request) {
  shell::DialogScript none;
  // Bound by reference so that a script belonging to the call is used in place and not copied; the
  // empty local one stands in when the call has none, and must outlive the request.
  shell::DialogScript& script = args.call().dialogs() ? *args.call().dialogs() : none;
  auto answer = ask_dialog(*dialogs_of(args), request, script);
  if (!answer) throw AppError::io(IoKind::Other, "receiving on a closed channel");
  return std::move(*answer);
}

// An open-file answer, each path recorded as a pick.
std::vector<std::string> picked(shell::DialogAnswer answer) {
  if (!answer) return {};
  // Records the paths exactly as the dialog gave them, before the conversion below. That
  // conversion replaces invalid UTF-8, so the text sent to the front end may differ from the
  // recorded path.
  shell::remember_picked_files(*answer);
  std::vector<std::string> out;
  for (const std::string& p : *answer) out.push_back(text::from_utf8_lossy(p));
  return out;
}

// Turns an empty selection into JSON null, which is how a cancelled single-file pick reaches the
// caller.
nlohmann::ordered_json first_or_null(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return paths.front();
}

bool is_web_url(const std::string& url) {
  const std::string lower = text::to_ascii_lowercase(url);
  return (lower.size() >= 8 && lower.starts_with("https://")) ||
         (lower.size() >= 7 && lower.starts_with("http://"));
}

// Runs the share sheet on the main thread and waits here for its outcome. Three endings are told
// apart: the job could not be posted, the job was dropped before it ran, and the job ran with or
// without an AppError.
void airdrop(const Args& args, const std::vector<std::string>& paths) {
  const auto* app = app_handle_of(args);
  // Shared between this function and the job. Because this copy stays alive during the wait,
  // dropping the job would not break the promise by itself, which is why Sender does so in its
  // destructor.
  auto result = std::make_shared<std::promise<std::optional<AppError>>>();
  auto answer = result->get_future();
  // The job owns the sending end: dropped unrun, it closes the channel.
  struct Sender {
    std::shared_ptr<std::promise<std::optional<AppError>>> promise;
    std::vector<std::string> paths;
    // A move empties the source's pointer, so a moved-from Sender does nothing when destroyed and
    // one live owner remains as the job is passed along.
    Sender(Sender&&) noexcept = default;
    Sender(std::shared_ptr<std::promise<std::optional<AppError>>> p, std::vector<std::string> v)
        : promise(std::move(p)), paths(std::move(v)) {}
    ~Sender() {
      if (promise) {
        // Wakes the waiting thread with an error when the job is destroyed without having
        // answered; without it answer.get() would wait for ever.
        promise->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
      }
    }
    void operator()() {
      std::optional<AppError> error;
      try {
        share::share_sheet(paths);
      } catch (const AppError& e) {
        // The error is carried across as a value and thrown again on the waiting thread, so it
        // does not escape into the event loop.
        error = e;
      }
      promise->set_value(std::move(error));
      // Marks the answer as given. Otherwise the destructor would set the promise a second time,
      // and the exception from that would leave a destructor and end the process.
      promise.reset();
    }
  };
  // Short-circuits, so the job is built only when there is a valid handle to post it to.
  const bool posted = app && app->valid() &&
                      app->run_on_main_thread(runtime::Job(Sender(result, paths)));
  if (!posted) throw AppError::client(500, "main thread: the event loop has ended");
  std::optional<AppError> error;
  try {
    // Blocks until the job has run or been destroyed; the future_error caught below is the one
    // that Sender's destructor stored.
    error = answer.get();
  } catch (const std::future_error& e) {
    throw AppError::client(500, std::string("share sheet: ") + e.what());
  }
  if (error) throw std::move(*error);
}

}  // namespace

void register_desktop_commands(Dispatcher& dispatcher) {
  // A reader answers nothing when the value is acceptable and a message when it is not. The type
  // is tested first, since taking a string from another JSON type would throw.
  dispatcher.register_reader("ShareDestination",
                             [](const nlohmann::json& value) -> std::optional<std::string> {
    if (!value.is_string()) {
      return json::msg::invalid_type(value.type_name(), "enum ShareDestination");
    }
    const std::string name = value.get<std::string>();
    if (share::share_destination_named(name)) return std::nullopt;
    return json::msg::unknown_variant(name, share::kShareDestinationNames);
  });

  dispatcher.register_handler("share_items_cmd", [](const Args& args) -> nlohmann::ordered_json {
    const auto destination = share::share_destination_named(args.json(0).get<std::string>());
    const std::vector<std::string> paths = args.texts(1);
    switch (destination.value_or(share::ShareDestination::Finder)) {
      case share::ShareDestination::Finder: share::reveal_in_finder(paths); break;
      case share::ShareDestination::Photos: share::open_in_photos(paths); break;
      case share::ShareDestination::Airdrop:
        // Refused before posting, so an empty selection does not open a share sheet or wait on the
        // main thread.
        if (paths.empty()) throw AppError::client(400, "Nothing to share yet.");
        airdrop(args, paths);
        break;
    }
    return nullptr;
  });

  dispatcher.register_handler("open_external_cmd", [](const Args& args) -> nlohmann::ordered_json {
    const std::string& url = args.text(0);
    // Tested before an opener is even chosen, so a file path or custom scheme never reaches the
    // system.
    if (!is_web_url(url)) throw AppError::config("Refusing to open non-web URL: " + url);
    try {
      opener_of(args)->open_url(url);
    } catch (const AppError& e) {
      throw AppError::config("open url: " + e.message());
    }
    return nullptr;
  });

  dispatcher.register_handler("clipboard_write_cmd", [](const Args& args) -> nlohmann::ordered_json {
    const std::string& text = args.text(0);
    const std::optional<std::uint64_t> generation = args.opt_unsigned_int(1);
    const std::optional<std::string> org = args.opt_text(2);
    // An organisation makes sense only together with the generation it was seen under. The
    // accepted forms are neither, a generation alone, or both.
    if (!generation && org) throw AppError::config("Clipboard account origin is incomplete.");
    // Declared outside the block below so that the account write, once taken, is still held while
    // the text goes to the clipboard.
    std::optional<account_boundary::AccountWrite> guard;
    if (generation) {
      auto write = account_boundary::begin_write(*generation);
      if (!write) throw std::move(write.error());
      guard.emplace(std::move(*write));
      if (org) {
        if (auto ok = fsutil::safe_segment(*org); !ok) throw std::move(ok.error());
        // Compared after the write has been taken, so the active workspace is read under it; a
        // mismatch throws and the clipboard keeps its earlier content.
        if (workspace::active_org_in(fsutil::data_root()) != org) {
          throw AppError::config("The active workspace changed before the clipboard write.");
        }
      }
    }
    try {
      clipboard_of(args)->write_text(text);
    } catch (const AppError& e) {
      throw AppError::config("clipboard write: " + e.message());
    }
    return nullptr;
  });

  dispatcher.register_handler("pick_images", [](const Args& args) -> nlohmann::ordered_json {
    shell::DialogRequest request;
    request.kind = shell::DialogKind::OpenFiles;
    request.title = args.text(0);
    request.filters = {{"Images", {"png", "jpg", "jpeg", "webp", "gif", "avif", "heic"}}};
    return picked(ask(args, request));
  });

  dispatcher.register_handler("pick_file", [](const Args& args) -> nlohmann::ordered_json {
    shell::DialogRequest request;
    request.kind = shell::DialogKind::OpenFile;
    request.title = args.text(0);
    // Name and extensions default separately: with neither sent the filter is "JSON" with json,
    // and a caller that sends just a name still filters on json.
    request.filters = {{args.opt_text(1).value_or("JSON"),
                        args.opt_texts(2).value_or(std::vector<std::string>{"json"})}};
    return first_or_null(picked(ask(args, request)));
  });

  dispatcher.register_handler("pick_directory", [](const Args& args) -> nlohmann::ordered_json {
    shell::DialogRequest request;
    request.kind = shell::DialogKind::PickFolder;
    request.title = args.opt_text(0).value_or("Choose export directory");
    const shell::DialogAnswer answer = ask(args, request);
    if (!answer || answer->empty()) return nullptr;
    // Records the first folder alone, the same one that is answered, even if the dialog returned
    // more; the emptiness test above makes the span of one valid.
    shell::remember_picked_folders(std::span<const std::string>(answer->data(), 1));
    return text::from_utf8_lossy(answer->front());
  });

  dispatcher.register_handler("save_text_file_cmd", [](const Args& args) -> nlohmann::ordered_json {
    const std::string& content = args.text(0);
    shell::DialogRequest request;
    request.kind = shell::DialogKind::SaveFile;
    request.title = args.text(1);
    request.file_name = args.text(2);
    // The one argument serves as both label and extension, so "csv" gives a filter named csv that
    // matches csv.
    request.filters = {{args.text(3), {args.text(3)}}};
    const shell::DialogAnswer answer = ask(args, request);
    // A cancelled save answers an empty string, unlike the pick commands, which answer null or an
    // empty list; nothing has been written at this point.
    if (!answer || answer->empty()) return "";
    const std::string& path = answer->front();
    // Writes to the path as the dialog gave it. The converted text below is for the answer and
    // might not name the same file if the path holds invalid UTF-8.
    if (auto w = fsutil::write_atomic(std::filesystem::path(path), content); !w) {
      throw std::move(w.error());
    }
    return text::from_utf8_lossy(path);
  });
}

}  // namespace zorv::app
