#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::test {

namespace {

// A settings file a test wrote with a few keys only is completed with the default record's other
// keys (the test's keys win), so that the strict read sync depends on can take it.
void complete_settings_file() {
  const std::filesystem::path path = workspace::settings_file_path();
  if (!std::filesystem::exists(path) || workspace::get_settings_retrying()) return;
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  const nlohmann::json written = nlohmann::json::parse(text.str(), nullptr, false);
  if (!written.is_object()) return;
  nlohmann::json whole = json::to_value(types::Settings{});
  for (const auto& [key, value] : written.items()) whole[key] = value;
  std::ofstream(path, std::ios::trunc) << whole.dump(2);
}

}  // namespace

std::string sync_session_text(const SyncSignIn& s) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      clock().now_utc().time_since_epoch());
  const nlohmann::ordered_json session = {{"token", s.token},
                                          {"user_id", s.user_id},
                                          {"expires_at", (now + s.valid_for).count()}};
  return session.dump();
}

void sign_in_for_sync(const SyncSignIn& s) {
  // The signed-in user, as the actor of queued changes, comes from the settings.
  workspace::install_settings_services();
  complete_settings_file();
  // The store keeps both names of the address equal; the one set first would win otherwise.
  const auto saved = workspace::update_settings([&](types::Settings& settings) {
    settings.sync_server_url = s.server_url;
    settings.zorv_server_url = s.server_url;
  });
  ASSERT_TRUE(saved) << saved.error().message();
  const auto stored = account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                                account::kSessionAccount, sync_session_text(s));
  ASSERT_TRUE(stored) << stored.error().message();
}

void sign_out_of_sync() {
  const auto removed = account::delete_secret_ns_in(
      fsutil::data_root(), account::kWorkspaceNamespace, account::kSessionAccount);
  ASSERT_TRUE(removed) << removed.error().message();
}

}  // namespace zorv::test
