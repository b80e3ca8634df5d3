/*
 * Converts chat threads, messages and posts between their structs and JSON, leaving the key rules
 * to the Describe tables. Only read_post adds something of its own.
 */
#include "chat/thread_records.hpp"

#include <nlohmann/json.hpp>

namespace zorv::chat {

std::expected<std::vector<ChatThread>, json::JsonError> read_thread_list(std::string_view bytes) {
  return json::from_text<std::vector<ChatThread>>(bytes);
}

std::string thread_list_file_form(const std::vector<ChatThread>& rows) {
  return json::to_pretty(rows);
}

std::string thread_response_form(const ChatThread& thread) { return json::to_compact(thread); }

std::string thread_list_response_form(const std::vector<ChatThread>& rows) {
  return json::to_compact(rows);
}

nlohmann::json thread_value(const ChatThread& thread) { return json::to_value(thread); }

std::expected<ChatThread, json::JsonError> thread_from_value(const nlohmann::json& value) {
  return json::from_value<ChatThread>(value);
}

nlohmann::json message_value(const ChatMessageWire& message) { return json::to_value(message); }

std::expected<ChatMessageWire, json::JsonError> message_from_value(const nlohmann::json& value) {
  return json::from_value<ChatMessageWire>(value);
}

std::expected<ChatPost, json::JsonError> read_post(const nlohmann::json& value) {
  auto post = json::from_value<ChatPost>(value);
  // Set after parsing, and only on success, since a failed read holds just the error. Without it
  // the post would keep the default false and escape the image path limits that apply to command
  // arguments.
  if (post) post->from_front_end = true;
  return post;
}

}  // namespace zorv::chat
