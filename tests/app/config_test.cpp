/*
 * Checks the built-in application configuration: the main window, the content security policy, the
 * update endpoint and key, the folders the page may load files from, and what happens to links
 * that open a new window. Most tests build a config from the default update settings and compare
 * it with literal values, so a deliberate change to a default has to be made here too. The folder
 * tests share a fixture that lays out a home directory in a temporary folder and asks the
 * configured scope about paths in it. The update test also sets and clears environment variables
 * of the whole process.
 */
#include "app/config.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "platform/test_util.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

TEST(AppConfig, OneMainWindowThatTheSetupStepCreates) {
  const AppConfig c = build_app_config(default_update_settings());
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowEntry* w = c.window("main");
  ASSERT_NE(w, nullptr);
  // The lookup hands back a pointer into the config's own list, not a copy, so w is usable only
  // while c is alive and its list unchanged.
  EXPECT_EQ(w, &c.windows.front());
  EXPECT_EQ(w->title, "Zorv");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1280u);
  EXPECT_EQ(w->height, 800u);
  EXPECT_EQ(w->min_width, 760u);
  EXPECT_EQ(w->min_height, 520u);
  EXPECT_FALSE(w->create_at_start);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w->hidden_title);
  EXPECT_TRUE(w->resizable && w->drag_drop && w->visible);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_top || w->transparent);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"zorv"});
  EXPECT_EQ(c.version, "1.0.17");
}

// Splits the policy at "; " and compares the directive names in order, so moving, adding or
// dropping a directive fails even where the values stay the same.
TEST(AppConfig, ContentSecurityPolicyDirectivesInOrder) {
  const std::string policy = build_app_config(default_update_settings()).content_security_policy;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find("; ", start);
    // The last directive has no separator after it. For "a b; c d" (8 characters) the first pass
    // ends at 3 and restarts at 5; the second finds nothing, takes 8 as its end and moves start to
    // 10, which stops the loop.
    if (end == std::string::npos) end = policy.size();
    const std::string directive = policy.substr(start, end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src",
                                             "font-src", "connect-src", "media-src", "worker-src",
                                             "object-src", "base-uri", "form-action",
                                             "frame-ancestors"}));
  EXPECT_NE(policy.find("img-src 'self' asset: http://asset.localhost https://asset.localhost "
                        "https: data: blob:;"),
            std::string::npos);
  EXPECT_NE(policy.find("http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*"),
            std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  // Also shows that the policy has no trailing separator.
  EXPECT_TRUE(policy.ends_with("frame-ancestors 'none'"));
}

TEST(AppConfig, UpdateEndpointAndKeyDefaultsAndOverrides) {
  const UpdateSettings d = default_update_settings();
  EXPECT_EQ(d.endpoint, "https://sync.zorv.studio/app/update.json");
  // The key: 152 Base64 characters of a two-line minisign public-key block whose key line
  // carries the key id named in the comment.
  ASSERT_EQ(d.pubkey.size(), 152u);
  // The sizes fit together: a 55-character comment line, a newline, 56 Base64 characters and a
  // newline make 113 bytes, which encode to 152 characters.
  const auto block = hash::base64_decode(d.pubkey);
  ASSERT_TRUE(block.has_value());
  const std::string text(block->begin(), block->end());
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const auto nl = text.find('\n');
  ASSERT_EQ(nl, prefix.size() + 16);
  ASSERT_TRUE(text.ends_with("\n"));
  // Takes the second line without its closing newline: 113 - 55 - 2 = 56 characters, which decode
  // to the 42 bytes checked below.
  const auto key = hash::base64_decode(text.substr(nl + 1, text.size() - nl - 2));
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 42u);  // "Ed", the key id, the 32-byte public key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  std::vector<std::uint8_t> id(key->begin() + 2, key->begin() + 10);
  // The key holds its id with the lowest byte first, while the comment prints it as a number with
  // the highest first. Bytes 01 02 03 04 05 06 07 08 would read 0807060504030201.
  std::reverse(id.begin(), id.end());
  std::string id_hex = hash::hex_encode(id);
  for (auto& ch : id_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(text.substr(prefix.size(), 16), id_hex);

  ::setenv("ZORV_UPDATE_ENDPOINT", "https://updates.example.test/u.json", 1);
  ::setenv("ZORV_UPDATE_PUBKEY", "", 1);
  // The settings are read while both variables are set; the result holds its own values, so the
  // variables can be cleared before the checks and don't reach later tests.
  const UpdateSettings s = update_settings_from_env();
  ::unsetenv("ZORV_UPDATE_ENDPOINT");
  ::unsetenv("ZORV_UPDATE_PUBKEY");
  EXPECT_EQ(s.endpoint, "https://updates.example.test/u.json");
  EXPECT_EQ(s.pubkey, d.pubkey) << "an empty setting keeps the built-in value";
  EXPECT_EQ(build_app_config(s).update.endpoint, s.endpoint);
}

// Builds every base folder by hand under a temporary directory, so the answers don't depend on the
// home of whoever runs the tests. The scope under test is the one from the default config, not a
// copy written here.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    vars_.home = home_;
    vars_.data = home_ / ".local" / "share";
    vars_.app_data = vars_.data / "studio.zorv.desktop";
    vars_.document = home_ / "Documents";
    vars_.download = home_ / "Downloads";
    vars_.picture = home_ / "Pictures";
    vars_.desktop = home_ / "Desktop";
    // Only these folders exist on disk. Most paths asked about later don't, so the scope has to
    // give an answer for missing files as well.
    for (const fs::path& d : {vars_.app_data / ".secrets" / "workspace", vars_.download,
                              vars_.app_data / ".archive" / "u-20240101T000000Z"})
      fs::create_directories(d);
    // A real file, so that the link test below leads to something that exists.
    std::ofstream(vars_.app_data / ".secrets" / "workspace" / "google_ai_tokens") << "secret";
  }
  bool allows(const fs::path& p) const { return asset_scope_allows(scope_, p, vars_); }

  testutil::TempDir dir_;
  fs::path home_;
  PathVars vars_;
  AssetScope scope_ = build_app_config(default_update_settings()).asset_scope;
};

TEST_F(AssetScopeTest, SixteenFoldersMinusSecretsAndArchives) {
  EXPECT_EQ(scope_.allow.size(), 16u);
  struct Case {
    fs::path path;
    bool allowed;
  };
  const fs::path support = home_ / "Library" / "Application Support";
  // Some cases sit close together on purpose: .cache is allowed beside the refused .secrets, so a
  // leading dot alone doesn't decide, and .secrets is refused as a folder as well as for its
  // contents. Downloads/../Music begins with an allowed folder but names one outside it, so
  // comparing the raw prefix would wrongly accept it.
  const Case cases[] = {
      {vars_.download / "photo.png", true},
      {vars_.document / "brief" / "deck.pdf", true},
      {vars_.app_data / "projects" / "p1" / "cover.png", true},
      {vars_.app_data / ".cache" / "thumb.webp", true},
      {support / "ZORV" / "projects" / "x.png", true},
      {support / "Quillmora" / "x.png", true},
      {home_ / "Music" / "song.mp3", false},
      {dir_.path() / "elsewhere.png", false},
      {"/etc/passwd", false},
      {vars_.download / ".." / "Music" / "song.mp3", false},
      // Secret files and account archives of every data folder stay out of the page's reach.
      {vars_.app_data / ".secrets" / "workspace" / "google_ai_tokens", false},
      {vars_.app_data / ".secrets", false},
      {vars_.app_data / ".archive" / "u-20240101T000000Z" / "settings.json", false},
      {vars_.app_data / ".api_key", false},
      {support / "ZORV" / ".secrets" / "k", false},
      {support / "Quillmora" / ".archive" / "a" / "b", false},
      {"relative/photo.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allows(c.path), c.allowed) << c.path;
}

TEST_F(AssetScopeTest, ALinkInAnAllowedFolderDoesNotReachTheSecrets) {
  // The path asked for lies in Downloads and never mentions .secrets, so only following the link
  // can reveal where it leads.
  fs::create_directory_symlink(vars_.app_data / ".secrets", vars_.download / "innocent");
  EXPECT_FALSE(allows(vars_.download / "innocent" / "workspace" / "google_ai_tokens"));
}

TEST(NewWindowPolicy, AssetOpensWebGoesToTheBrowserEverythingElseIsRefused) {
  struct Case {
    const char* scheme;
    NewWindowAction action;
  };
  // Just three schemes get anything but a refusal; the empty scheme is refused like the rest.
  const Case cases[] = {
      {"asset", NewWindowAction::Allow},       {"http", NewWindowAction::OpenInBrowser},
      {"https", NewWindowAction::OpenInBrowser}, {"mailto", NewWindowAction::Deny},
      {"file", NewWindowAction::Deny},         {"data", NewWindowAction::Deny},
      {"blob", NewWindowAction::Deny},         {"javascript", NewWindowAction::Deny},
      {"app", NewWindowAction::Deny},         {"ws", NewWindowAction::Deny},
      {"", NewWindowAction::Deny},
  };
  for (const Case& c : cases) EXPECT_EQ(new_window_action(c.scheme), c.action) << c.scheme;
}

}  // namespace
}  // namespace zorv::app
