#pragma once
// zorv::types::ActionUndoSpec: how an agent action can be undone, the inverse action's name, its
// arguments and the text of what the undo does. Action-journal outcomes and the steps of task
// plans both carry it under "undoSpec". Keys `action`, `payload`, `undone`, all required, in
// that order; `payload` is any JSON value, null included. Plain value.

#include <string>
#include <tuple>

#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::types {

struct ActionUndoSpec {
  std::string action;
  FreeJson payload;
  std::string undone;
  bool operator==(const ActionUndoSpec&) const = default;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::ActionUndoSpec> {
  using U = zorv::types::ActionUndoSpec;
  static constexpr std::string_view name = "ActionUndoSpec";
  static constexpr auto fields = ::zorv::json::field_table(
      field("action", &U::action), field("payload", &U::payload), field("undone", &U::undone));
};
