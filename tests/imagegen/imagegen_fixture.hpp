#pragma once
// The image-engine tests' fixture: a private data root with the settings services installed, and
// helpers that write the settings file, the workspace secrets and the user's own OpenRouter key.

#include <string_view>

#include <gtest/gtest.h>

#include "account/secret_store.hpp"
#include "comfy/backend.hpp"
#include "imagegen/engines.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::imagegen::test {

class ImagegenTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override { workspace::install_settings_services(); }
  void TearDown() override {
    set_secret_reader_for_testing(nullptr);
    comfy::set_secret_reader_for_testing(nullptr);
    account::set_key_source_ledger(nullptr);
  }

  static void save(const types::Settings& s) { ASSERT_TRUE(workspace::save_settings(s)); }
  static void backend(std::string_view name) {
    types::Settings s;
    s.render_backend = std::string(name);
    save(s);
  }
  static void secret(std::string_view account, std::string_view value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }
  static void forget(std::string_view account) {
    ASSERT_TRUE(account::delete_secret_files(account)) << account;
  }
  static void own_openrouter_key(std::string_view key) {
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, key));
  }
  static void no_openrouter_key() { ASSERT_TRUE(account::delete_api_key_files()); }
};

}  // namespace zorv::imagegen::test
