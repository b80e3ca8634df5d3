#include "memory/entity_files.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;

class EntityFolderTest : public test::TempRootTest {
 protected:
  bool empty_root() const { return fs::is_empty(root()); }
};

TEST_F(EntityFolderTest, ClientDirRefusesUnsafeIdsAndCreatesNothing) {
  for (const std::string id : {"..", "a/b", "", ".", "~x", "a\\b"}) {
    SCOPED_TRACE(id);
    const auto dir = client_dir(id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().io_kind(), IoKind::InvalidInput);
    EXPECT_TRUE(empty_root());
    EXPECT_FALSE(entity_is_talent(id));
  }
}

TEST_F(EntityFolderTest, ClientDirCreatesTheClientsFolderOnlyOnce) {
  const auto dir = client_dir("c1");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, root() / "clients" / "c1");
  EXPECT_TRUE(fs::is_directory(root() / "clients"));
  EXPECT_FALSE(fs::exists(*dir)) << "the entity's own folder is never made here";
  const auto stamp = fs::last_write_time(root() / "clients");
  EXPECT_EQ(client_dir("c1").value(), *dir);
  EXPECT_EQ(fs::last_write_time(root() / "clients"), stamp);
  // Built from the id as passed: a different case is another folder.
  EXPECT_EQ(client_dir("C1").value(), root() / "clients" / "C1");
  // The explicit-root form checks and creates nothing.
  EXPECT_EQ(client_dir_in("/elsewhere", "../x"), fs::path("/elsewhere/clients/../x"));
  EXPECT_FALSE(fs::exists("/elsewhere"));
}

TEST_F(EntityFolderTest, ClientDirReportsAClientsFolderItCannotMake) {
  std::ofstream(root() / "clients") << "a file in the way";
  const auto dir = client_dir("c1");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is<app_error::Io>());
  EXPECT_FALSE(entity_is_talent("c1"));
}

TEST_F(EntityFolderTest, TalentIsTheFolderWithTalentJson) {
  const struct {
    std::string id;
    std::vector<std::string> files;
    bool talent;
  } cases[] = {
      {"none", {}, false},
      {"client", {"client.json", "profile.json"}, false},
      {"talent", {"talent.json", "profile.json"}, true},
      {"both", {"client.json", "talent.json"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.files.empty()) fs::create_directories(root() / "clients" / c.id);
    for (const std::string& f : c.files) std::ofstream(root() / "clients" / c.id / f) << "{}";
    EXPECT_EQ(entity_is_talent(c.id), c.talent);
  }
}

}  // namespace
}  // namespace zorv::memory
