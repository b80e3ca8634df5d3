/*
 * Answers what model use has cost, per session, scope, organisation or window of days, from
 * telemetry entries on disk. Session queries load the entries folder by folder and add them up in
 * session_cost, and get_org_usage repeats that for each project. Window queries leave the reading
 * to internal::window_totals and pass it day numbers. PriceIndex is built once per query from the
 * caller's price rows and supplies a cost where an entry has none of its own. Rows are ordered
 * through costlier, which keeps sorting well defined even when a cost is NaN.
 */
#include "usage/cost_queries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/window_index.hpp"
#include "usage/neighbours.hpp"
#include "usage/render_spend.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;

constexpr std::string_view kOnline = ":online";

// Days since 1970-01-01, so 1970-01-02 is 1. This is the form of a date that the window index
// takes.
std::int32_t day_number(Day d) { return static_cast<std::int32_t>(d.time_since_epoch().count()); }

// Runs `work(i)` for every i below `count` on the calling thread; when that has taken longer than
// kSpreadAfter, the items left are shared with up to kSpreadThreads - 1 more threads (fewer for
// few items, or when no thread can be started). The first exception is rethrown once every thread
// has stopped.
constexpr std::size_t kSpreadThreads = 4;
constexpr std::size_t kItemsPerThread = 16;
// Checked after each item on the calling thread, so a short run never pays for starting threads.
constexpr std::chrono::milliseconds kSpreadAfter{2};

template <class Work>
void run_spread(std::size_t count, Work&& work) {
  // The shared counter hands out the work: each thread takes the next index with one atomic step,
  // so no item runs twice.
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run_one = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      // Moves the counter to the end, so the other threads find no further index and stop after
      // the item they are on.
      next = count;
    }
  };
  auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) run_one(i);
  };
  {
    // The helpers use the locals declared above this block. Leaving the block joins them, so those
    // locals outlive the threads and failure can be read afterwards without the lock.
    std::vector<std::jthread> helpers;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = next++; i < count; i = next++) {
      run_one(i);
      // Once helpers exist the calling thread simply keeps working; a second group is not started.
      if (!helpers.empty() || std::chrono::steady_clock::now() - started < kSpreadAfter) continue;
      // Each finishing thread pushes next past count by one, so it is capped before the unsigned
      // subtraction.
      const std::size_t left = count - std::min(count, next.load());
      const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
      // The number includes the calling thread. With 20 items left, (20 + 15) / 16 + 1 is 3, so
      // two helpers start if there are enough cores; with none left it is 1 and no helper starts.
      const std::size_t threads =
          std::min({kSpreadThreads, cores, (left + kItemsPerThread - 1) / kItemsPerThread + 1});
      try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
      } catch (const std::system_error&) {
        // Fewer threads: the work is shared by those that did start.
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Calls f(path, name) for every item of the folder in the platform's order; items that cannot
// be read are skipped and a folder that cannot be listed gives nothing. Names are read as UTF-8
// with invalid bytes replaced.
template <class F>
void for_each_item(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    f(p, text::from_utf8_lossy(p.filename().native()));
  }
}

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  // Compares against the room left rather than the sum, which could already have wrapped.
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

// Most expensive first; a cost that does not compare goes after every number.
bool costlier(double a, double b) {
  // Two NaN costs tie and a NaN never comes before a number. A plain a > b would make NaN equal to
  // every number, which breaks the ordering that the sort functions require.
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a > b;
}

void sort_engines(std::vector<chat::EngineCost>& rows) {
  // Stable, so models of equal cost keep the order in which they were first seen.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const chat::EngineCost& a, const chat::EngineCost& b) {
                     return costlier(a.cost, b.cost);
                   });
}

// Rows per model key, in first-seen order.
class EngineRows {
 public:
  void add(std::string_view key, double cost, std::uint32_t calls) {
    // The map stores positions, not pointers, because the vector may move its rows when it grows.
    auto [it, added] = index_.try_emplace(std::string(key), rows_.size());
    if (added) rows_.push_back(chat::EngineCost{std::string(key), 0, 0});
    rows_[it->second].cost += cost;
    rows_[it->second].calls = add_saturating(rows_[it->second].calls, calls);
  }
  // Call it last and once: sorting and moving the rows leaves the positions in index_ meaningless.
  std::vector<chat::EngineCost> take() {
    sort_engines(rows_);
    return std::move(rows_);
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<chat::EngineCost> rows_;
};

// Scans the data root's items and then those under "clients", with the filter deciding which
// passes can match. Project ids are compared with the bare folder name, while clients and talents
// have their prefix removed first. Folders without telemetry are passed over and not created.
SessionCost session_cost(const PriceIndex& prices, std::optional<std::string_view> filter,
                         const std::string& today) {
  SessionCost out;
  EngineRows rows;
  auto add_folder = [&](const fs::path& telemetry) {
    for_each_item(telemetry, [&](const fs::path& item, const std::string&) {
      EntryList entries = load_entries_cached(item);
      for (const auto& e : *entries) {
        if (!e.success) continue;
        const double cost = entry_cost(e, prices);
        out.session += cost;
        // Compares text: a timestamp beginning with today's YYYY-MM-DD counts for both sums, any
        // other entry only for the session.
        if (e.timestamp.starts_with(today)) out.today += cost;
        rows.add(model_key(e.model), cost, 1);
      }
    });
  };
  const fs::path root = fsutil::data_root();
  for_each_item(root, [&](const fs::path& item, const std::string& name) {
    if (filter && name != *filter) return;
    if (fs::path t = item / kTelemetryDirName; path_exists(t)) add_folder(t);
  });
  std::optional<std::string_view> client;
  if (filter) {
    // Both prefixes are 7 bytes long, and both kinds are looked up under "clients".
    if (filter->size() >= 7 && (filter->starts_with("client:") || filter->starts_with("talent:"))) {
      client = filter->substr(7);
    }
  }
  // A filter that names a project skips this pass altogether.
  if (!filter || client) {
    for_each_item(root / "clients", [&](const fs::path& item, const std::string& name) {
      if (client && name != *client) return;
      if (fs::path t = item / kTelemetryDirName; path_exists(t)) add_folder(t);
    });
  }
  out.by_engine = rows.take();
  return out;
}

}  // namespace

Day today_utc() { return std::chrono::floor<days>(clock().now_utc()); }

std::string day_text(Day day) { return timefmt::date_ymd(SystemTime(day)); }

DateWindow window_of(std::uint32_t n) {
  const std::uint32_t m = std::clamp<std::uint32_t>(n, 1, kMaxWindowDays);
  const Day today = today_utc();
  // Both ends count, hence m - 1: for 30 the first day is today minus 29, and for 0 the window is
  // today alone.
  return DateWindow{today - days(m - 1), today};
}

std::optional<Day> entry_date(std::string_view ts) {
  // Must come first, since the checks below index up to byte 9.
  if (ts.size() < 10) return std::nullopt;
  // A UTF-8 continuation byte here means that the cut after 10 bytes would fall inside a
  // character.
  if (ts.size() > 10 && (static_cast<unsigned char>(ts[10]) & 0xC0) == 0x80) return std::nullopt;
  // Accepts plain digits only, so signs and spaces are refused where a general number parser might
  // let them through.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return false;
      out = out * 10 + (ts[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0;
  if (!digits(0, 4, y) || ts[4] != '-' || !digits(5, 2, mo) || ts[7] != '-' || !digits(8, 2, d)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches dates whose digits read well but which do not exist, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

// "m:online" gives "m". The result is a view into the argument, so it must not outlive that text.
std::string_view model_key(std::string_view model) {
  if (model.size() >= kOnline.size() && model.ends_with(kOnline)) {
    model.remove_suffix(kOnline.size());
  }
  return model;
}

PriceIndex::PriceIndex(std::span<const chat::EnginePricing> pricing) {
  by_id_.reserve(pricing.size());
  // The keys are views of the rows' own ids and the values point at the rows, so nothing is
  // copied. try_emplace leaves an existing key alone, which is what lets the first row win.
  for (const auto& row : pricing) by_id_.try_emplace(row.id, &row);
}

const chat::EnginePricing* PriceIndex::find(std::string_view model) const {
  // The exact id goes first, so a row listed for the ":online" form takes precedence over the
  // plain model's row.
  if (auto it = by_id_.find(model); it != by_id_.end()) return it->second;
  const std::string_view key = model_key(model);
  // Equal length means that no suffix was removed, and a second lookup would only repeat the
  // first.
  if (key.size() == model.size()) return nullptr;
  auto it = by_id_.find(key);
  return it == by_id_.end() ? nullptr : it->second;
}

double priced_cost(std::optional<double> own, std::string_view model, std::uint64_t tokens_in,
                   std::uint64_t tokens_out, const PriceIndex& prices) {
  // A recorded cost of 0 is still a cost and is not replaced by a price estimate.
  if (own) return *own;
  if (prices.empty()) return 0;
  const chat::EnginePricing* row = prices.find(model);
  if (!row) return 0;
  // Prices are per token: 1000 in at 0.001 and 200 out at 0.002 give 1 + 0.4 = 1.4.
  return static_cast<double>(tokens_in) * row->prompt_price +
         static_cast<double>(tokens_out) * row->completion_price;
}

double entry_cost(const chat::TelemetryEntry& e, const PriceIndex& prices) {
  return priced_cost(e.cost, e.model, e.tokens_in, e.tokens_out, prices);
}

WindowSum sum_dir_window(const fs::path& dir, std::span<const chat::EnginePricing> pricing,
                         Day first, Day last) {
  const PriceIndex prices(pricing);
  auto t = internal::window_totals(dir, prices, day_number(first), day_number(last));
  return WindowSum{t.count, t.cost};
}

std::expected<double, AppError> rolling_cost_for_scope(std::span<const chat::EnginePricing> pricing,
                                                       std::string_view scope, std::uint32_t n) {
  const DateWindow w = window_of(n);
  auto dir = telemetry_dir_to_read(scope);
  // The error is passed on rather than turned into 0, so a caller can tell an unusable scope from
  // one without spending.
  if (!dir) return std::unexpected(std::move(dir.error()));
  return sum_dir_window(*dir, pricing, w.first, w.last).cost;
}

// Works in steps: collect every scope, fill in the totals, drop scopes without use, then sort. The
// list is complete before the threads start and each thread writes only its own element, so the
// vector needs no lock.
std::vector<chat::ScopeCost30d> rolling_cost_all(std::span<const chat::EnginePricing> pricing,
                                                 std::uint32_t n) {
  const DateWindow w = window_of(n);
  const PriceIndex prices(pricing);
  const std::int32_t first = day_number(w.first);
  const std::int32_t last = day_number(w.last);
  struct Scope {
    fs::path telemetry;
    std::string id;
    internal::DirTotals totals;
  };
  std::vector<Scope> scopes;
  const fs::path root = fsutil::data_root();
  for_each_item(root, [&](const fs::path& item, const std::string& name) {
    // These two names are handled separately below, "clients" as one scope per item and "home"
    // through its own lookup.
    if (name == "home" || name == "clients") return;
    scopes.push_back({item / kTelemetryDirName, name, {}});
  });
  for_each_item(root / "clients", [&](const fs::path& item, const std::string& name) {
    scopes.push_back({item / kTelemetryDirName, "client:" + name, {}});
  });
  // A failed lookup only leaves out the home row; the other scopes are still reported.
  if (auto home = telemetry_dir_to_read("home")) scopes.push_back({*home, "home", {}});

  // Folders are independent; the first query of a process checks every day file of each, which
  // several threads share.
  run_spread(scopes.size(), [&](std::size_t i) {
    // The data root may hold plain files or folders without telemetry; their totals stay at zero
    // and the filter below drops them.
    if (is_dir(scopes[i].telemetry))
      scopes[i].totals = internal::window_totals(scopes[i].telemetry, prices, first, last);
  });
  std::vector<chat::ScopeCost30d> rows;
  for (Scope& s : scopes) {
    // Tests the count and not the cost, so a scope whose use was free still gets a row.
    if (s.totals.count > 0) rows.push_back(chat::ScopeCost30d{std::move(s.id), s.totals.cost});
  }
  std::sort(rows.begin(), rows.end(), [](const chat::ScopeCost30d& a, const chat::ScopeCost30d& b) {
    if (costlier(a.cost_30d, b.cost_30d)) return true;
    if (costlier(b.cost_30d, a.cost_30d)) return false;
    // Equal costs fall back to the id, so the result does not depend on the order in which folders
    // were listed.
    return a.scope_id < b.scope_id;
  });
  return rows;
}

SessionCost get_session_cost(std::span<const chat::EnginePricing> pricing,
                             std::optional<std::string_view> filter) {
  persist_pricing_snapshot(pricing);
  const PriceIndex prices(pricing);
  return session_cost(prices, filter, day_text(today_utc()));
}

std::expected<OrgUsage, AppError> get_org_usage(std::span<const chat::EnginePricing> pricing,
                                                std::string_view org_id) {
  auto projects = neighbours()->list_projects(std::string(org_id));
  if (!projects) return std::unexpected(std::move(projects.error()));
  // Every project's session cost would save the same snapshot again; once is enough.
  persist_pricing_snapshot(pricing);
  const PriceIndex prices(pricing);
  // Taken once for all projects, so a run that crosses midnight UTC still uses one date
  // throughout.
  const std::string today = day_text(today_utc());
  OrgUsage out;
  EngineRows rows;
  for (const auto& project : *projects) {
    SessionCost sc = session_cost(prices, std::string_view(project.id), today);
    out.session += sc.session;
    out.today += sc.today;
    // Merges the projects' rows by model key; call counts stop at the 32-bit maximum instead of
    // wrapping.
    for (const auto& e : sc.by_engine) rows.add(e.engine, e.cost, e.calls);
    // A project whose use cost nothing is left out of by_project, although its calls are already
    // in by_engine.
    if (sc.session > 0 || sc.today > 0) {
      out.by_project.push_back(chat::ProjectUsage{project.id, project.title, sc.session, sc.today});
    }
  }
  std::stable_sort(out.by_project.begin(), out.by_project.end(),
                   [](const chat::ProjectUsage& a, const chat::ProjectUsage& b) {
                     return costlier(a.session, b.session);
                   });
  out.by_engine = rows.take();
  // Counts every project listed, including those without use, so it can be larger than by_project.
  out.project_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(projects->size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

}  // namespace zorv::usage
