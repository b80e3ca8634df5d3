// A note added through the running application while its workspace outbox cannot take the line,
// the instance then killed: the note's recorded intent survives, and after a restart one
// `sync_now_cmd` puts the note on the sync server, once. A workspace picture set while the
// media upload queue cannot take it survives a kill the same way: the restart queues its upload.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class BrainIntentEndToEnd : public test::ExecutableTest {
 protected:
  Json invoke(const std::string& name, const Json& args) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    const Json answer = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << name << ": " << r.out;
    return answer;
  }
  // Started through a shell that notes its process id and becomes the program.
  void start_noting_pid() {
    start_instance({"/bin/sh", "-c",
                    "echo $$ > " + (tmp_.path() / "instance.pid").string() + "; exec \"$0\" \"$@\""});
  }
  // The instance killed at once, as a crash would end it.
  void kill_instance() {
    const pid_t pid = static_cast<pid_t>(std::stol(test::slurp(tmp_.path() / "instance.pid")));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    instance_.join();
  }
  std::size_t notes_on_server(const std::string& org, const std::string& text) const {
    const auto log = fake_.log(org);
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Json& c) {
      if (c.value("entity_type", "") != "brain_op") return false;
      const Json& op = c.at("payload");
      return op.value("kind", "") == "memory_add" && op.contains("item") &&
             op["item"].value("text", "") == text;
    }));
  }

  test::FakeSyncServer fake_;
};

TEST_F(BrainIntentEndToEnd, ANoteWhoseLineWasNotQueuedReachesTheServerAfterAKillAndARestart) {
  test::SyncSignIn sign_in;
  sign_in.server_url = fake_.base_url();
  test::sign_in_for_sync(sign_in);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_noting_pid());
  const std::string org = invoke("create_org", {{"name", "Studio"}}).at("id");
  const std::string client =
      invoke("create_client", {{"name", "Acme"}, {"monogram", "AC"}, {"color", "#123456"},
                               {"orgId", org}})
          .at("id");

  // The outbox and the file being sent are folders for a while: no line can be appended, and
  // no drain can take the outbox away meanwhile.
  const fs::path activity = root_ / "activity";
  const fs::path outbox = activity / (org + ".outbox.jsonl");
  const fs::path sending = activity / (org + ".outbox.sending");
  const fs::path aside = activity / "outbox-aside";
  fs::create_directories(aside);
  for (const fs::path& p : {outbox, sending})
    if (fs::exists(p)) fs::rename(p, aside / p.filename());
  fs::create_directories(outbox);
  fs::create_directories(sending);

  const Json added = invoke("add_client_note_cmd", {{"clientId", client},
                                                    {"text", "Prefers matte paper stock"}});
  EXPECT_EQ(added, true);
  const fs::path intents = activity / "change-intents.json";
  ASSERT_TRUE(fs::exists(intents)) << "the note's intent waits";
  EXPECT_NE(test::slurp(intents).find("Prefers matte paper stock"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(kill_instance());

  fs::remove(outbox);
  fs::remove(sending);
  for (const fs::directory_entry& e : fs::directory_iterator(aside))
    fs::rename(e.path(), activity / e.path().filename());
  fs::remove(aside);

  ASSERT_NO_FATAL_FAILURE(start_noting_pid());
  const Json synced = invoke("sync_now_cmd", {{"orgId", org}, {"fullPull", false}});
  EXPECT_EQ(synced.value("orgId", ""), org) << synced;
  EXPECT_EQ(notes_on_server(org, "Prefers matte paper stock"), 1u);
  EXPECT_FALSE(fs::exists(intents));

  // The next pass sends it no second time.
  (void)invoke("sync_now_cmd", {{"orgId", org}, {"fullPull", false}});
  EXPECT_EQ(notes_on_server(org, "Prefers matte paper stock"), 1u);
}

TEST_F(BrainIntentEndToEnd, APictureWhoseUploadWasNotQueuedIsQueuedByTheRestart) {
  test::SyncSignIn sign_in;
  sign_in.server_url = fake_.base_url();
  test::sign_in_for_sync(sign_in);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_noting_pid());
  const std::string org = invoke("create_org", {{"name", "Studio"}}).at("id");
  const std::uint64_t generation = invoke("account_generation_cmd", Json::object()).get<std::uint64_t>();
  (void)invoke("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", generation}});

  // The upload queue and the file being sent are folders for a while: nothing can be queued.
  const fs::path activity = root_ / "activity";
  const fs::path queue = activity / (org + ".media-uploads.jsonl");
  const fs::path sending = activity / (org + ".media-uploads.sending");
  for (const fs::path& p : {queue, sending}) {
    fs::remove_all(p);
    fs::create_directories(p);
  }
  const Json set = invoke("set_org_picture_cmd",
                          {{"orgId", org}, {"fileName", "logo.png"}, {"data", {137, 80, 78, 71}}});
  ASSERT_TRUE(set.is_string()) << set;
  const fs::path intents = activity / "change-intents.json";
  ASSERT_TRUE(fs::exists(intents)) << "the picture's upload waits";
  EXPECT_NE(test::slurp(intents).find("picture.png"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(kill_instance());
  for (const fs::path& p : {queue, sending}) fs::remove_all(p);

  ASSERT_NO_FATAL_FAILURE(start_noting_pid());
  (void)invoke("list_orgs", Json::object());
  // Start-up queued it: the queue (or the file a drain took from it) names the picture, once.
  std::size_t named = 0;
  for (const fs::path& p : {queue, sending}) {
    const std::string text = fs::exists(p) ? test::slurp(p) : std::string();
    for (std::size_t at = text.find("\"picture.png\""); at != std::string::npos;
         at = text.find("\"picture.png\"", at + 1))
      ++named;
  }
  EXPECT_EQ(named, 1u) << test::slurp(queue) << test::slurp(sending);
  EXPECT_FALSE(fs::exists(intents));
}

}  // namespace
}  // namespace zorv::app
