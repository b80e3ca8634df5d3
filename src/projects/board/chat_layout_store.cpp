/*
 * Loads and saves a project's chat layout through the recovery and backup helpers of fsutil,
 * turning their error values into thrown AppErrors.
 */
#include "board/chat_layout_store.hpp"

#include <string>
#include <utility>

#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::board {

chat::ChatLayout get_chat_layout(const std::filesystem::path& project_dir) {
  auto loaded = fsutil::load_or_recover(
      project_dir / std::string(chat::kChatLayoutFile),
      [](std::string_view bytes) -> std::expected<chat::ChatLayout, AppError> {
        // A parse failure is returned as an error, not thrown, so that load_or_recover can go on
        // to a backup.
        auto layout = json::from_text<chat::ChatLayout>(bytes);
        if (!layout) return std::unexpected(layout.error().to_app_error());
        return std::move(*layout);
      });
  if (!loaded) throw std::move(loaded.error());
  // An empty optional is not a failure: it means no layout is stored, and the default is answered.
  return loaded->value_or(chat::default_chat_layout());
}

void save_chat_layout(const std::filesystem::path& project_dir, const chat::ChatLayout& layout) {
  auto saved = fsutil::save_with_backup(project_dir / std::string(chat::kChatLayoutFile),
                                        json::to_pretty(layout));
  if (!saved) throw std::move(saved.error());
}

}  // namespace zorv::board
