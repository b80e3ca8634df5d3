#pragma once
// Listing the chat scopes of a data root for the start-up repairs and the split-thread review:
// the scope folders, whether a folder carries chat state, a scope's thread files, tolerant
// reading of a JSON array file, and the message times of the thread files.
// Read-only and stateless; thread-safe.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"

namespace zorv::migrate::migrations {

namespace fs = std::filesystem;

// Every sub-folder of "projects" and "clients"; every sub-folder of "home" that carries chat
// state; "home" itself; every other top-level folder (not "projects" or "clients", no leading
// ".") that carries chat state. Sorted by path component by component, duplicates removed;
// folders that cannot be listed contribute nothing.
std::vector<fs::path> scope_dirs(const fs::path& data_root);

// A "chats" folder, a "chat-history.json" file, a ".partial" folder or a ".workspace.json" file.
bool carries_chat_state(const fs::path& dir);

// The regular files of a "chats" folder whose names end with ".json" and do not begin with ".",
// as (thread id, path) sorted by id; the id is the name without every trailing ".json".
std::vector<std::pair<std::string, fs::path>> thread_files(const fs::path& chats_dir);

// The file as a JSON array; empty when it is missing, unreadable, not UTF-8, not JSON or not an
// array.
std::vector<nlohmann::json> read_json_array(const fs::path& file);

// A message's time: its "timestamp", else "at", else "created_at", the first non-blank text that
// reads as RFC 3339 (any offset).
std::optional<SystemTime> message_timestamp(const nlohmann::json& message);

// "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC, milliseconds cut off, not rounded.
std::string format_ts(SystemTime t);

}  // namespace zorv::migrate::migrations
