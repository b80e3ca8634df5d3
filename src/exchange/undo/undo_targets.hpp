#pragma once
// The checks the front end runs while it applies a chat undo: whether the thing an undo action
// would act on is gone, and the all-or-nothing restore of board item statuses. Neither touches
// the undo registry or its lock.
//
// Action names compare exactly. A payload that is not an object, or whose keys are missing or
// of another type, is never an error: target_gone then mostly answers gone and the restore
// answers false. Store errors (user tags, shot lists, looks, the board, planned posts) pass
// through unchanged. Threads: any.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv::undo::chat_undo {

// True when the target of `action` no longer exists; an action this module does not know is
// never gone and reads nothing.
bool target_gone(const std::string& project_id, const std::string& action,
                 const nlohmann::json& payload);

// Puts each board item named in payload.prev back to its status there, provided every named item
// still on the board has either that status already or the one payload.expected gives it. Only
// no status or a status the board knows ("approved", "denied", "review", "maybe", "pick") is
// ever written. Answers whether at least one named item was on the board and every named item
// now has its earlier status; saves only when a status changed, through the board store, whose
// 409 for a board written since the load is thrown unchanged.
bool restore_board_status_cas(const std::string& project_id, const nlohmann::json& payload);

}  // namespace zorv::undo::chat_undo
