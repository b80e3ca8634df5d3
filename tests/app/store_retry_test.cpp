// The stores that add entries. A disk that fails once, then the same call again: an I/O error at
// each durable step of one add (from the first create to the end of a clean run), then, when the
// add answered an error, the same call once more. An error answer must leave the old entries
// readable and none added; the retry adds exactly one; a success adds exactly one. And every file
// the stores and the appended logs create under the data root is the owner's alone (0600).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/board_commands.hpp"
#include "app/notification_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/planner_commands.hpp"
#include "app/intake_commands.hpp"
#include "app/shotlist_commands.hpp"
#include "carousel/store.hpp"
#include "memory/feed.hpp"
#include "usage/activity_log.hpp"
#include "core/fd.hpp"
#include "store/fsutil.hpp"
#include "support/board_files.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/sync_services.hpp"
#include "workspace/images.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class StoreRetry : public test::OrgFixture {
 protected:
  StoreRetry() {
    register_board_commands(harness.dispatcher());
    register_notification_commands(harness.dispatcher());
    register_planner_commands(harness.dispatcher());
    register_shotlist_commands(harness.dispatcher());
    register_intake_commands(harness.dispatcher());
    arrange_with_clients("o1");
    test::put_board("p1", board::Board{{board::BoardItem{.id = "i1", .kind = "photo", .src = "a.png", .w = 100, .h = 100}}});
  }

  // Regular files of the folder named after the stored file's stem ("brief", "brief (2)" ...).
  static std::size_t files_named(const fs::path& dir, const std::string& stem) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().filename().string().starts_with(stem)) ++n;
    return n;
  }

  // One store's add and the count of its entries; `count` fails the test when the store does
  // not read (the old state must stay readable).
  struct Store {
    std::string name;
    std::function<void()> add;  // throws the error the add answered
    std::function<std::size_t()> count;
  };

  void call_or_throw(const std::string& cmd, const Json& args) {
    const auto a = harness.call(cmd, args);
    if (!a.ok) throw AppError::config(a.text);
  }
  std::size_t listed(const std::string& cmd, const Json& args, const std::string& key = "") {
    const auto a = harness.call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    const Json& list = key.empty() ? a.value : a.value[key];
    return list.is_array() ? list.size() : 0;
  }

  std::vector<Store> stores() {
    std::vector<Store> out;
    out.push_back({"notification",
                   [this] {
                     call_or_throw("add_notification_cmd",
                                   {{"kind", "chat_done"}, {"title", "Reply ready"}, {"body", "b"}});
                   },
                   [this] { return listed("list_notifications_cmd", Json::object()); }});
    out.push_back({"board note",
                   [this] {
                     call_or_throw("add_item_note_cmd",
                                   {{"projectId", "p1"}, {"itemId", "i1"}, {"text", "warmer light"}});
                   },
                   [this] {
                     const auto a = harness.call("load_board_cmd", {{"projectId", "p1"}});
                     EXPECT_TRUE(a.ok) << a.text;
                     return a.ok ? a.value["items"][0]["notes"].size() : 0;
                   }});
    out.push_back({"planned post",
                   [this] {
                     call_or_throw("upsert_planned_cmd",
                                   {{"orgId", "o1"},
                                    {"post", {{"id", ""}, {"date", "2026-02-01"}, {"project_id", "p1"},
                                              {"platform", "instagram"}}}});
                   },
                   [this] { return listed("list_planned_cmd", {{"orgId", "o1"}}); }});
    out.push_back({"shot", [this] { add_shot(); }, [this] { return shots(); }});
    out.push_back({"carousel", [] { (void)carousel::create("p1", "Deck", "4:5"); },
                   [] { return carousel::list("p1").size(); }});
    out.push_back({"image",
                   [this] {
                     auto saved = workspace::save_image("p1", "photo.png", "png bytes");
                     if (!saved) throw saved.error();
                     image_dir = fs::path(*saved).parent_path();
                   },
                   [this] { return image_dir.empty() ? 0 : files_named(image_dir, "photo"); }});
    out.push_back({"attachment",
                   [this] {
                     const fs::path source = root() / ".." / (root().filename().string() + "-brief.txt");
                     test_file = source;
                     Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
                     if (!fd) throw AppError::from_errno(errno);
                     auto saved = workspace::save_media_file_from_fd("p1", fd.get(), "brief.txt");
                     if (!saved) throw saved.error();
                     attachment_dir = fs::path(*saved).parent_path();
                   },
                   [this] { return attachment_dir.empty() ? 0 : files_named(attachment_dir, "brief"); }});
    return out;
  }

  // A shot list of one list whose shots grow by one per add, saved under the revision guard: a
  // save that answered an error but took effect would make the retry's revision stale.
  void add_shot() {
    const auto doc = harness.call("shotlists_load_document_cmd", {{"projectId", "p1"}});
    if (!doc.ok) throw AppError::config(doc.text);
    Json lists = doc.value["lists"];
    if (lists.empty()) lists.push_back({{"id", "l1"}, {"title", "Day"}, {"shots", Json::array()}});
    Json& shots_of = lists[0]["shots"];
    shots_of.push_back({{"id", "s" + std::to_string(shots_of.size() + 1)}, {"order", shots_of.size()}});
    call_or_throw("shotlists_save_cmd", {{"projectId", "p1"},
                                         {"lists", lists},
                                         {"expectedRevision", doc.value["revision"]},
                                         {"expectedAccountGeneration", kGeneration},
                                         {"expectedOrgId", "o1"}});
  }
  std::size_t shots() {
    const auto a = harness.call("shotlists_load_cmd", {{"projectId", "p1"}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.value.is_array() && !a.value.empty() ? a.value[0]["shots"].size() : 0;
  }

  test::InstalledFakeClock clock;
  // The board and the shot lists are written through sync's document journal, as in the app.
  test::ScopedSyncServices sync_services;
  test::CommandHarness harness;
  fs::path image_dir, attachment_dir, test_file;
};

TEST_F(StoreRetry, AnErrorAnswerLeavesTheOldEntriesAndTheRetryAddsOne) {
  {
    std::ofstream(root() / ".." / (root().filename().string() + "-brief.txt")) << "brief";
  }
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    std::size_t before = 0;
    test::FaultSweep sweep;
    sweep.errors = {EIO};
    sweep.setup = [&] { before = store.count(); };
    sweep.operation = store.add;
    sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      if (!failure) {
        EXPECT_EQ(store.count(), before + 1) << "a success added another number of entries";
        return;
      }
      EXPECT_FALSE(at.completed) << failure->message();
      EXPECT_EQ(store.count(), before) << "an error answer, yet the entry is there: "
                                       << failure->message();
      ASSERT_NO_THROW(store.add()) << "the retry failed";
      EXPECT_EQ(store.count(), before + 1) << "the retry after an error answer doubled the entry";
    };
    const std::uint64_t steps = test::run_fault_sweep(sweep);
    EXPECT_GT(steps, 0u);
  }
  std::error_code ec;
  fs::remove(test_file, ec);
}

TEST_F(StoreRetry, EveryFileTheStoresAndLogsCreateIsTheOwnersAlone) {
  const mode_t old_mask = ::umask(022);  // the usual mask: a plain create would be 0644
  {
    std::ofstream(root() / ".." / (root().filename().string() + "-brief.txt")) << "brief";
  }
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    ASSERT_NO_THROW(store.add());
  }
  const auto logged = usage::events::append_inner("o1", "post.scheduled", "post", "x", "Scheduled", std::nullopt);
  ASSERT_TRUE(logged) << logged.error().message();
  fs::create_directories(root() / "clients" / "c1");
  const auto fed = memory::append_memory_item_silent("c1", test::memory_item("c1", "Prefers warm light"));
  ASSERT_TRUE(fed) << fed.error().message();
  ::umask(old_mask);

  std::vector<std::string> open_to_others;
  std::size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    if (!e.is_regular_file() || e.path().filename() == fsutil::kDataRootLockFile) continue;
    if (e.path().extension() == ".jsonl") ++logs;
    if ((e.status().permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write))
      open_to_others.push_back(fs::relative(e.path(), root()).string());
  }
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
  EXPECT_GE(logs, 2u) << "the activity log and the memory feed";
  std::error_code ec;
  fs::remove(test_file, ec);
}

}  // namespace
}  // namespace zorv::app
