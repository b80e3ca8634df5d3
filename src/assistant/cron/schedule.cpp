/*
 * Checks schedules, finds their next due instant, words them in English and reads or writes them
 * as JSON, branching each time on which alternative the variant holds. Validation rewrites the
 * user's text into one stored form, and the later operations parse that stored text afresh.
 * Validation throws client errors, while the search for the next fire returns config errors. The
 * one shared state is the test replacement for the computer's zone.
 */
#include "cron/schedule.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/test_override.hpp"
#include "core/text.hpp"
#include "cron/cron_expr.hpp"
#include "cron/zone.hpp"

namespace zorv::cron {

namespace {

constinit TestOverride<std::string> system_zone_override;

// The computer's own zone, or the one a test put in its place.
const Zone* system_zone() {
  // No replacement and an empty one both read as empty and lead to the real zone. A null result is
  // passed on to next_match, which then works in UTC.
  const std::string replaced = system_zone_override.value_or({});
  if (!replaced.empty()) return named_zone(replaced);
  return computer_zone();
}

// The fields of an expression split on runs of (Unicode) white space.
std::vector<std::string_view> split_fields(std::string_view s) {
  // The fields are views into the argument, so its text must outlive them.
  std::vector<std::string_view> out;
  s = text::trim(s);
  while (!s.empty()) {
    // The field ends where trimming the rest would remove something: in "0 9" nothing goes at 0,
    // the space goes at 1, so the field is "0". As s starts without white space, each round takes
    // at least one byte and the loop ends.
    std::size_t i = 0;
    while (i < s.size() && text::trim_start(s.substr(i)).size() == s.size() - i) ++i;
    out.push_back(s.substr(0, i));
    s = text::trim_start(s.substr(i));
  }
  return out;
}

// 0 becomes 60000, while 90000 stays. Applied again whenever an interval is used, because the JSON
// reader accepts smaller ones.
std::uint64_t effective_ms(std::uint64_t ms) { return ms < kMinIntervalMs ? kMinIntervalMs : ms; }

}  // namespace

bool known_zone(const std::string& name) { return named_zone(name) != nullptr; }

std::optional<std::string> replace_system_zone(std::optional<std::string> name) {
  return system_zone_override.replace(std::move(name));
}

void validate_schedule(Schedule& s, timefmt::WideInstant now) {
  if (auto* every = std::get_if<Schedule::EveryMs>(&s.v)) {
    every->ms = effective_ms(every->ms);
    return;
  }
  if (auto* once = std::get_if<Schedule::FireAt>(&s.v)) {
    // Only the parse sees the trimmed text; the error message quotes the input as given.
    const auto at = timefmt::parse_rfc3339_wide(text::trim(once->at));
    // 9999-12-31T23:30:00-01:00 lies in the year 10000 in UTC, which has no RFC 3339 text: stored,
    // it would fail every later reading.
    if (!at || at->seconds > timefmt::kWideLastSecond)
      throw AppError::client(
          400, fmt::format("invalid_fire_at: \"{}\" is not an RFC3339 timestamp.", once->at));
    // An instant equal to `now` is refused too, in step with next_fire_after, which counts only
    // later instants as due.
    if (!(*at > now))
      throw AppError::client(
          400, "invalid_fire_at: the instant is in the past — a one-shot job needs a future time.");
    // 10:00+02:00 and 08:00Z end up as the same text. It also drops outer white space, which
    // next_fire_after does not trim.
    once->at = timefmt::rfc3339(*at);
    return;
  }
  auto& cron = std::get<Schedule::Cron>(s.v);
  const auto fields = split_fields(cron.expr);
  if (fields.size() != 5)
    throw AppError::client(
        400, fmt::format("invalid_cron: expected a 5-field expression (minute hour day-of-month "
                         "month day-of-week), got {} field(s).",
                         fields.size()));
  // The new string is complete before it replaces the old one, so the views are still valid while
  // it is built. After this line they must not be used.
  cron.expr = fmt::format("{} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], fields[4]);
  const auto expr = parse_cron(cron.expr);
  if (!expr)
    throw AppError::client(
        400, fmt::format("invalid_cron: \"{}\" does not parse ({}).", cron.expr, expr.error()));
  // An expression can be well formed and still name no real date, as "0 0 30 2 *" does with 30
  // February. Searching once here refuses it before the job is stored.
  const auto next = next_match(*expr, nullptr, now);
  if (!next)
    throw AppError::client(
        400, fmt::format("invalid_cron: \"{}\" never fires ({}).", cron.expr, next.error()));
}

std::expected<std::optional<timefmt::WideInstant>, AppError> next_fire_after(
    const Schedule& s, const std::optional<std::string>& zone, timefmt::WideInstant after) {
  using Result = std::optional<timefmt::WideInstant>;
  if (const auto* every = std::get_if<Schedule::EveryMs>(&s.v)) {
    // At most 2^64-1 ms, about 585 million years: the sum fits in 64 bits of seconds, and any
    // instant past the year 9999 is one the schedule never reaches.
    const std::uint64_t ms = effective_ms(every->ms);
    // 90500 ms after 10 s and 600000000 ns gives 100 s and 1100000000 ns, carried to 101 s and
    // 100000000 ns. Both nanosecond parts are below one second, so the sum fits in 32 bits and one
    // carry is enough.
    timefmt::WideInstant next{after.seconds + std::int64_t(ms / 1000),
                              after.nanos + std::int32_t(ms % 1000) * 1'000'000};
    if (next.nanos >= 1'000'000'000) {
      next.nanos -= 1'000'000'000;
      ++next.seconds;
    }
    if (next.seconds > timefmt::kWideLastSecond) return Result{};
    return Result{next};
  }
  if (const auto* once = std::get_if<Schedule::FireAt>(&s.v)) {
    const auto at = timefmt::parse_rfc3339_wide(once->at);
    if (!at) return std::unexpected(AppError::config(
        fmt::format("cron: stored fire_at \"{}\" is invalid", once->at)));
    // Strictly later, so a one-shot job asked again from its own instant has no next fire.
    if (*at > after) return Result{*at};
    return Result{};
  }
  const auto& cron = std::get<Schedule::Cron>(s.v);
  const auto expr = parse_cron(cron.expr);
  if (!expr)
    return std::unexpected(AppError::config(fmt::format(
        "cron: stored expression \"{}\" no longer parses: {}", cron.expr, expr.error())));
  const Zone* tz = nullptr;
  // A named zone that is unknown is an error rather than a silent change to another zone, which
  // would move the job's hours.
  if (zone) {
    tz = named_zone(*zone);
    if (!tz)
      return std::unexpected(
          AppError::config(fmt::format("cron: stored timezone \"{}\" is invalid", *zone)));
  } else {
    tz = system_zone();
  }
  const auto next = next_match(*expr, tz, after);
  if (!next)
    return std::unexpected(
        AppError::config(fmt::format("cron: no next occurrence: {}", next.error())));
  return Result{*next};
}

std::string humanize_schedule(const Schedule& s, const std::optional<std::string>& zone) {
  if (const auto* every = std::get_if<Schedule::EveryMs>(&s.v)) {
    const std::uint64_t c = effective_ms(every->ms);
    // The largest whole unit wins: 7200000 is "every 2 hours", 5400000 "every 90 minutes", 90000
    // "every 90 seconds".
    if (c % 3'600'000 == 0) {
      const std::uint64_t n = c / 3'600'000;
      return fmt::format("every {} hour{}", n, n == 1 ? "" : "s");
    }
    // Parts of a second are cut off in the text only. The minimum of one minute means no singular
    // is needed here.
    if (c % 60'000 != 0) return fmt::format("every {} seconds", c / 1000);
    const std::uint64_t n = c / 60'000;
    return fmt::format("every {} minute{}", n, n == 1 ? "" : "s");
  }
  if (const auto* once = std::get_if<Schedule::FireAt>(&s.v))
    return fmt::format("once at {}", once->at);
  const auto& cron = std::get<Schedule::Cron>(s.v);
  const auto expr = parse_cron(cron.expr);
  const std::string description = expr ? describe_cron(*expr) : cron.expr;
  if (zone) return fmt::format("{} ({})", description, *zone);
  return fmt::format("{} (system time)", description);
}

}  // namespace zorv::cron

namespace zorv::json {

namespace {

// The order must match the alternatives of Schedule's variant: writing indexes this array with
// index(), and reading switches on the position found.
constexpr std::string_view kKinds[] = {"cron", "every_ms", "fire_at"};

struct CronTable {
  static constexpr std::string_view name = "Cron";
  static constexpr auto fields = field_table(field("expr", &cron::Schedule::Cron::expr));
};
struct EveryMsTable {
  static constexpr std::string_view name = "EveryMs";
  static constexpr auto fields = field_table(field("ms", &cron::Schedule::EveryMs::ms));
};
struct FireAtTable {
  static constexpr std::string_view name = "FireAt";
  static constexpr auto fields = field_table(field("at", &cron::Schedule::FireAt::at));
};

// The members are buffered while the tag is looked for, since "kind" may come last; the variant's
// own member is read from that buffer.
template <class Table, class T> void read_variant(const Buffered& content, T& out) {
  read_from_buffered(content, [&](Reader& r) { read_table<Table>(r, out); });
}

}  // namespace

// emplace switches `out` to the new alternative before its member is read, so a failed read does
// not leave the old value in place.
void Describe<cron::Schedule>::read_json(Reader& r, cron::Schedule& out) {
  const Tagged t = read_tagged(r, "kind", kKinds, "internally tagged enum Schedule");
  switch (t.variant) {
    case 0: read_variant<CronTable>(t.content, out.v.emplace<cron::Schedule::Cron>()); break;
    case 1: read_variant<EveryMsTable>(t.content, out.v.emplace<cron::Schedule::EveryMs>()); break;
    default: read_variant<FireAtTable>(t.content, out.v.emplace<cron::Schedule::FireAt>()); break;
  }
}

void Describe<cron::Schedule>::write_json(Writer& w, const cron::Schedule& v) {
  w.begin_object();
  w.key("kind");
  w.write_string(kKinds[v.v.index()]);
  if (const auto* c = std::get_if<cron::Schedule::Cron>(&v.v)) {
    w.key("expr");
    w.write_string(c->expr);
  } else if (const auto* e = std::get_if<cron::Schedule::EveryMs>(&v.v)) {
    w.key("ms");
    w.write_u64(e->ms);
  } else {
    w.key("at");
    w.write_string(std::get<cron::Schedule::FireAt>(v.v).at);
  }
  w.end_object();
}

}  // namespace zorv::json
