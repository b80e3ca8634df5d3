// The project store's purge with the chat undo registry in its slot: the purged incarnation's
// rows are consumed, a project created again under the same id keeps its own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/neighbours.hpp"
#include "registry/purge.hpp"
#include "registry/trash.hpp"
#include "store/fsutil.hpp"
#include "undo/chat_undo_support.hpp"

namespace zorv::undo::chat_undo::test {
namespace {

class ChatUndoPurgeTest : public ChatUndoTest {
 protected:
  void SetUp() override {
    ChatUndoTest::SetUp();
    registry::Neighbours n;
    n.chat_undo = purge_rows();
    previous_ = registry::set_neighbours(n);
  }
  void TearDown() override { registry::set_neighbours(previous_); }

  // p1's folder with its identity, as a created project has it.
  static void write_project_folder(const types::Project& p) {
    const fs::path dir = root_dir() / "projects" / p.id;
    fs::create_directories(dir);
    std::ofstream(dir / "project.json", std::ios::trunc) << json::to_pretty(p);
  }
  static fs::path root_dir() { return fsutil::data_root(); }

  static void register_ready(const ChatUndoEntry& e) {
    ASSERT_EQ(answer_of([&] { return register_entry(e); }), R"({"kind":"registered","phase":"ready"})");
  }

 private:
  registry::Neighbours previous_;
};

TEST_F(ChatUndoPurgeTest, PurgingAProjectConsumesTheRowsOfItsIncarnation) {
  write_project_folder(project("p1", "o1"));
  register_ready(row("a"));
  register_ready(row("b"));
  register_ready(row("keep", "p2", "o2"));
  registry::delete_project("p1");
  EXPECT_TRUE(list_for_org("o1").empty()) << "a trashed project's rows are not shown";
  registry::purge_project("p1");

  EXPECT_EQ(ids(ledger_rows()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(stored_rows()), std::vector<std::string>{"keep"});
  EXPECT_EQ(answer_of([] { return register_entry(row("a")); }), R"({"kind":"alreadyConsumed"})");
}

TEST_F(ChatUndoPurgeTest, AProjectRecreatedUnderTheSameIdKeepsItsNewRows) {
  const types::Project old = project("p1", "o1");
  write_project_folder(old);
  register_ready(row("old"));
  registry::delete_project("p1");
  // The purge was journalled and then interrupted; meanwhile p1 lives again.
  (void)registry::journal_project_purge_in(root_dir(), old);
  const std::string created = "2026-06-01T00:00:00+00:00";
  seed_projects({project("p1", "o1", created), project("p2", "o2")});
  register_ready(row("old", "p1", "o1", created));
  register_ready(row("new", "p1", "o1", created));

  (void)registry::recover_project_purge_transactions();
  EXPECT_EQ(ledger_rows(), (std::vector<ConsumedUndoRow>{{"old", "p1", "o1", kCreated}}));
  EXPECT_EQ(ids(list_for_org("o1")), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(stored_rows().size(), 2u);
}

}  // namespace
}  // namespace zorv::undo::chat_undo::test
