#pragma once
// zorv::hooks records: the user's hooks (event, action, scope, filter), the hooks file, a row of
// the firing log, the per-event counters and the state the settings screen lists, with their
// JSON forms.
//
// Reading: unknown keys are dropped at every level; a repeated known key, a missing required key
// (in declared order) or a value of the wrong JSON kind fails the whole document. An event name or
// action type this program does not know reads as the catch-all `Unknown` and never fails. Only
// the object forms are read: a record given as an array of its fields, or an event given as a
// one-key object, is refused as a value of the wrong kind.
// Writing: keys in declared order; `scope`, `filter` and `warning` as null when absent; `detail`
// left out when absent; the catch-alls as "Unknown" and {"type":"unknown"}.
//
// Files below the data root: "hooks.json" (a HooksFile, pretty), "hooks/hooks.log.jsonl" (one
// compact FiringRecord a line) and "hooks/counts.json" (Counts, pretty). Plain values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks/fire.hpp"
#include "json/json.hpp"

namespace zorv::hooks {

struct HookAction {
  enum class Kind : std::uint8_t { Log, Count, EmitUi, InjectGuidance, Webhook, Unknown };
  Kind kind = Kind::Log;
  std::string text;  // InjectGuidance
  std::string url;   // Webhook
  bool operator==(const HookAction&) const = default;
};

// "log", "count", "emit_ui", "inject_guidance", "webhook", "unknown".
std::string_view action_type_name(const HookAction& action);
// "turn.started" ... "turn.security_screen", and "Unknown" for the catch-all.
std::string_view event_file_name(HookEvent event);

// The eight event names and the five action types this program runs, in declared order; the
// catch-alls are not among them.
std::span<const std::string_view> known_event_names();
std::span<const std::string_view> known_action_types();

// For a list about to be saved (a JSON array that already reads as a list of Hook): the refusal
// text for the first hook whose event or action type is neither a known name nor the catch-all
// the list gives back ("Unknown" or its log name "unknown" for an event, "unknown" for an
// action), naming the known ones; nothing when every name is known. Reading stays lenient; only
// a save is this strict, so a name the user misspelt is not stored as a hook that never runs.
std::optional<std::string> unknown_name_in(const nlohmann::json& hooks);

struct HookFilter {
  std::string key;         // a path of object keys separated by "."
  nlohmann::json equals;   // any JSON value, null included
  bool operator==(const HookFilter&) const = default;
};

struct Hook {
  HookEvent event = HookEvent::Unknown;
  HookAction action;
  bool enabled = true;
  std::optional<std::string> scope;  // stored untrimmed
  std::optional<HookFilter> filter;
  bool operator==(const Hook&) const = default;
};

struct HooksFile {
  std::vector<Hook> hooks;
};

struct FiringRecord {
  std::string ts;      // RFC 3339, "+00:00"
  std::string event;   // the event's log name
  std::string action;  // the action's type name
  std::string status;  // "ok", "error" or "skipped"
  std::optional<nlohmann::json> detail;
  bool operator==(const FiringRecord&) const = default;
};

// Event log name -> count of the count actions fired on it.
using Counts = std::map<std::string, std::uint64_t>;

struct HooksState {
  std::vector<Hook> hooks;
  std::optional<std::string> warning;
  Counts counts;
};

}  // namespace zorv::hooks

namespace zorv::json {

template <> struct Describe<hooks::HookEvent> {
  static void read_json(Reader& r, hooks::HookEvent& out);
  static void write_json(Writer& w, const hooks::HookEvent& v);
};
template <> struct Describe<hooks::HookAction> {
  static void read_json(Reader& r, hooks::HookAction& out);
  static void write_json(Writer& w, const hooks::HookAction& v);
};
template <> struct Describe<hooks::HookFilter> {
  static constexpr std::string_view name = "HookFilter";
  static constexpr auto fields = field_table(field("key", &hooks::HookFilter::key),
                                             field("equals", &hooks::HookFilter::equals));
  static void read_json(Reader& r, hooks::HookFilter& out);
};
template <> struct Describe<hooks::Hook> {
  static constexpr std::string_view name = "Hook";
  static constexpr auto fields = field_table(field("event", &hooks::Hook::event),
                                             field("action", &hooks::Hook::action),
                                             field("enabled", &hooks::Hook::enabled, Default(true)),
                                             field("scope", &hooks::Hook::scope),
                                             field("filter", &hooks::Hook::filter));
  static void read_json(Reader& r, hooks::Hook& out);
};
template <> struct Describe<hooks::HooksFile> {
  static constexpr std::string_view name = "HooksFile";
  static constexpr auto fields = field_table(field("hooks", &hooks::HooksFile::hooks, Default()));
  static void read_json(Reader& r, hooks::HooksFile& out);
};
template <> struct Describe<hooks::FiringRecord> {
  static constexpr std::string_view name = "FiringRecord";
  static constexpr auto fields = field_table(
      field("ts", &hooks::FiringRecord::ts), field("event", &hooks::FiringRecord::event),
      field("action", &hooks::FiringRecord::action), field("status", &hooks::FiringRecord::status),
      field("detail", &hooks::FiringRecord::detail, OmitWhenAbsent()));
  static void read_json(Reader& r, hooks::FiringRecord& out);
};
template <> struct Describe<hooks::HooksState> {
  static constexpr std::string_view name = "HooksState";
  static constexpr auto fields = field_table(field("hooks", &hooks::HooksState::hooks),
                                             field("warning", &hooks::HooksState::warning),
                                             field("counts", &hooks::HooksState::counts));
};

}  // namespace zorv::json
