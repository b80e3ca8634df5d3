#pragma once
// The chat thread store's records: ChatThread (a row of a context's thread index, the sync
// payload "chat_thread" and the thread commands' result), ChatMessageWire (one message as it
// travels through sync) and ChatPost (the request to post one message), with their JSON forms.
// Plain values; every function is a pure conversion, safe from any thread.
//
// Forms: the file form of the thread index (pretty, declaration order, null for absent values),
// the response form of the thread commands (the same keys, compact) and the value form
// (nlohmann::json, keys in ascending byte order) of sync payloads and record hashes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/tool_outcome.hpp"
#include "json/json.hpp"

namespace zorv::chat {

struct ChatThread {
  std::string id;
  std::string project_id;  // the chat context id ("home", a project id, "client:<id>" ...)
  std::string scope;       // "project", "client" or "talent"
  std::string title;
  bool archived = false;
  std::string created_at;
  std::optional<std::string> agent_id;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_preview;
  std::uint64_t message_count = 0;
  bool operator==(const ChatThread&) const = default;
};

struct ChatMessageWire {
  std::string id;
  std::string project_id;
  std::string scope;
  std::string thread_id;
  std::string role;
  std::string author_id;
  std::string author_name;
  std::string content;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> model;
  TolerantToolOutcomes tool_outcomes;  // an unusable summary reads as absent
  std::optional<bool> failed;
  std::string created_at;
  std::uint64_t revision = 0;
  std::string revision_id;
  bool operator==(const ChatMessageWire&) const = default;
};

// Read only: never written as JSON.
struct ChatPost {
  std::string project_id;
  std::string thread_id;
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::vector<std::string> image_paths;
  std::optional<std::string> model;
  TolerantToolOutcomes tool_outcomes;  // any value; kept only when it is a valid summary
  std::optional<bool> failed;
  std::optional<std::string> id;
  // Set by read_post (a command argument), never read from or written as JSON: posting then
  // takes only image paths inside the context's chat image folder or picked by the user in an
  // open-file dialog.
  bool from_front_end = false;
  bool operator==(const ChatPost&) const = default;
};

// The thread index: one JSON array of rows; only white space may follow it.
[[nodiscard]] std::expected<std::vector<ChatThread>, json::JsonError> read_thread_list(
    std::string_view bytes);
std::string thread_list_file_form(const std::vector<ChatThread>& rows);
std::string thread_response_form(const ChatThread& thread);
std::string thread_list_response_form(const std::vector<ChatThread>& rows);

nlohmann::json thread_value(const ChatThread& thread);
[[nodiscard]] std::expected<ChatThread, json::JsonError> thread_from_value(
    const nlohmann::json& value);
nlohmann::json message_value(const ChatMessageWire& message);
[[nodiscard]] std::expected<ChatMessageWire, json::JsonError> message_from_value(
    const nlohmann::json& value);

// The argument "post" of a command, already looked up; its error text is the reader's
// description that the command's argument error carries. The post carries from_front_end.
[[nodiscard]] std::expected<ChatPost, json::JsonError> read_post(const nlohmann::json& value);

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::ChatThread> {
  using T = zorv::chat::ChatThread;
  static constexpr std::string_view name = "ChatThread";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("project_id", &T::project_id, Default()),
      field("scope", &T::scope, Default()), field("title", &T::title, Default()),
      field("archived", &T::archived, Default()), field("created_at", &T::created_at, Default()),
      field("agent_id", &T::agent_id), field("last_message_at", &T::last_message_at),
      field("last_preview", &T::last_preview),
      field("message_count", &T::message_count, Default()));
};

template <> struct zorv::json::Describe<zorv::chat::ChatMessageWire> {
  using T = zorv::chat::ChatMessageWire;
  static constexpr std::string_view name = "ChatMessageWire";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("project_id", &T::project_id, Default()),
      field("scope", &T::scope, Default()), field("thread_id", &T::thread_id, Default()),
      field("role", &T::role, Default()), field("author_id", &T::author_id, Default()),
      field("author_name", &T::author_name, Default()), field("content", &T::content, Default()),
      field("images", &T::images, Default(), OmitWhenAbsent()),
      field("model", &T::model, Default(), OmitWhenAbsent()),
      field("tool_outcomes", &T::tool_outcomes, Default(),
            OmitWhen([](const zorv::chat::TolerantToolOutcomes& v) { return !v.has_value(); })),
      field("failed", &T::failed, Default(), OmitWhenAbsent()),
      field("created_at", &T::created_at, Default()),
      field("revision", &T::revision, Default(), OmitWhen([](std::uint64_t v) { return v == 0; })),
      field("revision_id", &T::revision_id, Default(),
            OmitWhen([](const std::string& v) { return v.empty(); })));
};

template <> struct zorv::json::Describe<zorv::chat::ChatPost> {
  using T = zorv::chat::ChatPost;
  static constexpr std::string_view name = "ChatPost";
  static constexpr auto fields = ::zorv::json::field_table(
      field("project_id", &T::project_id), field("thread_id", &T::thread_id),
      field("role", &T::role), field("content", &T::content, Default()),
      field("images", &T::images, Default()), field("image_paths", &T::image_paths, Default()),
      field("model", &T::model), field("tool_outcomes", &T::tool_outcomes, Default()),
      field("failed", &T::failed), field("id", &T::id));
};
