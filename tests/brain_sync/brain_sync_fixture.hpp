#pragma once
// A data root signed in to sync, whose registry holds brain entities of every owner shape:
// "c1", "c2" and "t1" of workspace w1, "c-none" without and "c-empty" with an empty organisation, and
// "dup", a client of "" beside a talent of w2. Helpers read the outbox and the journal folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync/state.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/distill_lock.hpp"
#include "registry/project_store.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "sync/outbox.hpp"
#include "types/registry.hpp"

namespace zorv::brain_sync::test_support {

namespace fs = std::filesystem;

inline types::Registry brain_registry() {
  types::Registry r;
  r.orgs = {types::Org{.id = "w1", .name = "One", .created_at = "c-w1"},
            types::Org{.id = "w2", .name = "Two", .created_at = "c-w2"}};
  const auto client = [](std::string id, std::optional<std::string> org) {
    types::Client c;
    c.id = std::move(id);
    c.created_at = "c-" + c.id;
    c.org_id = std::move(org);
    return c;
  };
  const auto talent = [](std::string id, std::optional<std::string> org) {
    types::Talent t;
    t.id = std::move(id);
    t.created_at = "t-" + t.id;
    t.org_id = std::move(org);
    return t;
  };
  r.clients = {client("c1", "w1"), client("c2", "w1"), client("c-none", std::nullopt), client("c-empty", ""),
               client("dup", ""), client("fall", std::nullopt)};
  r.talents = {talent("t1", "w1"), talent("dup", "w2"), talent("fall", "w2")};
  return r;
}

// Through the stream buffer in blocks: a character iterator over a feed of megabytes took
// seconds in the sanitized build.
inline std::string slurp(const fs::path& p) { return test::slurp(p); }

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The line of row `id` in the feed at `feed` replaced by `line`, as another writer would leave it.
inline void replace_feed_line(const fs::path& feed, const std::string& id, const std::string& line) {
  std::string text = slurp(feed);
  const std::size_t at = text.find("{\"id\":\"" + id + "\"");
  ASSERT_NE(at, std::string::npos) << id;
  text.replace(at, text.find('\n', at) - at, line);
  spit(feed, text);
}

class BrainSyncTest : public test::SignedInTest {
 protected:
  void SetUp() override { registry::save_registry_unchecked(brain_registry()); }

  // The workspace's queued changes in order (fails the test on a line that does not read).
  std::vector<sync::OutboxChange> outbox(const std::string& workspace = "w1") const {
    std::vector<sync::OutboxChange> out;
    std::ifstream in(root() / "activity" / (workspace + std::string(sync::kOutboxSuffix)));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto change = sync::read_outbox_change(std::string_view(line));
      EXPECT_TRUE(change) << line;
      if (change) out.push_back(std::move(*change));
    }
    return out;
  }
  // The names in the entity's journal folder, sorted; empty when it does not exist.
  std::vector<std::string> journal(const std::string& entity) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pending_state_dir_in(root(), entity), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path journal_dir(const std::string& entity) const {
    return pending_state_dir_in(root(), entity);
  }
  BrainSyncState state(const std::string& entity) const { return load_state_in(root(), entity); }
  // The entity's feed file holding one plain row per id.
  void write_feed(const std::string& entity, const std::vector<std::string>& ids) const {
    std::string text;
    for (const std::string& id : ids)
      text += json::to_compact(types::MemoryItem{id, entity, "", "notes", "t", std::nullopt, "c"}) +
              "\n";
    spit(memory::memory_feed_path_in(root(), entity), text);
  }
};

}  // namespace zorv::brain_sync::test_support
