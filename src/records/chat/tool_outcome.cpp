/*
 * Counts a turn's tool calls by category and outcome, and converts those counts to and from JSON.
 * from_calls merges the events of each call, then sorts the call with outcome_category_of and
 * judges it with outcome_status, which looks for failure markers through inspect and
 * text_reports_failure. from_stored prefers a recount of the stored calls and falls back to the
 * stored summary. That summary passes through validated, which joins the strict JSON reader,
 * checking the shape, with is_valid, checking the numbers. No state is shared between calls.
 */
#include "chat/tool_outcome.hpp"

#include <array>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "chat/internal/record_keys.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"

namespace zorv::chat {

// Recomputes the totals from the entries instead of relying on the stored ones. A summary with no
// operations passes when its three totals are 0.
bool ToolOutcomeSummary::is_valid() const {
  if (version != kToolOutcomeVersion || attempted > kMaxToolOutcomeAttempts ||
      operations.size() > kMaxToolOperations) {
    return false;
  }
  // Sums in 64 bits: the per-entry bound keeps them small, but an unchecked entry must not wrap.
  std::uint64_t sum_attempted = 0, sum_succeeded = 0, sum_failed = 0;
  // One flag per ToolOperationCategory value, Explore (0) to Other (9). A new category needs a
  // larger array here, and kMaxToolOperations must grow with it.
  std::array<bool, 10> seen{};
  for (const ToolOperationOutcome& op : operations) {
    auto c = static_cast<std::size_t>(op.category);
    // The range test comes first because it guards the index into `seen`; the second test refuses
    // a category listed twice.
    if (c >= seen.size() || seen[c]) return false;
    seen[c] = true;
    if (op.attempted < 1 || op.attempted > kMaxToolOutcomeAttempts) return false;
    // The sum may stay below `attempted`, since a call that neither succeeded nor failed still
    // counts as attempted: 3 attempted, 1 succeeded and 1 failed is valid. Widening before the
    // addition keeps two large 32-bit counts from wrapping.
    if (std::uint64_t{op.succeeded} + op.failed > op.attempted) return false;
    sum_attempted += op.attempted;
    sum_succeeded += op.succeeded;
    sum_failed += op.failed;
  }
  return sum_attempted == attempted && sum_succeeded == succeeded && sum_failed == failed;
}

namespace {

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool is_any_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// The category of one call by its server and the name the model called.
ToolOperationCategory outcome_category_of(std::string_view server, std::string_view tool) {
  // A name such as "mcp__zorv-web__read_page" is split at the first "__" after the prefix into the
  // server "zorv-web" and the name "read_page". Without that second "__" the whole name is matched
  // as it stands.
  std::string_view name = tool;
  if (tool.size() >= 5 && tool.starts_with("mcp__")) {
    const std::string_view rest = tool.substr(5);
    if (const std::size_t cut = rest.find("__"); cut != std::string_view::npos) {
      const std::string_view embedded = rest.substr(0, cut);
      name = rest.substr(cut + 2);
      // The embedded server only fills in an empty one. When both are given and differ, the call
      // goes to Other, so the rules below never see a contradictory pair.
      if (server.empty()) server = embedded;
      else if (!embedded.empty() && server != embedded) return ToolOperationCategory::Other;
    }
  }
  using C = ToolOperationCategory;
  // The first matching rule wins and matching is case-sensitive. The rules tied to a server come
  // first, because names like "add_note" get a category only on that server.
  if (server == "zorv-web" && name == "read_page") return C::Research;
  if (server == "zorv-design" && is_any_of(name, {"get_children", "rename_nodes", "get_node_info"}))
    return C::Board;
  if (server == "zorv-design" && name == "finish_working_on_nodes") return C::Agent;
  if (server == "zorv-canvas" && name == "add_note") return C::Board;
  // Must stay above the "explore_" prefix rule, which would otherwise put this board action under
  // Explore.
  if (name == "explore_send_to_board") return C::Board;
  if (starts_with_any(name, {"board_", "canvas_"})) return C::Board;
  if (starts_with_any(name, {"explore_"})) return C::Explore;
  if (starts_with_any(name, {"look_", "looks_"})) return C::Looks;
  if (starts_with_any(name, {"shotlist_", "shot_"})) return C::Shotlist;
  if (starts_with_any(name, {"client_", "talent_", "brain_"})) return C::Client;
  if (is_any_of(name, {"web_open", "web_fetch", "fetch_url", "web_search", "search_web"}))
    return C::Research;
  if (starts_with_any(name, {"media_", "asset_", "generate_"})) return C::Media;
  if (is_any_of(name,
                {"shell", "run_shell", "shell_exec", "write_stdin", "exec_command", "run_local_shell"}))
    return C::Shell;
  if (is_any_of(name, {"agent_wait", "spawn_agent", "spawn_agents", "batch_design", "agent_status",
                       "send_agent_message"}))
    return C::Agent;
  return C::Other;
}

// Text that does not parse gives nothing instead of an error, so callers can try any result text,
// plain prose included.
std::optional<nlohmann::json> outcome_parse_json(std::string_view text) {
  nlohmann::json v = zorv::json::parse_outside_or_discarded(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Decides whether the value under an "error" key means a failure: false, 0, an empty string and
// null do not count, while an array or object counts even when empty.
bool error_value_counts(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return v.is_array() || v.is_object();
}

}  // namespace

std::optional<ToolOutcomeSummary> ToolOutcomeSummary::from_calls(
    const std::vector<ToolCallEvent>& calls) {
  if (calls.empty() || calls.size() > kMaxToolOutcomeAttempts) return std::nullopt;
  using Key = std::tuple<std::uint32_t, std::string_view, std::size_t>;
  // The keys view the ids inside `calls` and the values point at its elements, so `calls` must
  // stay unchanged while this map is in use.
  std::map<Key, const ToolCallEvent*> kept;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCallEvent& e = calls[i];
    // The index sets events with an empty id apart: two of them in round 2 at places 0 and 3 get
    // the keys (2, "", 0) and (2, "", 3). Events with an id use 0 and so merge within their round.
    const Key key{e.round, e.id, e.id.empty() ? i : 0};
    auto [it, inserted] = kept.try_emplace(key, &e);
    if (inserted) continue;
    // The latest event wins, except that a "started" never replaces a later state: started, done,
    // started keeps done, while done, error keeps error.
    if (e.status == "started" && it->second->status != "started") continue;
    it->second = &e;
  }
  // The map is ordered by enum value, which gives the operations their category order, with one
  // entry per category as is_valid demands.
  std::map<ToolOperationCategory, ToolOperationOutcome> by_category;
  for (const auto& [key, e] : kept) {
    const ToolOperationCategory c = outcome_category_of(e->server, e->tool);
    ToolOperationOutcome& op = by_category[c];
    op.category = c;
    ++op.attempted;
    const std::string status = outcome_status(*e);
    // Other statuses, such as "started", raise only `attempted`.
    if (status == "done") ++op.succeeded;
    else if (status == "error") ++op.failed;
  }
  ToolOutcomeSummary out;
  out.version = kToolOutcomeVersion;
  for (const auto& [c, op] : by_category) {
    // Totals are summed from the entries, so they agree with the sums is_valid recomputes.
    out.attempted += op.attempted;
    out.succeeded += op.succeeded;
    out.failed += op.failed;
    out.operations.push_back(op);
  }
  return out;
}

std::string outcome_status(const ToolCallEvent& call) {
  if (call.status != "done") return call.status;
  // The full result is preferred for the JSON check because the summary may be cut and no longer
  // parse.
  const std::optional<std::string>& result = call.result_full ? call.result_full : call.result_summary;
  if (result) {
    if (auto parsed = outcome_parse_json(*result); parsed && inspect(*parsed, 3)) return "error";
  }
  // Runs when the JSON check found no failure. It looks at the summary even if a full result
  // exists; a missing summary becomes empty text, which reports no failure.
  if (text_reports_failure(call.result_summary ? std::string_view(*call.result_summary) : "")) {
    return "error";
  }
  return "done";
}

bool result_is_failure(const nlohmann::json& value) { return inspect(value, 3); }

// Tests the markers of this object first and then descends. From result_is_failure the depth runs
// 3, 2, 1, 0, so the value itself and up to three nested levels are tested. A value that is not an
// object is never a failure.
bool inspect(const nlohmann::json& value, unsigned depth) {
  if (!value.is_object()) return false;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  // The type checks here and below matter: only a real boolean or number counts, so "isError":
  // "true" or "exit_code": "1" is ignored.
  if (const auto* v = member("isError"); v && v->is_boolean() && v->get<bool>()) return true;
  if (const auto* v = member("success"); v && v->is_boolean() && !v->get<bool>()) return true;
  if (const auto* v = member("ok"); v && v->is_boolean() && !v->get<bool>()) return true;
  if (const auto* v = member("error"); v && error_value_counts(*v)) return true;
  if (const auto* v = member("exit_code"); v && v->is_number() && *v != 0) return true;
  if (const auto* v = member("status"); v && v->is_string() &&
      is_any_of(v->get_ref<const std::string&>(),
                {"error", "failed", "timeout", "canceled", "cancelled", "timed_out"})) {
    return true;
  }
  // At depth 0 the markers above have been tested, but nothing nested is opened; this bounds the
  // recursion on deeply nested results.
  if (depth == 0) return false;
  if (const auto* v = member("structuredContent"); v && inspect(*v, depth - 1)) return true;
  if (const auto* v = member("content"); v && v->is_array()) {
    for (const nlohmann::json& element : *v) {
      if (!element.is_object()) continue;
      auto text = element.find("text");
      if (text == element.end() || !text->is_string()) continue;
      const std::string& t = text->get_ref<const std::string&>();
      // The plain-text test runs before parsing, so a text such as "Error: no such node" is
      // recognised though it is not JSON.
      if (text_reports_failure(t)) return true;
      if (auto parsed = outcome_parse_json(t); parsed && inspect(*parsed, depth - 1)) return true;
    }
  }
  return false;
}

bool text_reports_failure(std::string_view text) {
  const std::string_view rest = text::trim_start(text);
  if (rest.empty()) return false;
  const std::string lower = text::to_ascii_lowercase(rest);
  const std::string_view s = lower;
  if (s.size() < 6) return false;
  if (s.starts_with("error:")) return true;
  if (s.size() >= 11 && s.starts_with("tool error:")) return true;
  if (s.size() < 9) return false;
  if (!s.starts_with("failed to")) return false;
  // The text is exactly "failed to", so there is no next character to decode.
  if (s.size() == 9) return true;
  std::size_t pos = 9;
  const char32_t next = text::next_code_point(s, pos);
  // Requires a word boundary after the phrase: "failed to open" matches, while "failed token"
  // continues with 'k' and "failed to_x" with '_', and neither does.
  return next != U'_' && !unicode::is_alphanumeric(next);
}

std::optional<ToolOutcomeSummary> from_stored(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || *role != "assistant") return std::nullopt;
  if (auto calls = message.find("tool_calls"); calls != message.end()) {
    // A list that does not convert, or that gives no summary because it is empty or too long,
    // falls through to the stored `tool_outcomes`.
    if (auto list = json::from_value<std::vector<ToolCallEvent>>(*calls)) {
      if (auto summary = ToolOutcomeSummary::from_calls(*list)) return summary;
    }
  }
  if (auto stored = message.find("tool_outcomes"); stored != message.end()) {
    return validated(*stored);
  }
  return std::nullopt;
}

std::optional<ToolOutcomeSummary> validated(const nlohmann::json& value) {
  auto summary = json::from_value<ToolOutcomeSummary>(value);
  // Reading checks only keys and types, so the counts still need is_valid.
  if (!summary || !summary->is_valid()) return std::nullopt;
  return std::move(*summary);
}

std::optional<ToolOutcomeSummary> deserialize_optional(json::Reader& r) {
  nlohmann::json value;
  // Takes the whole value off the reader before judging it, so a rejected summary does not stop
  // the fields after it from being read.
  r.read_any(value);
  return validated(value);
}

}  // namespace zorv::chat

namespace zorv::json {

using chat::internal::RecordKeys;
using chat::internal::struct_with_elements;
using chat::internal::unknown_field;

namespace {

// A key's place here is the index read_outcome_field switches on, so the two must change together.
// The same holds for kSummaryKeys and read_summary_field.
constexpr std::string_view kOutcomeKeys[] = {"category", "attempted", "succeeded", "failed"};
constexpr std::string_view kSummaryKeys[] = {"version", "attempted", "succeeded", "failed",
                                             "operations"};

// Reads field `i` of an outcome from `r`.
void read_outcome_field(Reader& r, std::size_t i, chat::ToolOperationOutcome& out) {
  switch (i) {
    case 0: read(r, out.category); break;
    case 1: read(r, out.attempted); break;
    case 2: read(r, out.succeeded); break;
    default: read(r, out.failed); break;
  }
}

void read_summary_field(Reader& r, std::size_t i, chat::ToolOutcomeSummary& out) {
  switch (i) {
    case 0: read(r, out.version); break;
    case 1: read(r, out.attempted); break;
    case 2: read(r, out.succeeded); break;
    case 3: read(r, out.failed); break;
    default: read(r, out.operations); break;
  }
}

// The shared shape of both strict records: an array of exactly their fields, or an object with
// every key once and no other key.
template <class T, std::size_t N>
void read_strict(Reader& r, std::string_view name, const std::string_view (&keys)[N], T& out,
                 void (*read_field)(Reader&, std::size_t, T&)) {
  const std::string expecting = "struct " + std::string(name);
  r.read_struct(
      expecting,
      [&](Seq& s) {
        for (std::size_t i = 0; i < N; ++i) {
          // Elements are taken in key order. An array that ends early reports how many it had: two
          // elements where four are needed fail with length 2.
          if (!s.next()) fail(msg::invalid_length(i, struct_with_elements(name, N)));
          read_field(s.reader(), i, out);
        }
      },
      [&](Map& m) {
        RecordKeys seen(keys);
        std::string_view key;
        while (m.next_key(key)) {
          int i = seen.find(key);
          if (i < 0) fail(unknown_field(key, keys));
          seen.mark(i);
          read_field(m.value(), static_cast<std::size_t>(i), out);
        }
        // Builds a mask with one bit per key, 15 for the four outcome keys and 31 for the five
        // summary keys, so a missing key is refused.
        seen.require((std::uint64_t{1} << N) - 1);
      });
}

}  // namespace

void Describe<chat::ToolOperationOutcome>::read_json(Reader& r,
                                                  chat::ToolOperationOutcome& out) {
  read_strict(r, "ToolOperationOutcome", kOutcomeKeys, out, &read_outcome_field);
}

void Describe<chat::ToolOperationOutcome>::write_json(Writer& w,
                                                   const chat::ToolOperationOutcome& v) {
  // The keys written must be exactly those in kOutcomeKeys, since the strict reader refuses a
  // missing or additional one.
  w.begin_object();
  w.key("category");
  json::write(w, v.category);
  w.key("attempted");
  w.write_u64(v.attempted);
  w.key("succeeded");
  w.write_u64(v.succeeded);
  w.key("failed");
  w.write_u64(v.failed);
  w.end_object();
}

void Describe<chat::ToolOutcomeSummary>::read_json(Reader& r, chat::ToolOutcomeSummary& out) {
  read_strict(r, "ToolOutcomeSummary", kSummaryKeys, out, &read_summary_field);
}

void Describe<chat::ToolOutcomeSummary>::write_json(Writer& w,
                                                 const chat::ToolOutcomeSummary& v) {
  // Bound to kSummaryKeys in the same way; each operation is written through its own Describe.
  w.begin_object();
  w.key("version");
  w.write_u64(v.version);
  w.key("attempted");
  w.write_u64(v.attempted);
  w.key("succeeded");
  w.write_u64(v.succeeded);
  w.key("failed");
  w.write_u64(v.failed);
  w.key("operations");
  json::write(w, v.operations);
  w.end_object();
}

void Describe<chat::TolerantToolOutcomes>::read_json(Reader& r,
                                                  chat::TolerantToolOutcomes& out) {
  // A summary that does not validate leaves `out` empty, replacing whatever it held.
  out = chat::deserialize_optional(r);
}

void Describe<chat::TolerantToolOutcomes>::write_json(Writer& w,
                                                   const chat::TolerantToolOutcomes& v) {
  if (v) json::write(w, *v);
  else w.write_null();
}

}  // namespace zorv::json
