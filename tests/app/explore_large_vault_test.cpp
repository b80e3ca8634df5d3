// A large explore vault through the running application: a vault file of 100,000 items is
// answered as it stands, and one item patched and one removed are answered with the whole vault,
// byte for byte the compact text of the file each edit wrote.
// After each edit the vault file holds the answered vault, its untouched items written as they
// were, and the newest backup is the document the edit replaced, kept by a second name instead
// of a copy.

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "explore_vault/store.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using explore::ExploreItem;
using explore::ExploreVault;

ExploreItem generated_item(int i) {
  ExploreItem item;
  item.id = "item-" + std::to_string(i);
  item.path = "originals/" + std::to_string(100000 + i) + ".jpg";
  item.name = "reference " + std::to_string(i) + ".jpg";
  item.width = 1200;
  item.height = 800;
  item.content_hash = std::string(60, 'a') + std::to_string(1000 + i % 9000);
  item.hue = static_cast<float>(i % 360) + 0.5f;
  item.color_hex = "#a1b2c3";
  item.color_hist = std::vector<float>(12, 1.0f / 12.0f);
  item.created_at = "2026-12-30T10:00:00.123+00:00";
  item.source = "file";
  item.tags = {"warm", "street"};
  item.mirror_status = "local_only";
  item.collection_ids = {"refs"};
  return item;
}

// The vault file's text of `count` generated items in one collection; the records themselves
// are not kept.
std::string generated_vault_text(int count) {
  ExploreVault v;
  v.collections.push_back({.id = "refs", .name = "References", .created_at = "2026-01-01T00:00:00Z"});
  v.items.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) v.items.push_back(generated_item(i));
  return explore::vault_file_text(v);
}

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// An item's text in the vault file: its pretty text at the depth of the items, on its own line.
std::string item_block(const ExploreItem& item) {
  std::string out = "\n    ";
  for (const char c : json::to_pretty(item)) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// `text` with its one occurrence of `from` replaced by `to`; unchanged when there is none.
std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Whether the file holds exactly `text`, read a piece at a time rather than whole beside it.
bool file_holds(const fs::path& p, std::string_view text) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string piece(std::size_t{1} << 20, '\0');
  std::size_t at = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    if (text.substr(at, got) != std::string_view(piece.data(), got)) return false;
    at += got;
  }
  return at == text.size();
}

std::string without_final_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The value of the string member `key` of the item whose compact text begins with `{"id":"ID",`
// in `answer`; nothing when there is no such item or member (ids and values without escapes).
std::optional<std::string> member_of_item(const std::string& answer, const std::string& id,
                                          const std::string& key) {
  const std::size_t at = answer.find("{\"id\":\"" + id + "\",");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = answer.find('}', at);
  const std::string needle = "\"" + key + "\":\"";
  const std::size_t k = answer.find(needle, at);
  if (k == std::string::npos || k > end) return std::nullopt;
  const std::size_t v = k + needle.size();
  return answer.substr(v, answer.find('"', v) - v);
}

class ExploreLargeVault : public test::ExecutableTest {
 protected:
  // What each of the test's commands may take; the instance lives for all three.
  static constexpr std::chrono::seconds kCommandLimit{240};

  fs::path vault_file() const { return root_ / "explore" / "vault.json"; }

  // The answer of an edit, as the caller reads it.
  std::string edited(const std::string& command, const nlohmann::json& args) {
    auto r = zorv({"invoke", command, args.dump()}, kCommandLimit);
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err.substr(0, 2000);
    return without_final_newline(std::move(r.out));
  }

  // After an edit that replaced `before` (its text and the file's inode) with `after`: the vault
  // file holds `after`, the edit answered it (its compact text, byte for byte), and the newest
  // backup is `before` under a second name of the replaced file.
  void expect_replaced(const std::string& answer, const std::string& after, const std::string& before,
                       std::uint64_t before_inode) {
    EXPECT_TRUE(file_holds(vault_file(), after)) << "the vault file holds the expected vault";
    EXPECT_TRUE(answer == json::compact_of_pretty(after)) << "the edit answers the vault it wrote, "
                                                          << answer.size() << " bytes";
    const auto backups = fsutil::newest_backups(vault_file());
    ASSERT_FALSE(backups.empty());
    EXPECT_EQ(inode_of(backups.front()), before_inode) << "the backup is the old file, not a copy";
    EXPECT_TRUE(file_holds(backups.front(), before)) << "the backup holds the replaced document";
    EXPECT_FALSE(fs::exists(root_ / "explore" / "vault.json.next")) << "no staged vault left";
  }
};

TEST_F(ExploreLargeVault, AHundredThousandItemsLoadPatchAndRemoveWithTheOldDocumentAsBackup) {
  // Made once per process: a repeated run starts from the same text.
  static const std::string original_text = generated_vault_text(100000);
  fs::create_directories(vault_file().parent_path());
  test::spit(vault_file(), original_text);
  ASSERT_NO_FATAL_FAILURE(start_instance({}, 3 * kCommandLimit + std::chrono::seconds(60)));

  const auto loaded = zorv({"invoke", "explore_load_vault_cmd", "{}"}, kCommandLimit);
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err.substr(0, 2000);
  EXPECT_TRUE(without_final_newline(loaded.out) == json::compact_of_pretty(original_text))
      << "the load answers the stored vault, " << loaded.out.size() << " bytes";

  // One item patched: only it changes, its caption set and its time of change renewed, in the
  // answer and in the file; untouched items keep their text.
  std::uint64_t inode = inode_of(vault_file());
  const std::string patched_answer =
      edited("explore_patch_item_cmd", {{"id", "item-500"}, {"patch", {{"caption", "kept for spring"}}}});
  ExploreItem patched = generated_item(500);
  patched.caption = "kept for spring";
  patched.updated_at = member_of_item(patched_answer, patched.id, "updated_at");
  ASSERT_NE(patched.updated_at, std::nullopt) << "the patched item's time of change";
  const std::string patched_text =
      replaced_once(original_text, item_block(generated_item(500)), item_block(patched));
  expect_replaced(patched_answer, patched_text, original_text, inode);

  // One item removed. Its backup is due only two seconds after the last one.
  ::sleep(2);
  inode = inode_of(vault_file());
  const std::string removed_answer = edited("explore_remove_item_cmd", {{"id", "item-7"}});
  expect_replaced(removed_answer, replaced_once(patched_text, "," + item_block(generated_item(7)), ""),
                  patched_text, inode);
}

}  // namespace
}  // namespace zorv::app
