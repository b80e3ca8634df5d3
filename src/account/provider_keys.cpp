#include "account/provider_keys.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/fsutil.hpp"
#include "core/identity.hpp"
#include "core/text.hpp"

namespace zorv::account {

namespace provider_keys_detail {

// The settings file read raw: the loader would normalise it and fill tokens from the secret
// store, hiding what the file itself says.
bool settings_file_names_no_account(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return false;
  if (!exists) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return false;
  if (!doc.is_object()) return true;
  static constexpr std::array<std::string_view, 3> kAccountKeys = {"user_id", "sync_token",
                                                                    "sync_session_token"};
  for (auto key : kAccountKeys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string() &&
        !text::trim(it->get_ref<const std::string&>()).empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace provider_keys_detail

bool automatic_provider_import_allowed() {
  const auto root = fsutil::data_root();
  if (identity::local_account_owner_in(root)) return false;
  if (auto session = get_secret_ns_in(root, kWorkspaceNamespace, "zorv_session");
      session && *session) {
    return false;
  }
  return provider_keys_detail::settings_file_names_no_account(root / "settings.json");
}

}  // namespace zorv::account
