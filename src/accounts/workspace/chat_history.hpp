#pragma once
// The reader of a scope's "chat-history.json": the older per-scope form of a chat, one JSON
// array of messages. Nothing in this area writes it; the chat thread store migrates it into its
// thread "general" (reading it raw, through load_chat_history_values_at).
//
// The message record belongs to the chat records and is read with its own reader, so the
// reader is a template over it: load_chat_history<chat::Message>(scope). No lock; safe from any
// thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::workspace {

namespace detail {
// Loads the scope's history file with fsutil::load_or_recover, handing its bytes to `accept`
// (which answers the parse error or nothing); answers whether a document was accepted.
[[nodiscard]] std::expected<bool, AppError> load_chat_history_with(
    std::string_view scope_id,
    const std::function<std::optional<AppError>(std::string_view)>& accept);
}  // namespace detail

// <folder>/"chat-history.json".
std::filesystem::path chat_history_file_in(const std::filesystem::path& folder);
// The history file of a scope folder as raw JSON values, every key kept, read present-or-error:
// nothing when the file is missing; the file or its newest backup that is a JSON array; else
// the Io error "<path> is present but could not be read".
[[nodiscard]] std::expected<std::optional<std::vector<nlohmann::json>>, AppError>
load_chat_history_values_at(const std::filesystem::path& folder);

// The messages of the scope, in stored order. A missing file, or one that neither parses nor
// has a backup that parses, gives an empty list. Errors: those of the scope folder (an invalid
// name, the 404/410 of a client or talent scope) and an unreadable file without a usable backup.
template <class Message>
[[nodiscard]] std::expected<std::vector<Message>, AppError> load_chat_history(
    std::string_view scope_id) {
  std::vector<Message> out;
  auto accepted = detail::load_chat_history_with(
      scope_id, [&](std::string_view bytes) -> std::optional<AppError> {
        auto parsed = json::from_text<std::vector<Message>>(bytes);
        if (!parsed) return parsed.error().to_app_error();
        out = std::move(*parsed);
        return std::nullopt;
      });
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return out;
}

}  // namespace zorv::workspace
