/*
 * Writes a picture's bytes to one file in the data root and then points the settings at it; the
 * registered handler only unpacks three arguments and passes them on. The name is checked first,
 * the file is written next and the settings are saved last, so they are changed only once the file
 * they name exists. Errors returned by the called functions are unwrapped and thrown, which ends
 * the command at the first failure.
 */
#include "app/avatar_commands.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/dispatcher.hpp"
#include "app/mcp_config_transaction.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace fs = std::filesystem;

// "me.tar.gz" gives "avatar.gz". A name that ends in a dot, such as "photo.", gives "avatar." with
// nothing after it.
std::string avatar_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return "avatar." + std::string(dot == std::string_view::npos ? std::string_view("png") : file_name.substr(dot + 1));
}

std::string save_user_avatar(std::string_view file_name, std::span<const std::uint8_t> data,
                             std::uint64_t expected_generation) {
  // Held to the end of the function, so the settings read further down and the save after it are
  // one step to the other holders of this lock.
  std::lock_guard command_lock(account::settings_command_lock());
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) throw std::move(write.error());
  // Only the extension comes from the front end, yet it may hold "/" or "..": the whole name must
  // be one plain file name in the data root, before anything is written.
  const std::string name = avatar_file_name(file_name);
  if (auto safe = fsutil::safe_segment(name); !safe) throw std::move(safe.error());
  if (auto recovered = recover_pending_mcp_config_transaction(); !recovered) throw std::move(recovered.error());

  std::error_code ec;
  const fs::path root = fs::absolute(fsutil::data_root(), ec);
  if (ec) throw AppError::from_error_code(ec);
  fsutil::create_private_dirs(root, ec);
  if (ec) throw AppError::from_error_code(ec);
  const fs::path path = root / name;
  if (auto written = fsutil::write_atomic(
          path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      !written)
    throw std::move(written.error());

  // Read under the lock and changed in one field, so the other settings are saved back as they
  // were read.
  auto settings = workspace::get_settings();
  if (!settings) throw std::move(settings.error());
  const std::string text = text::from_utf8_lossy(path.native());
  settings->user_avatar = text;
  if (auto saved = workspace::save_settings(*settings); !saved) throw std::move(saved.error());
  return text;
}

void register_avatar_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("save_user_avatar_cmd", [](const Args& args) {
    // The span passed on only views these bytes, so the vector has to live until the call returns.
    const std::vector<std::uint8_t> data = args.bytes(1);
    return nlohmann::ordered_json(save_user_avatar(args.text(0), data, args.unsigned_int(2)));
  });
}

}  // namespace zorv::app
