/*
 * Lists the running GUI applications, reveals a path and opens a file in a running application, by
 * starting system programs and reading their status and output. A handler checks its arguments,
 * then goes through run_program, which uses the installed runner or else run_bounded. Failures
 * travel back as unexpected values, and each step returns early on one. Opening a file depends on
 * the listing: the name asked for must match an entry of the live list before the file is handed
 * over. The runner slot is shared between threads and guarded by its mutex.
 */
#include "first_party_apps/apps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "first_party_apps/shortcut.hpp"
#include "first_party_fs/paths.hpp"
#include "platform/process.hpp"
#include "platform/share.hpp"

namespace zorv::first_party_apps {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

#ifdef __APPLE__
// A constant instead of conditional code keeps both platforms' branches compiled everywhere, since
// if constexpr outside a template still checks the branch it discards.
constexpr bool kMacOs = true;
#else
constexpr bool kMacOs = false;
#endif

// The folder and file extensions that run something when an application opens them.
constexpr std::array<std::string_view, 8> kRunnableExtensions = {
    "command", "sh", "tool", "app", "scpt", "applescript", "workflow", "terminal"};

// The mutex guards the runner; an empty runner means run_bounded is used.
struct RunnerSlot {
  std::mutex mu;
  ProgramRunner runner;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
RunnerSlot& runner_slot() {
  static RunnerSlot slot;
  return slot;
}

std::expected<BoundedRun, AppError> run_program(std::string_view program,
                                                const std::vector<std::string>& args) {
  // The runner is copied under the lock and called after it is released. Holding the lock during
  // the call would make other tools wait for this program, and a runner that itself called
  // set_program_runner would deadlock.
  ProgramRunner runner;
  {
    std::lock_guard held(runner_slot().mu);
    runner = runner_slot().runner;
  }
  if (runner) return runner(program, args);
  return run_bounded(program, args);
}

// The result is copied within the same expression because the trimmed view points into the decoded
// temporary.
std::string trimmed_text(std::string_view bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

// The system's text for a program that could not be started.
std::string launch_failure_text(const AppError& e) {
  if (e.io_kind() == IoKind::NotFound) return os_error_text(ENOENT);
  return e.message();
}

// Works on bytes, so the second control range is recognised only behind a C2 byte. U+0085 is C2 85
// and is found; the letter À is C3 80 and passes, although its second byte alone lies in the same
// range. A C2 at the very end has no next byte to read and is skipped.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Letters outside ASCII must match exactly: "MAIL" equals "mail", but "É" does not equal "é".
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// Text for messages and answers; bytes that are not valid UTF-8 are replaced, so it can differ
// from the real path.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace

std::expected<BoundedRun, AppError> run_bounded(std::string_view program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
  // An installed runner is called instead of this function, so it can answer for both programs on
  // any platform.
  if (!kMacOs && (program == "osascript" || program == "open")) {
    return std::unexpected(
        AppError::config(fmt::format("Could not launch {}: not available on this platform", program)));
  }
  process::Options opts;
  opts.args = args;
  opts.timeout = limit;
  opts.kill_grace = std::chrono::milliseconds(0);
  auto ran = process::run(program, opts);
  if (!ran) {
    return std::unexpected(AppError::config(
        fmt::format("Could not launch {}: {}", program, launch_failure_text(ran.error()))));
  }
  // Tested before the status is worked out, so a run ended by the limit is reported as a timeout
  // and not as an ordinary failure. The seconds are cut to whole ones: 15000 ms reads as 15s, 1500
  // ms as 1s.
  if (ran->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return std::unexpected(AppError::config(fmt::format(
        "{} did not answer within {}s — on macOS this is usually an Automation consent prompt "
        "waiting on the user.",
        program, seconds)));
  }
  BoundedRun out;
  // A signal can never look like success: signal 9 gives 137, while a normal exit with 3 stays 3.
  out.status = ran->exit_code ? *ran->exit_code : 128 + ran->term_signal;
  out.out = std::move(ran->out);
  out.err = std::move(ran->err);
  return out;
}

// The previous runner is handed back so that a test can restore it. A call that has already copied
// the old runner finishes with it.
ProgramRunner set_program_runner(ProgramRunner runner) {
  std::lock_guard held(runner_slot().mu);
  return std::exchange(runner_slot().runner, std::move(runner));
}

// "Finder\n Mail \n\nFinder" gives Finder and Mail, in that order.
std::vector<std::string> parse_name_list(std::string_view text_in) {
  std::vector<std::string> names;
  std::string_view rest = text_in;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On the last line end is npos, and substr then takes all that remains, so a list without a
    // closing newline keeps its final name.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (std::find(names.begin(), names.end(), line) == names.end()) names.emplace_back(line);
  }
  return names;
}

// The script joins the names with linefeeds, the character parse_name_list splits on. A name that
// contains a comma therefore stays whole, which the usual comma-separated output of a list would
// not allow.
std::expected<std::vector<std::string>, AppError> running_gui_app_names() {
  auto ran = run_program(
      "osascript",
      {"-e", "set AppleScript's text item delimiters to linefeed", "-e",
       "tell application \"System Events\" to set appNames to name of every process whose "
       "background only is false",
       "-e", "return appNames as text"});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->success()) {
    return std::unexpected(AppError::config(fmt::format(
        "System Events refused the running-apps query ({}). If macOS asked for permission, allow "
        "Zorv to control System Events under System Settings → Privacy & Security → Automation, "
        "then retry.",
        trimmed_text(ran->err))));
  }
  return parse_name_list(text::from_utf8_lossy(ran->out));
}

// Trimming comes first, so blanks around the name do not count towards the cap. The cap is
// compared with characters, not bytes: 100 two-byte letters pass a cap of 100.
std::expected<std::string, AppError> validate_name(std::string_view name, std::size_t cap,
                                                   std::string_view label) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty())
    return std::unexpected(AppError::client(400, fmt::format("The {} name is empty.", label)));
  if (text::char_count(trimmed) > cap) {
    return std::unexpected(AppError::client(
        400, fmt::format("The {} name is too long (cap {} chars).", label, cap)));
  }
  if (has_control_character(trimmed)) {
    return std::unexpected(AppError::client(
        400, fmt::format("The {} name contains control characters — pass the plain name as shown "
                         "by apps_list / `shortcuts list`.",
                         label)));
  }
  return std::string(trimmed);
}

// Two passes let an exact match win over an earlier loose one: with "mail" and "Mail" running,
// "Mail" picks the second. The answer is the running application's own spelling, not the caller's.
std::optional<std::string> pick_running_app(const std::vector<std::string>& running,
                                            std::string_view wanted) {
  for (const std::string& name : running)
    if (name == wanted) return name;
  for (const std::string& name : running)
    if (equal_ascii_case_insensitive(name, wanted)) return name;
  return std::nullopt;
}

// With path 7 and file "a.txt" the answer is "a.txt", because a non-string is passed over. With
// path " " and file "a.txt" the answer is nothing.
std::optional<std::string> string_argument(const Json& args,
                                           std::initializer_list<std::string_view> keys) {
  if (!args.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string_view value = text::trim(it->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<fs::path, AppError> require_existing_path(const Json& args, std::string_view tool) {
  const std::optional<std::string> raw = string_argument(args, {"path", "file", "target"});
  if (!raw) {
    return std::unexpected(AppError::client(
        400, fmt::format("{} requires `path` — an existing file or folder.", tool)));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(*raw), ec);
  if (ec) {
    return std::unexpected(
        AppError::client(400, fmt::format("path \"{}\" does not exist ({}).", *raw, os_error_text(ec.value()))));
  }
  return canonical;
}

// The first reason found is returned. The path must already be canonical, because the extension is
// read from its text as given.
std::optional<std::string> open_refusal(const fs::path& path) {
  if (first_party_fs::deny_reason(path)) return "it is on Zorv's deny list";
  if (first_party_fs::in_protected_tree(path)) return "it is inside Zorv's own app data";
  const std::string ext = text::to_ascii_lowercase(path.extension().native());
  // The extension comes with its dot, so ".sh" becomes "sh". The empty case is handled apart
  // because substr(1) on an empty view throws.
  const std::string_view bare = ext.empty() ? std::string_view() : std::string_view(ext).substr(1);
  if (std::find(kRunnableExtensions.begin(), kRunnableExtensions.end(), bare) !=
      kRunnableExtensions.end())
    return "opening it would run it";
  struct stat st{};
  // One execute bit for owner, group or others is enough: mode 0755 is refused, 0644 is not. The
  // test is limited to regular files because folders carry these bits merely to be entered.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
    return "opening it would run it";
  return std::nullopt;
}

std::expected<Json, AppError> apps_list(const Json&) {
  auto names = running_gui_app_names();
  if (!names) return std::unexpected(std::move(names.error()));
  Json out = Json::object();
  // Counted after blank lines and repeats are dropped, so it equals the length of apps.
  out["count"] = names->size();
  out["apps"] = *names;
  out["source"] = "system_events";
  return out;
}

std::expected<Json, AppError> apps_reveal_in_finder(const Json& args) {
  auto path = require_existing_path(args, "apps_reveal_in_finder");
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string shown = path_text(*path);
  if constexpr (kMacOs) {
    auto ran = run_program("open", {"-R", shown});
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!ran->success()) {
      return std::unexpected(AppError::config(
          fmt::format("Finder could not reveal \"{}\": {}", shown, trimmed_text(ran->err))));
    }
  } else {
    // The opener reports failure by throwing, while this tool returns its errors, so the exception
    // is turned into an unexpected value here.
    try {
      const std::string one[] = {path->native()};
      share::reveal_in_finder(one);
    } catch (const AppError& e) {
      // The opener's own text, without the kind in front of it.
      const app_error::Io* io = e.get<app_error::Io>();
      return std::unexpected(AppError::config(fmt::format(
          "Finder could not reveal \"{}\": {}", shown, io ? io->text : e.message())));
    }
  }
  Json out = Json::object();
  out["revealed"] = shown;
  return out;
}

// Path, name and refusal are settled before the running applications are asked for, so a bad call
// costs no osascript run and raises no consent prompt.
std::expected<Json, AppError> apps_open_in(const Json& args) {
  auto path = require_existing_path(args, "apps_open_in");
  if (!path) return std::unexpected(std::move(path.error()));
  const std::optional<std::string> wanted = string_argument(args, {"app_name", "appName", "app"});
  if (!wanted) {
    return std::unexpected(
        AppError::client(400, "apps_open_in requires `app_name` — a running app from apps_list."));
  }
  auto name = validate_name(*wanted, kAppNameCap, "app");
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string shown = path_text(*path);
  // Nothing that would run is handed to an application: no program starts for it.
  if (const std::optional<std::string> reason = open_refusal(*path)) {
    return std::unexpected(AppError::client(
        403, fmt::format("\"{}\" was not opened: {}. Open it yourself if that is what you want.",
                         shown, *reason)));
  }
  auto running = running_gui_app_names();
  if (!running) return std::unexpected(std::move(running.error()));
  // Only a listed name goes on to open -a, which would otherwise start an application that is not
  // running. "safari" is passed on as "Safari" if that is how it is listed.
  const std::optional<std::string> matched = pick_running_app(*running, *name);
  if (!matched) {
    std::string listed;
    // With 25 applications running, 20 are named and the message adds an ellipsis.
    for (std::size_t i = 0; i < running->size() && i < kRunningNamesShown; ++i) {
      if (i > 0) listed += ", ";
      listed += (*running)[i];
    }
    return std::unexpected(AppError::client(
        400, fmt::format("\"{}\" is not in the live running-apps list (running now: {}{}). Start "
                         "the app first, or pick one of the running ones.",
                         *name, listed, running->size() > kRunningNamesShown ? ", …" : "")));
  }
  // Each value is its own argument, so spaces and quotes in a name need no escaping. The canonical
  // path starts with a slash and cannot be taken for an option.
  auto ran = run_program("open", {"-a", *matched, shown});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->success()) {
    return std::unexpected(AppError::config(fmt::format(
        "Could not open \"{}\" in {}: {}", shown, *matched, trimmed_text(ran->err))));
  }
  Json out = Json::object();
  out["app"] = *matched;
  out["opened"] = shown;
  return out;
}

first_party_mcp::HandlerFamilyTable handlers() {
  using first_party_mcp::HandlerInput;
  // Adapts a plain handler to the table's signature. The function pointer is captured by value, so
  // the entry outlives this call, and absent arguments become an empty object, which spares the
  // handlers a null check.
  auto with_arguments = [](std::expected<Json, AppError> (*handler)(const Json&)) {
    return [handler](const HandlerInput& in) -> std::expected<Json, AppError> {
      static const Json kEmpty = Json::object();
      return handler(in.arguments ? *in.arguments : kEmpty);
    };
  };
  first_party_mcp::HandlerFamilyTable table;
  table["apps_list"] = with_arguments(&apps_list);
  table["apps_reveal_in_finder"] = with_arguments(&apps_reveal_in_finder);
  table["apps_open_in"] = with_arguments(&apps_open_in);
  // This handler also needs the account generation, so it cannot use the adapter; without one the
  // call is refused before the handler runs.
  table["h_apps_run_shortcut"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    if (!in.expected_generation) return std::unexpected(AppError::config("no account generation"));
    return h_apps_run_shortcut(in.arguments ? *in.arguments : kEmpty, *in.expected_generation);
  };
  return table;
}

}  // namespace zorv::first_party_apps
