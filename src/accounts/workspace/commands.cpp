/*
 * Turns workspace calls that return std::expected into commands that answer JSON or throw. Each
 * command unwraps its result through value_or_throw or ok_or_throw. Records then go through
 * record_json, commands without a result answer JSON null, and the other values convert to JSON
 * directly.
 */
#include "workspace/commands.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "workspace/image_read.hpp"
#include "workspace/paths.hpp"
#include "workspace/thumbnails.hpp"
#include "workspace/workspaces.hpp"

namespace zorv::workspace {

namespace {

// Takes the result by value so that its content can be moved out; what is thrown is the AppError
// itself, not a wrapper.
template <class T>
T value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

void ok_or_throw(std::expected<void, AppError> r) {
  if (!r) throw std::move(r.error());
}

// Goes through text: the json layer writes the record, and parsing into ordered_json keeps the
// keys in the order written.
template <class T>
nlohmann::ordered_json record_json(const T& record) {
  return nlohmann::ordered_json::parse(json::to_compact(record));
}

}  // namespace

nlohmann::ordered_json list_workspaces_cmd() {
  return record_json(value_or_throw(list_workspaces()));
}

nlohmann::ordered_json create_workspace_cmd(std::string_view name, std::string_view description) {
  return record_json(value_or_throw(create_workspace(name, description)));
}

nlohmann::ordered_json delete_workspace_cmd(std::string_view id) {
  ok_or_throw(delete_workspace(id));
  return nullptr;
}

nlohmann::ordered_json update_brief_cmd(std::string_view workspace_id, std::string_view content) {
  ok_or_throw(update_brief(workspace_id, content));
  return nullptr;
}

nlohmann::ordered_json get_chat_images_dir_cmd(std::string_view context_id) {
  return value_or_throw(chat_images_dir_str(context_id));
}

// The narrowing cast relies on the caller's range check: 4294967297 would otherwise become 1.
nlohmann::ordered_json get_thumbnail_cmd(std::string_view path, std::optional<std::uint64_t> size) {
  // The dispatcher has checked that a given size fits in 32 bits.
  const auto side = static_cast<std::uint32_t>(size.value_or(kDefaultThumbnailSide));
  const auto roots = allowed_image_roots();
  return value_or_throw(thumbnail_path_admitted(path, side, roots));
}

nlohmann::ordered_json read_image_base64_cmd(std::string_view path) {
  return value_or_throw(read_image_base64(path));
}

}  // namespace zorv::workspace
