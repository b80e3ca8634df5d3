/*
 * Binds the direction commands to the directions store, reading arguments by position. Listing,
 * saving, renaming and setting overrides go straight to the store, whereas both deletions first
 * open a project-origin write and hold it across the store call.
 */
#include "app/direction_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "directions/directions_store.hpp"

namespace zorv::app {

namespace {

// A guard over the project of parameter 0 for the generation at `generation_at` and the optional
// expected organisation right after it.
AccountWrite delete_guard(const Args& args, std::size_t generation_at) {
  // With generation_at 2 the organisation is parameter 3; with 3 it is parameter 4. The local
  // string must outlive the guard call, which is given a view of it.
  const std::optional<std::string> expected_org = args.opt_text(generation_at + 1);
  return opened(begin_project_origin_command_at(args.text(0), args.unsigned_int(generation_at),
                                                view(expected_org)));
}

// Folds a null pointer and an explicit JSON null into one "no value", and copies anything else out
// of the arguments.
std::optional<nlohmann::json> present(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

}  // namespace

void register_direction_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_directions_cmd", [](const Args& args) {
    return record_text_answer(directions_store::list_directions(args.text(0)));
  });
  dispatcher.register_handler("save_direction_from_template_cmd", [](const Args& args) {
    return record_text_answer(directions_store::save_direction_full(
        args.text(0), args.text(1), args.text(2), args.json(3), present(&args.json(4))));
  });
  dispatcher.register_handler("rename_direction_cmd", [](const Args& args) {
    return record_text_answer(
        directions_store::rename_direction(args.text(0), args.text(1), args.text(2)));
  });
  dispatcher.register_handler("set_direction_overrides_cmd", [](const Args& args) {
    // A null here reaches the store as no overrides value, not as a JSON null.
    return record_text_answer(
        directions_store::set_overrides(args.text(0), args.text(1), present(args.opt_json(2))));
  });
  // The declared Answer type is needed because a bare nullptr would otherwise set the lambda's
  // return type.
  dispatcher.register_handler("delete_direction_cmd", [](const Args& args) -> Answer {
    // Never read, but its lifetime matters: it holds the write until the handler returns.
    const AccountWrite write = delete_guard(args, 2);
    directions_store::delete_direction(args.text(0), args.text(1));
    return nullptr;
  });
  dispatcher.register_handler("delete_direction_if_fingerprint_cmd", [](const Args& args) -> Answer {
    // The fingerprint occupies parameter 2, which moves the generation to 3.
    const AccountWrite write = delete_guard(args, 3);
    return directions_store::delete_direction_if_fingerprint(args.text(0), args.text(1),
                                                             args.text(2));
  });
}

}  // namespace zorv::app
