#pragma once
// The call-sheet header tool of the design server, set_call_sheet: the shoot date, unit base,
// crew call time and key contacts of one shot list, edited field by field (a field not passed
// is kept, null or blank text clears it, other text sets it trimmed) and saved in one
// revision-checked save of the project's shot lists (looks/shot_tools.hpp).
// Any thread; no state and no lock of its own. Failures throw AppError.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// One header field's edit.
struct CallSheetEdit {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  std::string text;  // the trimmed text of a set
  bool operator==(const CallSheetEdit&) const = default;
};

// The value of `key` in `args`, or of `alias` only when `key` is absent: absent keeps, null or
// a blank string clears, another string sets its trimmed text. Any other type throws Client 400
// "{key} must be a string, or null to clear it." (the key named even when the alias held it).
CallSheetEdit call_sheet_field(const nlohmann::json& args, std::string_view key,
                               std::optional<std::string_view> alias = std::nullopt);

// set_call_sheet: every argument checked before the document is read (date, call_time or
// callTime, location, contacts, then that at least one was passed), then the list of `list_id`
// (the first list without one) gets its header edited. Answers {callSheet, fileId, listId,
// listTitle}.
nlohmann::json h_set_call_sheet(const nlohmann::json& args);

}  // namespace zorv::looks
