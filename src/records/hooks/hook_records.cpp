/*
 * Turns hook events and actions into their JSON names and back, and checks a list of hooks before
 * it is saved. Two name tables drive both directions: a name without a row reads as Unknown, and a
 * value without a row is written as the catch-all name. unknown_name_in is the strict counterpart
 * and works on the raw JSON, because once a list is read as Hook values a misspelt name has become
 * Unknown and can no longer be quoted. The records with field tables go through read_fields; an
 * action is read by hand, since the member it needs depends on its type.
 */
#include "hooks/hook_records.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorv::hooks {

namespace {

// Unknown has no row on purpose of the lookups: a miss is what yields the catch-all. An event
// added to the enum without a row here would read as Unknown and be written as "Unknown".
constexpr std::array<std::pair<HookEvent, std::string_view>, 8> kEventNames = {{
    {HookEvent::TurnStarted, "turn.started"},
    {HookEvent::TurnCompleted, "turn.completed"},
    {HookEvent::TurnFailed, "turn.failed"},
    {HookEvent::ToolBefore, "tool.before"},
    {HookEvent::ToolAfter, "tool.after"},
    {HookEvent::SessionCompacted, "session.compacted"},
    {HookEvent::TurnRetried, "turn.retried"},
    {HookEvent::TurnSecurityScreen, "turn.security_screen"},
}};

constexpr std::array<std::pair<HookAction::Kind, std::string_view>, 5> kActionTypes = {{
    {HookAction::Kind::Log, "log"},
    {HookAction::Kind::Count, "count"},
    {HookAction::Kind::EmitUi, "emit_ui"},
    {HookAction::Kind::InjectGuidance, "inject_guidance"},
    {HookAction::Kind::Webhook, "webhook"},
}};

// Must hold the same names as kEventNames. A name present there but absent here would read as a
// working event and still be refused by unknown_name_in.
constexpr std::array<std::string_view, 8> kKnownEvents = {
    "turn.started", "turn.completed",    "turn.failed",  "tool.before",
    "tool.after",   "session.compacted", "turn.retried", "turn.security_screen"};
constexpr std::array<std::string_view, 5> kKnownActions = {"log", "count", "emit_ui",
                                                           "inject_guidance", "webhook"};

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool listed(std::span<const std::string_view> names, const std::string& name) {
  for (const std::string_view known : names)
    if (known == name) return true;
  return false;
}

}  // namespace

std::span<const std::string_view> known_event_names() { return kKnownEvents; }
std::span<const std::string_view> known_action_types() { return kKnownActions; }

// Stops at the first bad name in list order, testing the event before the action within one hook.
// Values of the wrong shape are passed over, as the list is expected to have been read as hooks
// already; only names are judged here.
std::optional<std::string> unknown_name_in(const nlohmann::json& hooks) {
  if (!hooks.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    const nlohmann::json& hook = hooks[i];
    if (!hook.is_object()) continue;
    const auto event = hook.find("event");
    if (event != hook.end() && event->is_string()) {
      const std::string& name = event->get_ref<const std::string&>();
      // Matching is exact, so "Turn.Started" is refused. Both spellings of the catch-all pass:
      // "Unknown" is what write_json gives back for such an event, "unknown" is its log name.
      if (!listed(kKnownEvents, name) && name != "Unknown" && name != "unknown")
        return fmt::format(
            "hooks[{}].event \"{}\" is not an event of this program; the events are {} (\"Unknown\" "
            "is kept but never fires)",
            i, name, joined(kKnownEvents));
    }
    const auto action = hook.find("action");
    if (action == hook.end() || !action->is_object()) continue;
    const auto type = action->find("type");
    if (type == action->end() || !type->is_string()) continue;
    const std::string& name = type->get_ref<const std::string&>();
    // An action's catch-all has one spelling, the one action_type_name writes, so "Unknown" with a
    // capital is refused here although it passes as an event.
    if (!listed(kKnownActions, name) && name != "unknown")
      return fmt::format(
          "hooks[{}].action type \"{}\" is not an action of this program; the action types are {} "
          "(\"unknown\" is kept but never runs)",
          i, name, joined(kKnownActions));
  }
  return std::nullopt;
}

std::string_view event_file_name(HookEvent event) {
  for (const auto& [e, name] : kEventNames)
    if (e == event) return name;
  return "Unknown";
}

std::string_view action_type_name(const HookAction& action) {
  for (const auto& [k, name] : kActionTypes)
    if (k == action.kind) return name;
  return "unknown";
}

}  // namespace zorv::hooks

namespace zorv::json {

using hooks::HookAction;

void Describe<hooks::HookEvent>::read_json(Reader& r, hooks::HookEvent& out) {
  const std::string_view name = r.read_str("a hook event name");
  // Set before the search, so that a name without a row ends as Unknown whatever `out` held; the
  // catch-all's own spellings take this path too.
  out = hooks::HookEvent::Unknown;
  for (const auto& [e, text] : hooks::kEventNames)
    if (text == name) out = e;
}

void Describe<hooks::HookEvent>::write_json(Writer& w, const hooks::HookEvent& v) {
  w.write_string(hooks::event_file_name(v));
}

// Internally tagged by "type", which may stand anywhere among the keys. The member's own key is
// held back until the type is known; every other key is dropped.
void Describe<HookAction>::read_json(Reader& r, HookAction& out) {
  r.read_map("internally tagged enum HookAction", [&](Map& m) {
    std::optional<std::string> type;
    // Kept as lists so that a repeated key is judged only once the type is known.
    // {"type":"log","text":1,"text":2} reads as a plain Log, while the same keys under
    // "inject_guidance" fail as a duplicate field.
    std::vector<Buffered> texts;
    std::vector<Buffered> urls;
    std::string_view key;
    while (m.next_key(key)) {
      if (key == "type") {
        // Unlike "text" and "url", a second "type" fails at once, whatever the action is.
        if (type) fail(msg::duplicate_field("type"));
        type.emplace(m.value().read_str("a string"));
      } else if (key == "text") {
        texts.push_back(m.value().buffer());
      } else if (key == "url") {
        urls.push_back(m.value().buffer());
      } else {
        m.skip_value();
      }
    }
    if (!type) fail(msg::missing_field("type"));
    // Replaces the whole value, so no text or url of an earlier action survives in a reused `out`.
    out = HookAction{.kind = HookAction::Kind::Unknown};
    for (const auto& [k, name] : hooks::kActionTypes)
      if (name == *type) out.kind = k;
    // Wants exactly one buffered value and only now reads it as a string, so a "url" of the wrong
    // kind matters to a webhook and to no other action.
    const auto take = [](std::vector<Buffered>& values, std::string_view name, std::string& into) {
      if (values.empty()) fail(msg::missing_field(name));
      if (values.size() > 1) fail(msg::duplicate_field(name));
      read_buffered(values.front(), into);
    };
    if (out.kind == HookAction::Kind::InjectGuidance) take(texts, "text", out.text);
    if (out.kind == HookAction::Kind::Webhook) take(urls, "url", out.url);
  });
}

// Writes a member only for the kind that read_json demands it of, so the output reads back as the
// same kind. An Unknown action comes out with its type alone; the name it was read from is not
// kept.
void Describe<HookAction>::write_json(Writer& w, const HookAction& v) {
  w.begin_object();
  w.key("type");
  w.write_string(hooks::action_type_name(v));
  if (v.kind == HookAction::Kind::InjectGuidance) {
    w.key("text");
    w.write_string(v.text);
  } else if (v.kind == HookAction::Kind::Webhook) {
    w.key("url");
    w.write_string(v.url);
  }
  w.end_object();
}

void Describe<hooks::HookFilter>::read_json(Reader& r, hooks::HookFilter& out) {
  r.read_map("struct HookFilter", [&](Map& m) { read_fields(m, out); });
}
void Describe<hooks::Hook>::read_json(Reader& r, hooks::Hook& out) {
  r.read_map("struct Hook", [&](Map& m) { read_fields(m, out); });
}
void Describe<hooks::HooksFile>::read_json(Reader& r, hooks::HooksFile& out) {
  r.read_map("struct HooksFile", [&](Map& m) { read_fields(m, out); });
}
void Describe<hooks::FiringRecord>::read_json(Reader& r, hooks::FiringRecord& out) {
  r.read_map("struct FiringRecord", [&](Map& m) { read_fields(m, out); });
}

}  // namespace zorv::json
