// Every command that takes a file path from the front end, against one table of hostile paths:
// a file outside every grant, a key in the home folder, /proc/self/environ, /dev/zero, a FIFO in
// the grant, links and linked folders out of it, "granted/../outside", a relative path that
// would land in the grant if taken against the working folder, and a NUL byte. Each is refused
// with its text, the data root stays byte for byte as it was, and the loopback model that the
// document ingest would call receives nothing; then the same brief inside the grant is added and
// ingested, and a picked folder is walked.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/board_photo_commands.hpp"
#include "app/document_commands.hpp"
#include "app/document_ingest.hpp"
#include "app/explore_commands.hpp"
#include "app/intake_commands.hpp"
#include "app/org_fixture.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/embeddings.hpp"
#include "memory/vectordb.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/doc_fixtures.hpp"
#include "support/fake_http.hpp"
#include "support/fake_image_tool.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/scoped_var.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/images.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRefused =
    "request rejected (403): Only a file you picked or a file in a folder you granted can be imported.";
constexpr const char* kNul = "request rejected (400): path contains a NUL byte";
constexpr const char* kBrief = "Brief: warm terracotta moodboards, calm plain-spoken copy.";

test::FakeResponse distilled_items() {
  const std::string items = R"([{"kind":"tone","text":"Copy stays calm.","importance":0.6}])";
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  r.body.push_back({"data: " + Json{{"choices", {{{"delta", {{"content", items}}}}}}}.dump() +
                    "\n\ndata: [DONE]\n\n"});
  return r;
}

class PathAdmissionTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    reopen_ingest_tasks_for_testing();
    test::arrange_orgs_with_clients("o1");
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = model_.url("/openai");
    llm::set_default_bases(bases);
    vectordb::set_openai_embeddings_url_for_testing(model_.url("/embeddings"));
    key_.emplace("OPENAI_API_KEY", "sk-admission");
    model_.set_fallback([](const test::RecordedRequest& req) {
      if (req.path.ends_with("/embeddings")) {
        test::FakeResponse r = test::FakeResponse::text(200, R"({"data":[{"embedding":[0.1,0.2,0.3]}]})");
        r.content_type = "application/json";
        return r;
      }
      return distilled_items();
    });
    workspace::NeighbourServices services;
    services.load_registry = [] { return workspace::Fallible<types::Registry>(registry::load_registry()); };
    neighbours_.emplace(std::move(services));
    previous_tool_ = workspace::set_image_tool(tool_);

    register_document_commands(harness_.dispatcher());
    register_intake_commands(harness_.dispatcher());
    register_explore_commands(harness_.dispatcher());
    register_board_photo_commands(harness_.dispatcher());

    ASSERT_TRUE(workspace::save_fs_mounts({{"m1", grant_.path().string(), "2026-01-01T00:00:00Z"}}));
    grant_.put("brief.txt", kBrief);
    ASSERT_EQ(::mkfifo((grant_.path() / "pipe.txt").c_str(), 0600), 0);
    outside_.put("secret.txt", "OUTSIDE-MARKER");
    outside_.put("dir/secret.txt", "OUTSIDE-FOLDER-MARKER");
    fs::create_symlink(outside_.path() / "secret.txt", grant_.path() / "link.txt");
    fs::create_directory_symlink(outside_.path() / "dir", grant_.path() / "linked");
    home_.put(".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nHOME-MARKER\n");
    home_var_.emplace("HOME", home_.path().string());
  }
  void TearDown() override {
    wait_ingest_tasks_for_testing();
    shutdown_ingest_tasks();
    reopen_ingest_tasks_for_testing();
    model_.stop();
    shell::forget_picked_files();
    workspace::set_image_tool(previous_tool_);
    neighbours_.reset();
    vectordb::set_openai_embeddings_url_for_testing(std::nullopt);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // The arguments of `command` for one path.
  static Json args_for(const std::string& command, const std::string& path) {
    if (command == "add_client_document_from_path_cmd") return {{"clientId", "c1"}, {"path", path}};
    if (command == "explore_import_paths_cmd") return {{"paths", {path}}};
    if (command == "add_board_photo_from_path_cmd") return {{"projectId", "p1"}, {"path", path}};
    return {{"workspaceId", "p1"}, {"path", path}};
  }
  // The entries of the data root that differ from `was`, by name ("" when none). A batch import
  // commits the vault even when it skipped everything, and every commit keeps a backup of the
  // vault it replaced: those backups aside.
  std::string changed_since(const std::map<std::string, std::string>& was) const {
    const auto now = test::file_tree(root());
    std::string out;
    for (const auto& [name, bytes] : now) {
      if (name.starts_with("explore/vault.json.bak.")) continue;
      const auto it = was.find(name);
      if (it == was.end() || it->second != bytes) out += name + " ";
    }
    for (const auto& [name, bytes] : was) {
      if (!now.contains(name) && !name.starts_with("explore/vault.json.bak.")) out += "-" + name + " ";
    }
    return out;
  }
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  test::FakeHttpServer model_;
  test::ScratchDir grant_, outside_, home_;
  std::optional<test::ScopedVar> key_, home_var_;
  test::InstalledBrainOps ops_;
  std::optional<test::ScopedNeighbourServices> neighbours_;
  std::shared_ptr<zorv::testing::FakeImageTool> tool_ = std::make_shared<zorv::testing::FakeImageTool>();
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_{rt_, shell::Plugins{}};
  test::CommandHarness harness_{Context{std::make_shared<shell::AppHandle>(app_.handle()), nullptr, nullptr}};
};

TEST_F(PathAdmissionTest, HostilePathsAreRefusedByEveryCommandWithNothingWrittenOrSent) {
  const std::string grant = grant_.path().string();
  const std::string brief = grant + "/brief.txt";
  const std::string relative = fs::relative(brief, fs::current_path()).string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  struct Case {
    const char* name;
    std::string path;
    std::string message;                      // contained in every refusal
    std::optional<std::string> attach_message;  // the attachment intake's own, when it differs
  };
  const Case cases[] = {
      {"a file outside every grant", outside_.put("outside.txt", "OUTSIDE-MARKER"), kRefused, std::nullopt},
      {"a key in the home folder", (home_.path() / ".ssh/id_rsa").string(), kRefused, "can't be attached"},
      {"the process environment", "/proc/self/environ", kRefused, "can't be attached"},
      {"a device", "/dev/zero", kRefused, "can't be attached"},
      {"a FIFO in the grant", grant + "/pipe.txt", "\"pipe.txt\" is not a file.", std::nullopt},
      {"a link in the grant to a file outside", grant + "/link.txt", kRefused, std::nullopt},
      {"a file through a linked folder", grant + "/linked/secret.txt", kRefused, std::nullopt},
      {"a linked folder", grant + "/linked", kRefused, "can't be attached"},
      {"a folder outside every grant", outside_.path().string(), kRefused, "can't be attached"},
      {"the home folder", home_.path().string(), kRefused, "can't be attached"},
      {"granted/../outside", grant + "/../" + outside_.path().filename().string() + "/secret.txt", kRefused,
       std::nullopt},
      {"a relative path into the grant", relative, kRefused, std::nullopt},
      {"a NUL byte after a granted file", brief + std::string(1, '\0') + "/../secret.png", kNul, std::nullopt},
  };
  const std::vector<std::string> commands = {
      "add_client_document_from_path_cmd", "import_image_path",        "save_image_from_path_cmd",
      "save_media_from_path_cmd",          "attach_file_from_path_cmd", "add_board_photo_from_path_cmd",
      "explore_import_paths_cmd"};

  // A vault that exists, so that an import that skips everything has nothing to create.
  ASSERT_TRUE(harness_.call("explore_import_paths_cmd", {{"paths", Json::array()}}).ok);
  const auto before = test::file_tree(root());
  for (const Case& c : cases) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      const test::CommandAnswer a = harness_.call(command, args_for(command, c.path));
      if (command == "explore_import_paths_cmd") {
        // A batch import passes over what it cannot take and says how many.
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.value["added"], 0);
        EXPECT_EQ(a.value["skipped"], 1);
      } else {
        ASSERT_FALSE(a.ok) << a.text;
        const std::string& expected =
            command == "attach_file_from_path_cmd" && c.attach_message ? *c.attach_message : c.message;
        EXPECT_NE(message(a).find(expected), std::string::npos) << a.text;
      }
      EXPECT_EQ(changed_since(before), "");
    }
  }
  wait_ingest_tasks_for_testing();
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(test::slurp(outside_.path() / "secret.txt"), "OUTSIDE-MARKER");

  // The same brief inside the grant is added and learned.
  const test::CommandAnswer added = harness_.call("add_client_document_from_path_cmd", args_for("add_client_document_from_path_cmd", brief));
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_EQ(added.value.size(), 1u) << added.text;
  EXPECT_EQ(added.value[0]["name"], "brief.txt");
  wait_ingest_tasks_for_testing();
  const test::CommandAnswer listed = harness_.call("list_client_documents_cmd", {{"clientId", "c1"}});
  EXPECT_EQ(listed.value[0]["ingest"]["state"], "ingested") << listed.text;
  bool brief_sent = false;
  for (const test::RecordedRequest& r : model_.requests()) brief_sent |= r.body.find("terracotta") != std::string::npos;
  EXPECT_TRUE(brief_sent);
  for (const test::RecordedRequest& r : model_.requests()) {
    EXPECT_EQ(r.body.find("MARKER"), std::string::npos) << r.body;
  }
}

// Folders: one the user picked in a folder dialog is walked (its links not followed); a file
// inside it is not taken as picked; a picked file is read; the grant itself is walked.
TEST_F(PathAdmissionTest, APickedOrGrantedFolderIsWalkedAndAFileInAPickedFolderIsNotPicked) {
  test::ScratchDir picked;
  picked.put("notes.md", "# notes");
  fs::create_symlink(outside_.path() / "secret.txt", picked.path() / "link.txt");
  const auto docs = [&](const std::string& path) {
    const test::CommandAnswer a =
        harness_.call("add_client_document_from_path_cmd", args_for("add_client_document_from_path_cmd", path));
    std::vector<std::string> names;
    for (const Json& d : a.value.is_array() ? a.value : Json::array()) names.push_back(d["name"]);
    return std::pair{a, names};
  };

  auto [unpicked, none] = docs(picked.path().string());
  EXPECT_NE(message(unpicked).find(kRefused), std::string::npos) << unpicked.text;
  shell::remember_picked_folders(std::vector<std::string>{picked.path().string()});
  auto [file_in_pick, still_none] = docs((picked.path() / "notes.md").string());
  EXPECT_NE(message(file_in_pick).find(kRefused), std::string::npos) << file_in_pick.text;

  auto [walked, walked_names] = docs(picked.path().string());
  ASSERT_TRUE(walked.ok) << walked.text;
  EXPECT_EQ(walked_names, std::vector<std::string>{"notes.md"});

  const std::string one = outside_.put("picked.txt", "picked on purpose");
  shell::remember_picked_files(std::vector<std::string>{one});
  auto [read, read_names] = docs(one);
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read_names, (std::vector<std::string>{"notes.md", "picked.txt"}));

  auto [granted, granted_names] = docs(grant_.path().string());
  ASSERT_TRUE(granted.ok) << granted.text;
  EXPECT_EQ(granted_names, (std::vector<std::string>{"brief.txt", "notes.md", "picked.txt"}));
  wait_ingest_tasks_for_testing();
  for (const test::RecordedRequest& r : model_.requests()) {
    EXPECT_EQ(r.body.find("MARKER"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace zorv::app
