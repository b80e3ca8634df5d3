#pragma once
// The local inspiration vault as the agent reads it (zorv-media inspo_list, inspo_search,
// inspo_get) and copies from it (inspo_send_to_board): entries listed newest first, ranked by a
// text match, one entry's full record, and vault images copied into a project's Assets and onto
// its board in one write. Not the hosted Explore catalog.
//
// Threads: blocking, on the caller's thread, under the dispatcher's account-boundary write. The
// vault is read afresh on every call and never written.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv::explore {
struct ExploreItem;
}

namespace zorv::first_party_mcp::inspo_tools {

// "colorHex", "caption", "hasLocalMedia", "id", "name", "projectId", "source", "sourceUrl",
// "tags"; null where the entry has nothing.
nlohmann::json entry_json(const explore::ExploreItem& entry);

// The project id that the first usable of "projectId", "project_id", "fileId", "filePath" and
// "project" names (resolve_file_ref, whose error is thrown), or nothing without one.
std::optional<std::string> project_filter(const nlohmann::json& args);

// The tools; each throws AppError.
nlohmann::json h_inspo_list(const nlohmann::json& args);
nlohmann::json h_inspo_search(const nlohmann::json& args);
nlohmann::json h_inspo_get(const nlohmann::json& args);
// Copies each requested entry whose image is on this machine into the project's Assets, then
// places every stored image in one board write. The image read is the vault's own file that the
// entry names, opened beneath the vault's folders without a link, never the entry's path as it
// stands. Every entry that cannot be copied is skipped with a reason: a path outside the vault's
// folders or through a link, anything but a regular file, files over 200 MB, bytes that are no
// image.
nlohmann::json h_inspo_send_to_board(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp::inspo_tools
