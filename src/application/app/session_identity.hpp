#pragma once
// The session identity line of a chat turn: one bracketed line that tells the model which scope
// the chat is in (a project with its client and linked talent, the home chat, or the home chat
// focused on a project or a client), with capped names, ids cut to 8 characters, today's local
// date and the rule about ambiguous names. Stored names enter with their control characters
// replaced by spaces, so the block stays one line.
//
// Reads the project and the registry afresh at each call; never fails. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::app {

inline constexpr std::size_t kSessionProjectNameChars = 40;
inline constexpr std::size_t kSessionClientNameChars = 32;
inline constexpr std::size_t kSessionTalentNameChars = 20;
inline constexpr std::size_t kShownIdChars = 8;

// A display name and an id.
struct NamedRef {
  std::string name;
  std::string id;
};

// The home chat's focus: kind ("project", "client", ...) and id.
using ChatFocus = std::pair<std::string, std::string>;

// The name unchanged when it has at most `max` characters (Unicode scalar values); else its
// first max - 1 characters and "…".
std::string cap_name(std::string_view name, std::size_t max);

// The local date of zorv::clock() now, "%Y-%m-%d", in the time zone that TZ names (the system
// zone when unset).
std::string local_today();

// Formats the block; `kind` is "project", "home-project", "home-client" or anything else for the
// plain home chat.
std::string session_identity_block(std::string_view kind, const std::optional<NamedRef>& project,
                                   const std::optional<NamedRef>& client,
                                   const std::vector<std::string>& talents, std::string_view today);

// The block of a turn in `workspace_id`, or nothing (a project chat whose project cannot be
// read).
std::optional<std::string> resolve_session_identity(std::string_view workspace_id, bool is_home,
                                                    const std::optional<ChatFocus>& focus);

}  // namespace zorv::app
