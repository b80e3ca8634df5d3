/*
 * Answers the usage screens from the usage modules, with settings, key, prices and dialogs
 * supplied by replaceable hooks. The hook set is the one piece of shared state: it is built on
 * first use, guarded by a mutex and replaced as a whole, so a handler works on a snapshot. Queries
 * that need prices call price_list first, which reads the key and then fetches, and pass the
 * result to the usage module. Errors travel as std::expected until or_throw raises them.
 */
#include "app/usage_commands.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "core/seam.hpp"
#include "json/json.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/fsutil.hpp"
#include "usage/activity_log.hpp"
#include "usage/cache_report.hpp"
#include "usage/cost_queries.hpp"
#include "usage/render_spend.hpp"
#include "usage/tool_counters.hpp"
#include "usage/turn_ledger.hpp"
#include "usage/usage_summary.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Builds a full set with all four members filled. Both hooks() and set_usage_command_hooks start
// from it, so handlers can call a hook without testing for an empty function.
UsageCommandHooks default_hooks() {
  UsageCommandHooks h;
  h.get_settings = []() -> std::expected<types::Settings, AppError> {
    const auto path = fsutil::data_root() / "settings.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec;
      // A file that is plainly absent means default settings. If it exists but will not open, or
      // the existence test itself fails, the caller gets an error and not defaults that would hide
      // the problem.
      if (!fs::exists(path, ec) && !ec) return types::Settings{};
      return std::unexpected(AppError::io(IoKind::Other, "the settings file could not be read"));
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto settings = json::from_text<types::Settings>(std::move(text).str());
    if (!settings) return std::unexpected(settings.error().to_app_error());
    return std::move(*settings);
  };
  h.get_api_key = []() -> std::expected<std::optional<std::string>, AppError> {
    return std::optional<std::string>();
  };
  h.fetch_pricing = fetch_pricing_through_orchestrator;
  // The dialogs and the script are locals, which works because ask_dialog does not return until
  // the dialog has answered or dropped its callback.
  h.save_dialog = [](const Args&, const shell::DialogRequest& request) {
    shell::HeadlessDialogs dialogs;
    shell::DialogScript none;
    return ask_dialog(dialogs, request, none);
  };
  return h;
}

std::mutex g_hooks_mutex;
// Null until first use. The set it points to is const, so a change installs a new object and never
// edits one that a handler may be using.
std::shared_ptr<const UsageCommandHooks> g_hooks;

// Returns shared ownership, so the set stays alive for the caller after the lock is released, even
// if another set is installed meanwhile.
std::shared_ptr<const UsageCommandHooks> hooks() {
  std::lock_guard lock(g_hooks_mutex);
  if (!g_hooks) g_hooks = std::make_shared<const UsageCommandHooks>(default_hooks());
  return g_hooks;
}

template <class T>
T or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

// No stored key becomes an empty string, which the price fetch accepts; only an error from the
// hook throws.
std::string provider_key(const UsageCommandHooks& h) {
  return or_throw(h.get_api_key()).value_or(std::string());
}

// The current prices, or none when they cannot be fetched: the queries then price only what
// carries its own cost. A key that cannot be read fails the command.
std::vector<chat::EnginePricing> price_list(const Args& args) {
  // One snapshot serves both steps, so the key and the fetch come from the same hook set.
  auto h = hooks();
  const std::string key = provider_key(*h);
  auto prices = h->fetch_pricing(args, key);
  return prices ? std::move(*prices) : std::vector<chat::EnginePricing>{};
}

// Builds the export text before the dialog opens, so a log that cannot be read fails before the
// user is asked for a path. Answers the path written, or an empty string when the user cancels.
ordered_json export_activity(const Args& args) {
  const std::string& org_id = args.text(0);
  const std::string& format = args.text(1);
  const std::string& workspace_name = args.text(2);
  auto events = or_throw(usage::events::list_all(org_id));
  // Any format other than exactly "html" is exported as CSV.
  const bool html = format == "html";
  const std::string ext = html ? "html" : "csv";
  const std::string text =
      html ? usage::events::to_html(workspace_name, events) : usage::events::to_csv(events);
  shell::DialogRequest request;
  request.kind = shell::DialogKind::SaveFile;
  request.title = "Export activity";
  request.filters.push_back(shell::DialogFilter{ext, {ext}});
  auto answer = hooks()->save_dialog(args, request);
  // The outer optional is empty when the dialog ended without answering, which is an error; an
  // answer holding no path is a cancel and falls to the next line.
  if (!answer) throw AppError::io(IoKind::Other, "receiving on a closed channel");
  if (!*answer || (*answer)->empty()) return "";
  const std::string& path = (*answer)->front();
  if (auto written = fsutil::write_atomic(path, text); !written) throw std::move(written.error());
  return path;
}

}  // namespace

std::expected<std::vector<chat::EnginePricing>, AppError> fetch_pricing_through_orchestrator(
    const Args& call, const std::string& key) {
  // static_pointer_cast checks nothing at run time, so the context must hold an Orchestrator or
  // null. The copy keeps it alive during the fetch.
  auto managed = std::static_pointer_cast<orchestrator::Orchestrator>(call.context().orchestrator);
  if (!managed) return std::unexpected(AppError::config(std::string(kOrchestratorNotInstalled)));
  return managed->fetch_pricing(key);
}

// Merges the given hooks over those in use: passing just save_dialog leaves the other three as
// they were. The whole merge runs under the mutex, so two installs at once cannot lose each
// other's members. The returned set has all its members, so passing it back restores the earlier
// state.
UsageCommandHooks set_usage_command_hooks(UsageCommandHooks next) {
  std::lock_guard lock(g_hooks_mutex);
  UsageCommandHooks previous = g_hooks ? *g_hooks : default_hooks();
  UsageCommandHooks merged = previous;
  if (next.get_settings) merged.get_settings = std::move(next.get_settings);
  if (next.get_api_key) merged.get_api_key = std::move(next.get_api_key);
  if (next.fetch_pricing) merged.fetch_pricing = std::move(next.fetch_pricing);
  if (next.save_dialog) merged.save_dialog = std::move(next.save_dialog);
  g_hooks = std::make_shared<const UsageCommandHooks>(std::move(merged));
  return previous;
}

// Compares the hooks in use with a freshly built default set. All three must be replaced: with
// settings and key installed but the dialog still the default, the answer is false.
bool usage_command_hooks_installed() {
  const std::shared_ptr<const UsageCommandHooks> used = hooks();
  const UsageCommandHooks fallback = default_hooks();
  return seam::replaces(used->get_settings, fallback.get_settings) &&
         seam::replaces(used->get_api_key, fallback.get_api_key) &&
         seam::replaces(used->save_dialog, fallback.save_dialog);
}

// Turns the callback-style dialog into a blocking call by way of a promise and its future.
std::optional<shell::DialogAnswer> ask_dialog(shell::Dialogs& dialogs,
                                              const shell::DialogRequest& request,
                                              shell::DialogScript& script) {
  using Promise = std::promise<std::optional<shell::DialogAnswer>>;
  // The answer callback is a one-shot sender: dropping it unanswered closes the channel.
  struct Sender {
    std::shared_ptr<Promise> promise;
    explicit Sender(std::shared_ptr<Promise> p) : promise(std::move(p)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    // A moved-from Sender holds a null promise, so moving the callback around does not close the
    // channel; the one still holding the promise does.
    ~Sender() {
      if (promise) promise->set_value(std::nullopt);
    }
    void operator()(shell::DialogAnswer answer) {
      if (!promise) return;
      promise->set_value(std::move(answer));
      // Clearing the promise makes a second call do nothing and stops the destructor from setting
      // a value again, which would throw.
      promise.reset();
    }
  };
  auto promise = std::make_shared<Promise>();
  // Taken before the promise is moved into the Sender, since this function has no access to it
  // afterwards.
  auto answer = promise->get_future();
  dialogs.show(request, script, Sender(std::move(promise)));
  // There is no time limit: the thread stays blocked until the callback is called or destroyed. If
  // show already did either, this returns at once.
  return answer.get();
}

void register_usage_commands(Dispatcher& d) {
  d.register_handler("clear_cache", [](const Args&) {
    usage::clear_cache();
    return ordered_json();
  });
  d.register_handler("get_cache_info", [](const Args&) { return record_answer(usage::get_cache_info()); });
  d.register_handler("builtin_mcp_call_counts_cmd", [](const Args&) {
    auto counts = or_throw(usage::mcp_call_counts());
    ordered_json out = ordered_json::object();
    // Copied into a std::map to sort by key; ordered_json keeps insertion order, so the answer
    // comes out sorted.
    for (const auto& [key, n] :
         std::map<std::string, std::uint64_t>(counts.begin(), counts.end())) {
      out[key] = n;
    }
    return out;
  });
  d.register_handler("list_activity_cmd", [](const Args& args) {
    // No limit gives 200 and 50,000 gives 10,000. The cap is applied in 64 bits before the cast,
    // so a huge value cannot wrap to a small one.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(
        args.opt_unsigned_int(1).value_or(kDefaultActivityLimit), kMaxActivityLimit));
    return record_answer(or_throw(usage::events::list(args.text(0), limit)));
  });
  d.register_handler("project_render_spend_cmd", [](const Args& args) {
    auto settings = hooks()->get_settings();
    // Settings that cannot be read do not fail the command; the default record's price is used
    // instead.
    const std::optional<double> per_image =
        settings ? settings->render_cost_per_image : types::Settings{}.render_cost_per_image;
    // A missing, zero or negative price turns the estimate off and passes 0.
    const bool estimate = per_image && *per_image > 0;
    return record_answer(usage::project_render_spend(args.text(0), estimate, estimate ? *per_image : 0));
  });
  d.register_handler("export_activity_cmd", export_activity);
  d.register_handler("fetch_pricing_cmd", [](const Args& args) {
    auto h = hooks();
    const std::string key = provider_key(*h);
    // Unlike price_list, a failed fetch is reported here, because the prices are the whole answer.
    return record_answer(or_throw(h->fetch_pricing(args, key)));
  });
  d.register_handler("get_org_usage_cmd", [](const Args& args) {
    auto prices = price_list(args);
    return record_answer(or_throw(usage::get_org_usage(prices, args.text(0))));
  });
  d.register_handler("get_session_cost_cmd", [](const Args& args) {
    auto prices = price_list(args);
    // Kept in a local because the query receives a view into this string.
    const std::optional<std::string> project = args.opt_text(0);
    return record_answer(usage::get_session_cost(
        prices, project ? std::optional<std::string_view>(*project) : std::nullopt));
  });
  d.register_handler("get_telemetry", [](const Args& args) {
    return record_answer(or_throw(usage::get_summary(args.text(0))));
  });
  d.register_handler("get_usage_stats_cmd", [](const Args& args) {
    auto prices = price_list(args);
    return record_answer(usage::get_usage_stats(prices, static_cast<std::uint32_t>(args.unsigned_int(0))));
  });
  d.register_handler("turn_usage_totals_cmd", [](const Args& args) {
    auto prices = price_list(args);
    return record_answer(usage::turn_usage_totals(prices));
  });
}

}  // namespace zorv::app
