/*
 * Runs two threads that share one loop: DirWatch reports changed paths, a filter keeps the
 * relevant ones, Debounce holds each until it has been quiet, and then the inbox or settings
 * handler runs. Both handlers hold an account lease while they work. The settings side compares
 * file digests with a mutex-guarded state, which the application's writes must update through
 * note_own_settings_write to go unreported. spawn notes the current settings file, stops earlier
 * threads, and creates each watch before its thread; one eventfd ends both threads.
 */
#include "watchers/watchers.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "watchers/inbox_calls.hpp"
#include "watchers/internal/dir_watch.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::watchers {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger(kLogTarget); }

Json org_value(const std::optional<std::string>& org) {
  return org ? Json(*org) : Json(nullptr);
}

// ---- reading a request file

enum class ReadFailure { Gone, TooLarge };

// The whole file, unless it is no regular file (a FIFO would block the thread), cannot be read,
// or holds more than kMaxRequestBytes (also when it grows past that while being read).
std::expected<std::string, ReadFailure> read_request(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(ReadFailure::Gone);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ReadFailure::Gone);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRequestBytes)
    return std::unexpected(ReadFailure::TooLarge);
  std::string bytes;
  // The spare byte lets the end of the file be seen without growing: 100 bytes go into a buffer of
  // 101, and the next read returns 0.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > kMaxRequestBytes) return std::unexpected(ReadFailure::TooLarge);
      // Growth stops at one byte over the limit, 8388609; a buffer of that size that fills up
      // proves the file is too large.
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxRequestBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::Gone);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxRequestBytes) return std::unexpected(ReadFailure::TooLarge);
  bytes.resize(have);
  return bytes;
}

template <class F> void emit_or_warn(const shell::AppHandle& app, std::string_view event,
                                     const Json& payload, const F& warn) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    warn(e.what());
  }
}

// ---- the settings watch state

struct StateCell {
  std::mutex mu;
  SettingsWatchState state;
};

StateCell& state_cell() {
  static StateCell cell;
  return cell;
}

// ---- the two threads

enum class Kind { Settings, Inbox };

struct ThreadSet {
  std::mutex mu;
  std::shared_ptr<Fd> stop;  // an eventfd: readable once the threads must end
  std::vector<std::thread> threads;
  std::optional<CancelRegistration> on_shutdown;

  ~ThreadSet() { stop_all(); }

  // Takes the members out under the mutex and joins without it, as a join can last as long as the
  // handling in progress. A second call finds no threads and no descriptor and does nothing.
  void stop_all() {
    std::vector<std::thread> running;
    std::shared_ptr<Fd> fd;
    std::optional<CancelRegistration> registration;
    {
      std::lock_guard lock(mu);
      running.swap(threads);
      fd = std::move(stop);
      registration = std::move(on_shutdown);
    }
    registration.reset();
    // Neither thread reads the eventfd, it is only polled, so it stays readable and this one write
    // ends both.
    if (fd) {
      const std::uint64_t one = 1;
      (void)!::write(fd->get(), &one, sizeof one);
    }
    for (std::thread& t : running)
      if (t.joinable()) t.join();
  }
};

ThreadSet& thread_set() {
  static ThreadSet set;
  return set;
}

void signal_stop(const Fd& fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}

// One file's handling: what it throws is logged and the thread goes on with the next.
template <class F> void guarded(std::string_view name, const F& handle) {
  try {
    handle();
  } catch (const std::exception& e) {
    lg()->error("{} watcher: handling failed: {}", name, e.what());
  }
}

// Creates the thread's watch, or logs why there is none.
std::optional<internal::DirWatch> open_watch(Kind kind, const fs::path& dir) {
  const std::string_view name = kind == Kind::Inbox ? "inbox" : "settings";
  auto watch = internal::DirWatch::create();
  if (!watch) {
    lg()->warn("{} watch unavailable: {}", name, watch.error().message());
    return std::nullopt;
  }
  if (auto added = watch->add(dir); !added) {
    lg()->warn("{} watch failed to start: {}", name, added.error().message());
    return std::nullopt;
  }
  return std::move(*watch);
}

// Looks at the debounce table every round, events or not: a path becomes ready through silence,
// which the 100 ms wait timeout lets the loop notice.
void watch_loop(Kind kind, internal::DirWatch& watch, const shell::AppHandle& app,
                const fs::path& dir, const fs::path& settings_path, const Fd& stop,
                const CancelToken& cancel) {
  const std::string_view name = kind == Kind::Inbox ? "inbox" : "settings";
  Debounce debounce;
  for (;;) {
    internal::DirWatch::Round round = watch.wait(stop.get(), kWaitRound);
    if (round.stopped || cancel.is_cancelled()) return;
    const MonoTime seen = zorv::clock().now_mono();
    for (const fs::path& path : round.paths) {
      const bool kept = kind == Kind::Inbox ? is_inbox_request(path, dir) : is_settings_file(path);
      if (kept) debounce.record(path, seen);
    }
    for (const AppError& error : round.errors)
      lg()->warn("{} watch event error: {}", name, error.message());

    std::vector<fs::path> ready = debounce.ready(zorv::clock().now_mono());
    if (kind == Kind::Inbox) {
      for (const fs::path& path : ready) guarded(name, [&] { process_inbox_file(app, path, cancel); });
    } else if (!ready.empty()) {
      // However many settings paths are ready, one pass over the file's current content covers
      // them.
      guarded(name, [&] { process_settings_change(app, settings_path); });
    }
  }
}

// Owns its arguments by value, since spawn's locals are gone while it runs. An exception leaving a
// thread function would end the process, hence the outer catch.
void run_watcher(Kind kind, internal::DirWatch watch, shell::AppHandle app, fs::path dir,
                 fs::path settings_path, std::shared_ptr<Fd> stop, CancelToken cancel) {
  try {
    watch_loop(kind, watch, app, dir, settings_path, *stop, cancel);
  } catch (const std::exception& e) {
    lg()->error("{} watcher ended: {}", kind == Kind::Inbox ? "inbox" : "settings", e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Debounce::record(const fs::path& path, MonoTime now) { pending_[path] = now; }

std::vector<fs::path> Debounce::ready(MonoTime now) {
  std::vector<fs::path> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // record overwrites the instant, so each new event restarts the wait: events at 0 and 200 ms
    // make the path ready at 500 ms, not 300.
    if (now - it->second >= kDebounceWindow) {
      out.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// A name such as "a.json.tmp" is skipped, so a writer can fill a temporary file and then rename
// it. The outbox results have another parent folder and do not match.
bool is_inbox_request(const fs::path& path, const fs::path& inbox) {
  return path.parent_path() == inbox && path.extension() == ".json";
}

bool is_settings_file(const fs::path& path) {
  return path.filename() == workspace::kSettingsFileName;
}

SettingsWatchStateGuard settings_watch_state() {
  StateCell& cell = state_cell();
  return SettingsWatchStateGuard(cell.mu, cell.state);
}

void reset_settings_watch_state_for_testing() { *settings_watch_state() = SettingsWatchState{}; }

void note_own_settings_write(std::string_view bytes) {
  // Hash and read before the lock: it is held only to store the results.
  std::string digest = hash::sha256_hex(bytes);
  // Bytes that do not read as settings still update the digest but leave own_org_id as it was; a
  // record without an organisation clears it.
  auto record = types::settings_from_text(bytes);
  auto state = settings_watch_state();
  state->last_digest = std::move(digest);
  if (record) state->own_org_id = std::move(record->active_org_id);
}

Json inbox_prompt_payload(std::string_view text, const WatcherAccountLease& lease) {
  return Json{{"accountGeneration", lease.generation},
              {"orgId", org_value(lease.org_id)},
              {"text", std::string(text)}};
}

void process_inbox_file(const shell::AppHandle& app, const fs::path& path, const CancelToken& cancel) {
  const std::uint64_t generation = account_boundary::generation();
  // The write is moved into the lease, which lasts to the end of the function, so it also covers a
  // whole tool call.
  auto write = account_boundary::begin_write(generation);
  if (!write) return;  // a transition runs: the file waits for its next event
  const WatcherAccountLease lease{workspace::active_org_in(fsutil::data_root()), generation,
                                  std::move(*write)};

  auto bytes = read_request(path);
  if (!bytes) {
    if (bytes.error() == ReadFailure::TooLarge)
      lg()->warn("inbox: {} is over 8 MiB; leaving it", path.string());
    // Gone is silent because it is expected: removing a handled file raises a delete event, which
    // brings its path back here after the debounce.
    return;
  }
  auto value = json::parse_value(*bytes);
  if (!value) {
    lg()->warn("inbox: {} not parseable yet ({}); leaving it", path.string(), value.error().message());
    return;
  }

  // Stays empty for a non-object or a non-string type, and so ends in the unknown branch. A match
  // below therefore means value is an object, and find can be used on it.
  std::optional<std::string> type;
  if (value->is_object()) {
    const auto it = value->find("type");
    if (it != value->end() && it->is_string()) type = it->get<std::string>();
  }

  if (type == "mcp-call") {
    if (!process_mcp_call(*value, cancel)) return;  // no answer written: the request waits
  } else if (type == "prompt") {
    std::string text;
    if (const auto it = value->find("text"); it != value->end() && it->is_string())
      text = std::string(text::trim(it->get_ref<const std::string&>()));
    if (!text.empty()) {
      emit_or_warn(app, kInboxPromptEvent, inbox_prompt_payload(text, lease), [](const char* e) {
        lg()->warn("inbox-prompt emit failed: {}", e);
      });
    } else {
      lg()->warn("inbox: prompt file {} had no text; discarding", path.string());
    }
  } else if (type == "export") {
    emit_or_warn(app, kInboxExportEvent, *value,
                 [](const char* e) { lg()->warn("inbox-export emit failed: {}", e); });
  } else {
    lg()->warn("inbox: {} has unknown type {}; leaving it", path.string(),
               type ? "Some(" + text::debug_quote(*type) + ")" : std::string("None"));
    return;
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

void process_settings_change(const shell::AppHandle& app, const fs::path& settings_path) {
  const std::uint64_t generation = account_boundary::generation();
  auto write = account_boundary::begin_write(generation);
  if (!write) return;
  WatcherAccountLease lease{std::nullopt, generation, std::move(*write)};
  // The organisation comes from the application's last own write, not from the file, whose
  // active_org_id may be what was edited. The temporary guard unlocks at the end of the statement,
  // before the file is read.
  lease.org_id = settings_watch_state()->own_org_id;

  auto bytes = fsutil::read_file_bytes(settings_path);
  if (!bytes) return;
  const std::string digest = hash::sha256_hex(*bytes);
  // An equal digest means the application's own write, or content already accepted, so there is
  // nothing to announce.
  if (settings_watch_state()->last_digest == digest) return;

  auto value = json::parse_value(*bytes);
  if (!value) {
    lg()->warn("external settings.json change not parseable: {}", value.error().message());
    return;
  }
  auto record = types::settings_from_value(*value);
  if (!record) {
    lg()->warn("external settings.json change not parseable: {}", record.error().message());
    return;
  }

  if (record->active_org_id == lease.org_id) {
    // Accepting the edit records its digest, so further events for the same content stop at the
    // check above.
    settings_watch_state()->last_digest = digest;
  } else {
    if (!value->is_object()) return;
    // The application's organisation stands: the edit's other keys are kept as written.
    (*value)["active_org_id"] = org_value(lease.org_id);
    std::string repaired;
    std::optional<std::string> failure;
    bool serialised = true;
    try {
      // dump throws on invalid UTF-8; that counts as a failed repair, and the file is left
      // untouched.
      repaired = value->dump(2);
    } catch (const std::exception& e) {
      serialised = false;
      failure = e.what();
    }
    bool superseded = false;
    if (serialised) {
      // Under the application's own save lock, so the two writes cannot interleave; the file must
      // still hold what was read, else a newer save or edit replaced it and has its own event.
      auto held = workspace::settings_persistence_lock();
      auto current = fsutil::read_file_bytes(settings_path);
      if (!current || hash::sha256_hex(*current) != digest) {
        // The newer content brings its own event, so this pass ends without a repair, a log line
        // or an announcement.
        superseded = true;
      } else if (auto written = fsutil::write_atomic(settings_path, repaired); !written) {
        failure = written.error().message();
      } else {
        // Makes the repair the known content, or its own write event would look like another
        // outside edit. This takes the state lock inside the persistence lock, the fixed order.
        note_own_settings_write(repaired);
      }
    }
    if (superseded) return;
    if (failure) {
      if (!serialised) {
        lg()->error(
            "external settings active_org_id repair could not be serialized; invalidating account "
            "generation: {}",
            *failure);
      } else {
        lg()->error(
            "external settings active_org_id repair failed; invalidating account generation: {}",
            *failure);
      }
      // A transition waits for writes in progress, so the lease must go first or this thread would
      // wait for itself. The digest stays unrecorded, so a later event for the same content tries
      // the repair again.
      lease.write.release();
      { auto moved_on = account_boundary::begin_transition(); }
      return;
    }
    // record was read before the repair and still holds the edited value. With own organisation
    // "a" and an edit to "b", file and announcement both say "a".
    record->active_org_id = lease.org_id;
  }

  Json payload{{"accountGeneration", lease.generation},
               {"orgId", org_value(lease.org_id)},
               {"settings", types::settings_public_value(*record)}};
  emit_or_warn(app, kSettingsChangeEvent, payload, [](const char* e) {
    lg()->warn("settings-external-change emit failed: {}", e);
  });
}

void spawn(const shell::AppHandle& app) {
  const fs::path root = fsutil::data_root();
  const fs::path inbox = root / kInboxDirName;
  std::error_code ec;
  fsutil::create_private_dirs(inbox, ec);
  if (ec) lg()->warn("inbox dir creation failed: {}", AppError::from_error_code(ec).message());

  const fs::path settings_path = root / workspace::kSettingsFileName;
  // Without this the first event after start, even one that leaves the content unchanged, would be
  // taken for an outside edit.
  if (auto bytes = fsutil::read_file_bytes(settings_path)) note_own_settings_write(*bytes);

  ThreadSet& set = thread_set();
  // stop_all locks set.mu itself, so it has to run before the lock taken below; std::mutex is not
  // recursive.
  set.stop_all();
  auto stop = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*stop) {
    const AppError error = AppError::from_errno(errno);
    lg()->warn("settings watch unavailable: {}", error.message());
    lg()->warn("inbox watch unavailable: {}", error.message());
    return;
  }
  CancelToken cancel = CancelToken::never();
  std::optional<CancelRegistration> registration;
  if (runtime::Runtime* rt = app.runtime()) {
    cancel = rt->shutdown_token();
    // The callback keeps its own share of the eventfd, so the descriptor is still open whenever
    // shutdown signals it.
    registration.emplace(cancel.on_cancel([stop] { signal_stop(*stop); }));
  }

  std::lock_guard lock(set.mu);
  set.stop = stop;
  set.on_shutdown = std::move(registration);
  // The inbox needs a watch of its own, as inotify does not report changes inside subfolders of
  // root.
  const std::pair<Kind, fs::path> watched[] = {{Kind::Settings, root}, {Kind::Inbox, inbox}};
  for (const auto& [kind, dir] : watched) {
    // The watch exists before spawn returns, so no change made after it goes unseen.
    std::optional<internal::DirWatch> watch = open_watch(kind, dir);
    if (!watch) continue;
    try {
      set.threads.emplace_back(run_watcher, kind, std::move(*watch), app, dir, settings_path, stop,
                               cancel);
    } catch (const std::system_error& e) {
      lg()->warn("{} watch unavailable: {}", kind == Kind::Inbox ? "inbox" : "settings", e.what());
    }
  }
}

void stop_for_testing() { thread_set().stop_all(); }

}  // namespace zorv::watchers
