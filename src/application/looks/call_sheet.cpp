/*
 * Edits one shot list's header in two passes. call_sheet_field turns each argument into a keep,
 * clear or set edit, and once all four edits have passed their checks the handler loads the
 * document, picks the list, applies the edits in memory and saves once. A refused argument or an
 * unknown list therefore throws before anything is saved.
 */
#include "looks/call_sheet.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "looks/shot_tools.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::looks {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace call_sheet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM" from 00:00 to 23:59, two digits each.
bool is_call_time(std::string_view s) {
  // The length test comes first, so the fixed indexes after it stay in range. "7:30" has four
  // characters and fails here.
  if (s.size() != 5 || s[2] != ':' || !is_digit(s[0]) || !is_digit(s[1]) || !is_digit(s[3]) || !is_digit(s[4]))
    return false;
  // "23:59" gives 2*10+3 = 23 and 5*10+9 = 59 and passes; "24:00" gives hour 24 and fails.
  const int hour = (s[0] - '0') * 10 + (s[1] - '0');
  const int minute = (s[3] - '0') * 10 + (s[4] - '0');
  return hour <= 23 && minute <= 59;
}

// A keep edit matches neither branch, so the stored value survives.
void apply(std::optional<std::string>& field, const CallSheetEdit& edit) {
  if (edit.kind == CallSheetEdit::Kind::clear) field.reset();
  else if (edit.kind == CallSheetEdit::Kind::set) field = edit.text;
}

}  // namespace
}  // namespace call_sheet

CallSheetEdit call_sheet_field(const nlohmann::json& args, std::string_view key,
                               std::optional<std::string_view> alias) {
  if (!args.is_object()) return {};
  // Presence decides, not content: a null under `key` still hides the alias, so call_time null
  // beside callTime "07:30" clears the field.
  auto it = args.find(key);
  if (it == args.end() && alias) it = args.find(*alias);
  if (it == args.end()) return {};
  if (it->is_null()) return {CallSheetEdit::Kind::clear, {}};
  if (!it->is_string())
    throw AppError::client(400, fmt::format("{} must be a string, or null to clear it.", key));
  // A view into `args`, copied only when the edit is a set.
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return {CallSheetEdit::Kind::clear, {}};
  return {CallSheetEdit::Kind::set, std::string(trimmed)};
}

nlohmann::json h_set_call_sheet(const nlohmann::json& args) {
  using Json = nlohmann::json;
  using Kind = CallSheetEdit::Kind;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> list_id = shot_list_id_arg(args);

  const CallSheetEdit date = call_sheet_field(args, "date");
  // Only a set is parsed; a clear carries no text and would fail the format check.
  if (date.kind == Kind::set && !timefmt::parse_calendar_date(date.text))
    throw AppError::client(400, fmt::format("date must be YYYY-MM-DD (got \"{}\").", date.text));
  const CallSheetEdit call_time = call_sheet_field(args, "call_time", "callTime");
  if (call_time.kind == Kind::set && !call_sheet::is_call_time(call_time.text))
    throw AppError::client(400, fmt::format("call_time must be HH:MM on the 24h clock (got \"{}\") - the "
                                            "schedule counts each shot's start up from it.",
                                            call_time.text));
  const CallSheetEdit location = call_sheet_field(args, "location");
  const CallSheetEdit contacts = call_sheet_field(args, "contacts");
  // Clearing counts as an edit, so a call that passes only a null is accepted.
  if (date.kind == Kind::keep && call_time.kind == Kind::keep && location.kind == Kind::keep &&
      contacts.kind == Kind::keep)
    throw AppError::client(400, "set_call_sheet needs at least one of date, location, call_time, contacts.");

  shotlist::ShotlistsDocument doc = shotlist::load_document(project_id);
  auto list = doc.lists.begin();
  if (list_id) {
    // An explicit id that matches nothing is refused rather than falling back to the first list.
    list = std::find_if(doc.lists.begin(), doc.lists.end(),
                        [&](const types::Shotlist& l) { return l.id == *list_id; });
    if (list == doc.lists.end())
      throw AppError::client(404, fmt::format("No shot list \"{}\" in this file.", *list_id));
  } else if (list == doc.lists.end()) {
    throw AppError::client(404, "This file has no shot list yet - add_shots creates one.");
  }
  // A header whose fields all end up cleared stays, all null.
  types::CallSheetMeta& meta = list->call_sheet_meta ? *list->call_sheet_meta : list->call_sheet_meta.emplace();
  // `meta` refers into `doc`, so these edits are what the save below writes.
  call_sheet::apply(meta.date, date);
  call_sheet::apply(meta.location, location);
  call_sheet::apply(meta.contacts, contacts);
  call_sheet::apply(meta.call_time, call_time);
  list->updated_at = timefmt::now_rfc3339();
  save_shot_document(project_id, doc);

  Json out = Json::object();
  out["callSheet"] = json::to_value(meta);
  out["fileId"] = project_id;
  out["listId"] = list->id;
  out["listTitle"] = list->title;
  return out;
}

}  // namespace zorv::looks
