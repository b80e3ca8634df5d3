// What the store refuses or serves beyond its own files: thread ids that name the store's own
// files, project ids that name entries of the data root, and the readers below the store that
// count and distil a context's chat through its thread "general".
#include <gtest/gtest.h>

#include "chat/general_history.hpp"
#include "chat_store_fixture.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/transcripts.hpp"
#include "registry/clients.hpp"
#include "support/error_text.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

class ChatStoreFixesTest : public ChatStoreTest {};

// Every file under the data root, as relative paths, for "nothing written" checks.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Forward slashes on every platform. The iterator yields folders too, so a refused call that
    // left an empty folder behind would show up.
    out.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ChatStoreFixesTest, StoreFilesAndDataRootEntriesAreRefusedWithNothingWritten) {
  project_dir("p1");
  // Saving and listing first puts the store's own files in place, so the snapshot already holds
  // what ordinary use creates.
  save_thread("p1", "general", {msg("a", "", "x")}, {});
  list_threads("p1");
  const std::vector<std::string> before = files_under(root());
  struct Case {
    std::string context;
    // The first two cases have a sound project and a thread id naming a store file; the other four
    // have a sound thread and a context naming a data root entry. "PROJECTS" is refused although
    // the folder is spelled "projects", so letter case is no way round.
    std::string thread;
  } cases[] = {{"p1", ".threads"},  {"p1", ".general.tombstones"}, {"activity", "general"},
               {"PROJECTS", "general"}, {"Settings.json", "general"}, {".secrets", "general"}};
  for (const Case& c : cases) {
    const std::string error =
        message_of([&] { save_thread(c.context, c.thread, {msg("b", "", "y")}, {}); });
    EXPECT_TRUE(error.starts_with("io: Invalid name: ")) << c.context << " " << c.thread << ": " << error;
    EXPECT_TRUE(message_of([&] { load_thread(c.context, c.thread); }).starts_with("io: Invalid name: "));
  }
  EXPECT_EQ(files_under(root()), before);
  EXPECT_EQ(ids(load_thread("p1", "general")), "a");
}

TEST_F(ChatStoreFixesTest, ReadersBelowTheStoreSeeTheGeneralThread) {
  types::Registry reg;
  reg.orgs.push_back({.id = "o1", .name = "o1"});
  types::Project p;
  p.id = "p1";
  p.title = "p1";
  p.status = "Active";
  p.org_id = "o1";
  p.client_id = "c1";
  reg.projects.push_back(p);
  reg.clients.push_back({.id = "c1", .name = "Client", .project_ids = {"p1"}, .org_id = "o1"});
  write_file(root() / "registry.json", json::to_pretty(reg));
  // The registry was written straight to disk, so a cached copy would hide the new client.
  registry::forget_registry_cache();
  const fs::path folder = project_dir("p1");
  write_file(folder / "chat-history.json",
             Json::array({msg("", "2026-01-01T00:00:00Z", "hi"), msg("", "2026-01-01T00:00:01Z", "yo", "assistant")})
                 .dump());

  // The hook reports failure as a value, so the store's exception is caught and wrapped. The call
  // returns the replaced reader, which is put back at the end.
  auto previous = chat::set_general_history_reader([](std::string_view context_id) {
    try {
      return std::expected<std::vector<chat::Message>, AppError>(load_general_messages(context_id));
    } catch (const AppError& e) {
      return std::expected<std::vector<chat::Message>, AppError>(std::unexpected(e));
    }
  });
  // The count of 2 comes from the old history file, which this read takes over into the thread and
  // removes. One appended message then makes 3.
  EXPECT_EQ(registry::clients::list_clients("o1").at(0).chat_count, 2u);
  EXPECT_FALSE(fs::exists(folder / "chat-history.json"));
  Messages general = load_thread("p1", "general");
  general.push_back(msg("n", "2026-01-01T00:00:02Z", "new"));
  save_thread("p1", "general", general, {});
  EXPECT_EQ(registry::clients::list_clients("o1").at(0).chat_count, 3u);
  chat::set_general_history_reader(std::move(previous));
}

}  // namespace
}  // namespace zorv::chat_sync::test
