#pragma once
// The shot-list tools of the design server: get_shotlist, add_shots, update_shot and move_shot,
// and what set_call_sheet shares with them (the list id argument, the revision-checked save).
// Every change is one read-modify-write of the project's shotlists.json: the arguments checked
// first, the document loaded with its revision, the lists changed in memory, the changed list's
// `updated_at` set to now and one shotlist::save_inner at the loaded revision, which refuses with
// Client 409 when anyone wrote in between (nothing is written then; the tools do not retry).
// Handlers run on the dispatcher's blocking pool; any thread; no state and no lock of their own.
// Failures throw AppError.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shotlist/store.hpp"

namespace zorv::looks {

// `list_id`, else `listId`: the first that is a string not blank after trimming, trimmed.
std::optional<std::string> shot_list_id_arg(const nlohmann::json& args);

// shotlist::save_inner of the document's lists at the revision it was loaded with (the hook of
// set_before_shot_save_hook_for_testing runs first). Throws the store's error unchanged.
void save_shot_document(std::string_view project_id, const shotlist::ShotlistsDocument& doc);

// Runs `hook` inside every shot-list tool's save, after the change is made in memory and before
// the store compares revisions: tests write there to show the 409. None: nothing runs.
void set_before_shot_save_hook_for_testing(std::function<void()> hook);

// get_shotlist: {count, fileId, shotlists} with every list complete (keys sorted).
nlohmann::json h_get_shotlist(const nlohmann::json& args);

// add_shots: the object elements of `shots` (Client 400 when there is none) appended to the list
// of `list_id` (the first list without one; a new list when none matches) in the section titled
// `section`. Answers {added, count, createdList, fileId, listId, listTitle}.
nlohmann::json h_add_shots(const nlohmann::json& args);

// update_shot: the shot of `shot`, `shot_id` or `title` changed by `patch` (the arguments
// themselves when `patch` is not an object). Answers {fileId, listId, shotId, title, updated}.
nlohmann::json h_update_shot(const nlohmann::json& args);

// move_shot: the shot moved to `index` (alias `to_index`) of `section` (its own without one),
// the target section renumbered from 0. Answers {fileId, listId, order, sectionId, shotId}.
nlohmann::json h_move_shot(const nlohmann::json& args);

}  // namespace zorv::looks
