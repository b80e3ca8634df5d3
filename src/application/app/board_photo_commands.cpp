/*
 * Puts photos and existing assets on a project's board and answers with the resulting item. Both
 * photo commands end alike: the bytes go to add_board_photo, the stored file is handed to tagging
 * with the generation taken at the start, and the item is answered. The asset command places a
 * file by name and starts no tagging.
 */
#include "app/board_photo_commands.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/image_tagging.hpp"
#include "app/record_answer.hpp"
#include "board/board_assets.hpp"
#include "core/error.hpp"
#include "workspace/local_source.hpp"
#include "store/account_boundary.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {

namespace {

namespace fs = std::filesystem;

// Throws the refusal, so a handler either goes on with an open guard or ends here with nothing
// stored.
AccountWrite open_guard(std::string_view project_id, std::uint64_t generation) {
  auto guard = begin_active_project_command_at(project_id, generation);
  if (!guard) throw std::move(guard.error());
  return std::move(*guard);
}

void start_tagging(const std::string& project_id, const board::BoardItem& item,
                   std::uint64_t generation) {
  // Tagging works on a stored file, so an item with no file name, or an empty one, is passed over
  // without an error.
  if (item.src && !item.src->empty()) tag_and_learn(project_id, *item.src, generation);
}

// The file name of `path` as text, or Config "Not a file: {path}" when it has none.
std::string photo_file_name(const std::string& path) {
  // "/a/b.png" gives "b.png". "/a/" has an empty last part and "/a/.." has "..", and both are
  // refused.
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") {
    throw AppError::config("Not a file: " + path);
  }
  return workspace::path_text(name);
}

}  // namespace

void register_board_photo_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("add_board_photo_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    // Read once, so the guard and the tagging task work with the same generation.
    const std::uint64_t generation = account_boundary::generation();
    const AccountWrite guard = open_guard(project_id, generation);
    const std::vector<std::uint8_t> data = args.bytes(2);
    const board::BoardItem item = board::add_board_photo(
        project_id, args.text(1),
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    start_tagging(project_id, item, generation);
    return record_answer(item);
  });

  dispatcher.register_handler("add_board_photo_from_path_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& path = args.text(1);
    // Kept for both guards: asking again after the read would give the new generation, and a
    // switch in between would go unnoticed.
    const std::uint64_t generation = account_boundary::generation();
    { const AccountWrite check = open_guard(project_id, generation); }
    // Works on the path's text alone, so a path without a file name is refused before the file is
    // read.
    const std::string file_name = photo_file_name(path);
    // No guard while the file is read: an account switch may start meanwhile.
    const std::string bytes = workspace::read_local_source(fs::path(path));
    const AccountWrite guard = open_guard(project_id, generation);
    const board::BoardItem item = board::add_board_photo(project_id, file_name, bytes);
    start_tagging(project_id, item, generation);
    return record_answer(item);
  });

  dispatcher.register_handler("add_asset_to_board_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite guard = open_guard(project_id, account_boundary::generation());
    return record_answer(board::add_existing_asset(project_id, args.text(1)));
  });
}

}  // namespace zorv::app
