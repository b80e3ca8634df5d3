/*
 * Resolves the scope id to its chat history path, returning a path error before any load, and
 * passes `accept` on to load_or_recover.
 */
#include "workspace/chat_history.hpp"

#include "core/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace::detail {

std::expected<bool, AppError> load_chat_history_with(
    std::string_view scope_id, const std::function<std::optional<AppError>(std::string_view)>& accept) {
  auto path = chat_history_path(scope_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return fsutil::detail::load_or_recover(*path, accept);
}

}  // namespace zorv::workspace::detail
