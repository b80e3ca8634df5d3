#pragma once
// The context texts a chat turn places ahead of the user's message, and the folder of a chat
// context's files:
// - project_section_digest: the live digest of one project's sections (board, shot lists, looks,
//   assets, planned posts, the brain of its client) inside the project-state frame;
// - assemble_context_prefix: for the home chat the preface and the home blocks, then the session
//   identity line, the client's brain block and up to five linked talent's brain blocks;
// - chat_review_context_dir: the folder that holds a context's chat files.
//
// The two text builders only read and never fail: a store that cannot be read gives its
// section's "none" text, or its block is left out. Every stored value enters with its control
// characters replaced by spaces (one line per value). Caps count Unicode scalar values. No lock
// of their own; any thread (the chat turn runs the prefix on the blocking pool).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_identity.hpp"
#include "core/error.hpp"

namespace zorv::app {

inline constexpr std::size_t kDigestPhotos = 8;
inline constexpr std::size_t kDigestShotlists = 3;
inline constexpr std::size_t kDigestLooks = 6;
inline constexpr std::size_t kDigestAssets = 12;
inline constexpr std::size_t kDigestPosts = 5;
inline constexpr std::size_t kDigestFacts = 8;
inline constexpr std::size_t kDigestFactChars = 60;
inline constexpr std::size_t kDigestMemories = 3;
inline constexpr std::size_t kDigestMemoryChars = 70;
inline constexpr std::size_t kPrefixTalents = 5;
inline constexpr std::size_t kTalentBrainBudget = 2500;

// The fixed preface of the home chat (1,019 bytes).
extern const std::string_view kHomeChatPreface;

std::string project_section_digest(std::string_view project_id);

// The blocks joined by an empty line, or nothing when no block was produced. `focus` is the home
// chat's focus; `message` is the brain blocks' retrieval query.
std::optional<std::string> assemble_context_prefix(
    bool is_home, const std::optional<std::string>& org_id, const std::optional<ChatFocus>& focus,
    const std::optional<std::string>& session_identity, const std::optional<std::string>& client_id,
    const std::vector<std::string>& talent_ids, const std::string& message,
    const std::optional<std::string>& project_id);

// "home" and "client:"/"talent:" ids: their chat scope folder under the workspaces root; any
// other id is a project id that must be a safe path segment: the project's folder. The errors
// of those operations are returned unchanged.
[[nodiscard]] std::expected<std::filesystem::path, AppError> chat_review_context_dir(
    std::string_view context_id);

}  // namespace zorv::app
