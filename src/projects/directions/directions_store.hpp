#pragma once
// zorv::directions_store: a project's saved looks, one DirectionArtifact per "<id>.json" file in
// the project's "directions" folder: listing and reading, creating a look from a checked
// direction, renaming it, replacing its base prompt or overrides, recording its renders, and
// deleting it (also only while it is unchanged).
//
// Reads never create anything: a listing of a trashed or unknown project must leave nothing
// behind in live storage (a project folder that appeared that way would block its restore).
// Writes create the "directions" folder only inside a project folder that exists, else Client 404
// "Project {} not found". Every file is replaced whole through a temporary and a rename, so a
// reader or a crash never meets a torn look. A look whose stored text would pass
// kMaxArtifactBytes (which the listing passes over) is refused with Client 413.
//
// Failure: AppError, thrown (the project id's refusal from workspace::project_dir_path, Io for
// files and folders, Json for a file that is not a look, the direction check's error).
// Threads: any. Every change holds write_lock() from its read to the end of its write or
// removal, across all projects; reads take no lock and may run beside a writer.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "directions/direction_artifact.hpp"

namespace zorv::directions_store {

// The most a look file may hold; the listing passes over a larger file.
inline constexpr std::size_t kMaxArtifactBytes = 1024 * 1024;
// The folder of a project's looks, inside its project folder.
inline constexpr std::string_view kDirectionsDir = "directions";
// The mode every new look is given.
inline constexpr std::string_view kFullMode = "full_9_step";
// The name of a new look whose name is blank, before it is made unique.
inline constexpr std::string_view kUntitledLook = "Untitled look";

// "<project folder>/directions". Creates nothing.
std::filesystem::path directions_dir(std::string_view project_id);
// The look's file: the id filtered to "-", ASCII digits and letters, then ".json" (an id with
// none of them gives ".json", which no listing shows). Creates nothing.
std::filesystem::path artifact_path(std::string_view project_id, std::string_view look_id);

// The project's looks, newest first: entries whose extension is exactly "json", read as regular
// files without following links (anything else, an unreadable or unparsable file and one over
// kMaxArtifactBytes are passed over), stably sorted by `created_at` compared as text, greatest
// first. A missing folder lists empty.
std::vector<DirectionArtifact> list_directions(std::string_view project_id);

// One look. A missing file is the Io not-found error; a folder, link, FIFO or file over
// kMaxArtifactBytes is an Io error naming it; a file that is not a look is the Json error.
DirectionArtifact get_direction(std::string_view project_id, std::string_view look_id);

// A new look: the direction checked (its error unchanged, nothing touched), an 8-digit id free in
// the folder, the name trimmed ("Untitled look" when nothing is left) and made unique without
// regard to ASCII case ("{name} 2", "{name} 3" ...), the prompt compiled in kFullMode. The
// direction and template reference are stored exactly as given.
DirectionArtifact save_direction_full(std::string_view project_id, std::string_view name,
                                      std::string_view base_prompt,
                                      const nlohmann::json& direction,
                                      std::optional<nlohmann::json> template_ref);
// The name trimmed, possibly empty, never made unique.
DirectionArtifact rename_direction(std::string_view project_id, std::string_view look_id,
                                   std::string_view name);
// The base prompt as given, the prompt compiled again with the look's own mode.
DirectionArtifact set_base_prompt(std::string_view project_id, std::string_view look_id,
                                  std::string_view base_prompt);
// Kept only when a non-empty JSON object; anything else clears the overrides.
DirectionArtifact set_overrides(std::string_view project_id, std::string_view look_id,
                                std::optional<nlohmann::json> overrides);
// Appends the file name and its render record once each; the file is written in every case.
void add_render_with_meta(std::string_view project_id, std::string_view look_id,
                          std::string_view filename, std::string_view engine,
                          std::vector<std::string> references);
// Nothing at the path is success.
void delete_direction(std::string_view project_id, std::string_view look_id);
// Deletes the look only while the fingerprint of its stored record (json::hash_args of its value
// form as read back) equals `expected_fingerprint`: true when deleted, false when absent or
// changed.
bool delete_direction_if_fingerprint(std::string_view project_id, std::string_view look_id,
                                     std::string_view expected_fingerprint);

// The one lock of every change, for all projects. Never held by reads.
std::mutex& write_lock();

}  // namespace zorv::directions_store
