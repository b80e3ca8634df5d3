#pragma once
// Shared by the document store tests: a private data root with a recording BrainOps, the
// documents folder of entity "c1", and readers of what the side files hold.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "support/brain_fakes.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::clients::testing {

namespace fs = std::filesystem;

class DocStoreTest : public test::TempRootTest {
 protected:
  static constexpr const char* kId = "c1";
  fs::path docs() const { return root() / "clients" / kId / "documents"; }
  // Grants `folder` as the user would in the folder settings: the path intake admits it.
  static void grant(const fs::path& folder) {
    ASSERT_TRUE(workspace::save_fs_mounts({{"m1", folder.string(), "2026-01-01T00:00:00Z"}}));
  }

  Documents add(const std::string& name, const std::string& bytes,
                std::optional<std::string_view> type = std::nullopt) {
    auto listed = add_client_document(kId, name, bytes, type);
    EXPECT_TRUE(listed) << name << ": " << (listed ? "" : listed.error().message());
    return listed.value_or(Documents{});
  }
  static std::vector<std::string> names(const Documents& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.name);
    return out;
  }
  const types::ClientDocument* row(const Documents& listed, const std::string& name) {
    for (const auto& d : listed) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
  Documents listing() {
    auto listed = list_client_documents(kId);
    EXPECT_TRUE(listed);
    return listed.value_or(Documents{});
  }
  // The parsed side file, or null when it is missing.
  nlohmann::json side(std::string_view file) const {
    const fs::path p = docs() / file;
    if (!fs::exists(p)) return nullptr;
    return nlohmann::json::parse(test::slurp(p));
  }
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> out;
    std::string all = test::slurp(root() / "clients" / kId / "memory-audit.jsonl");
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::InstalledBrainOps ops_;
};

}  // namespace zorv::clients::testing
