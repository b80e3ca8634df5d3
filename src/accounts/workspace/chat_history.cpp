/*
 * Finds and reads a scope's stored chat array in two ways. The raw reader keeps a missing file
 * apart from an unreadable one, while the typed path hands the bytes to the caller's parser and
 * reports only whether a document was accepted.
 */
#include "workspace/chat_history.hpp"

#include <nlohmann/json.hpp>

#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

std::filesystem::path chat_history_file_in(const std::filesystem::path& folder) {
  return folder / "chat-history.json";
}

std::expected<std::optional<std::vector<nlohmann::json>>, AppError> load_chat_history_values_at(
    const std::filesystem::path& folder) {
  return fsutil::load_present_or_err(
      chat_history_file_in(folder),
      [](std::string_view bytes) -> std::expected<std::vector<nlohmann::json>, AppError> {
        auto values = json::from_text<std::vector<nlohmann::json>>(bytes);
        if (!values) return std::unexpected(values.error().to_app_error());
        return std::move(*values);
      });
}

}  // namespace zorv::workspace

namespace zorv::workspace::detail {

std::expected<bool, AppError> load_chat_history_with(
    std::string_view scope_id,
    const std::function<std::optional<AppError>(std::string_view)>& accept) {
  // The path lookup can refuse the scope id; that error is returned before the loader runs, so
  // accept is not called.
  auto path = chat_history_path(scope_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return fsutil::detail::load_or_recover(*path, accept);
}

}  // namespace zorv::workspace::detail
