// Every command that takes a file path from the front end (and the agent's font import), against
// one table of hostile paths: a file outside every grant, a key in the home folder,
// /proc/self/environ, /dev/zero, a FIFO in the grant, links and linked folders out of it,
// "granted/../outside", a relative path that would land in the grant if taken against the
// working folder, and a NUL byte. Each is refused with its text, the data root stays byte for
// byte as it was, and the loopback model that the document ingest would call receives nothing;
// then the same brief inside the grant is added and ingested, and a picked folder is walked.
// Then the deny list inside a grant (the same file picked is admitted), the kernel's file
// systems and the runtime folders as grants, and a FIFO clip handed to the video commands.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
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
#include "app/video_commands.hpp"
#include "app/adapter_commands.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/embeddings.hpp"
#include "memory/vectordb.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/doc_fixtures.hpp"
#include "support/fake_http.hpp"
#include "support/fake_image_tool.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/project_font_fixtures.hpp"
#include "support/scoped_var.hpp"
#include "tools/dispatch.hpp"
#include "video/video.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/images.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRefused = "Only a file you picked or a file in a folder you granted can be imported.";
constexpr const char* kNul = "path contains a NUL byte";
constexpr const char* kImportFont = "import_carousel_font";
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
    register_video_commands(harness_.dispatcher());
    register_adapter_commands(harness_.dispatcher());
    looks::install_looks_planner_carousels_handlers();
    project_id_ = registry::create_project_inner("Type", std::nullopt, false).id;
    // Fake media programs that note every start: a refused path starts none.
    tools_.put("ffprobe", "#!/bin/sh\necho run >> '" + (tools_.path() / "runs").string() +
                              "'\necho '{\"format\":{\"duration\":\"2.5\"}}'\n");
    tools_.put("ffmpeg", "#!/bin/sh\necho run >> '" + (tools_.path() / "runs").string() +
                             "'\nfor last; do :; done\nprintf 'jpeg' > \"$last\"\n");
    for (const char* tool : {"ffprobe", "ffmpeg"}) {
      fs::permissions(tools_.path() / tool, fs::perms::owner_all);
      video::set_found_tool_for_test(tool, tools_.path() / tool);
    }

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
    video::forget_found_tool_for_test("ffprobe");
    video::forget_found_tool_for_test("ffmpeg");
    first_party_mcp::reset_handler_families();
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
    if (command.starts_with("video_") || command == "fs_add_mount") return {{"path", path}};
    return {{"workspaceId", "p1"}, {"path", path}};
  }
  // Every path-taking command, the font import tool last.
  static const std::vector<std::string>& path_commands() {
    static const std::vector<std::string> commands = {
        "add_client_document_from_path_cmd", "import_image_path",        "save_image_from_path_cmd",
        "save_media_from_path_cmd",          "attach_file_from_path_cmd", "add_board_photo_from_path_cmd",
        "explore_import_paths_cmd",          "video_meta_cmd",            "video_poster_cmd",
        "video_proxy_cmd",                   kImportFont};
    return commands;
  }
  // One command (or the font import tool) on one path: whether it succeeded and its error text.
  // A batch import that passed the path over counts as a refusal without a text.
  struct Outcome {
    bool ok = false;
    std::string message;
    std::string text;
  };
  Outcome run(const std::string& command, const std::string& path) {
    if (command == kImportFont) {
      auto r = first_party_mcp::call_tool_at_with_design_context(
          "zorv-design", kImportFont, Json{{"source_path", path}, {"fileId", project_id_}},
          account_boundary::generation(), std::nullopt);
      if (!r) return {false, r.error().message(), r.error().message()};
      if (!r->value("isError", false)) return {true, "", r->dump()};
      const Json payload = Json::parse((*r)["content"][0]["text"].get<std::string>());
      return {false, payload.value("message", ""), r->dump()};
    }
    const test::CommandAnswer a = harness_.call(command, args_for(command, path));
    if (command == "explore_import_paths_cmd" && a.ok) {
      const bool refused = a.value["added"] == 0 && a.value["skipped"] == 1;
      return {!refused, "", a.text};
    }
    return {a.ok, a.ok ? "" : message(a), a.text};
  }
  std::size_t program_runs() const {
    const std::string text = test::slurp(tools_.path() / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The entries of the data root that differ from `was`, by name ("" when none). A batch import
  // commits the vault even when it skipped everything, and every commit keeps a backup of the
  // vault it replaced: those backups aside; and the log of the agent's tool calls, which notes
  // the refused font imports too.
  std::string changed_since(const std::map<std::string, std::string>& was) const {
    const auto now = test::file_tree(root());
    const auto kept_aside = [](const std::string& name) {
      return name.starts_with("explore/vault.json.bak.") || name == "mcp-tool-calls.json";
    };
    std::string out;
    for (const auto& [name, bytes] : now) {
      if (kept_aside(name)) continue;
      const auto it = was.find(name);
      if (it == was.end() || it->second != bytes) out += name + " ";
    }
    for (const auto& [name, bytes] : was) {
      if (!now.contains(name) && !kept_aside(name)) out += "-" + name + " ";
    }
    return out;
  }
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  test::FakeHttpServer model_;
  test::ScratchDir grant_, outside_, home_, tools_;
  std::string project_id_;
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
    std::string message;                         // contained in every refusal
    std::map<std::string, std::string> own = {};  // a command's own text, where it differs
  };
  const std::map<std::string, std::string> unattachable = {{"attach_file_from_path_cmd", "can't be attached"}};
  const std::string font_fifo = "Font must be a regular TTF/OTF file of at most 20 MiB.";
  const Case cases[] = {
      {"a file outside every grant", outside_.put("outside.txt", "OUTSIDE-MARKER"), kRefused},
      {"a key in the home folder", (home_.path() / ".ssh/id_rsa").string(), kRefused, unattachable},
      {"the process environment", "/proc/self/environ", kRefused, unattachable},
      {"a device", "/dev/zero", kRefused, unattachable},
      {"a FIFO in the grant", grant + "/pipe.txt", "\"pipe.txt\" is not a file.", {{kImportFont, font_fifo}}},
      {"a link in the grant to a file outside", grant + "/link.txt", kRefused},
      {"a file through a linked folder", grant + "/linked/secret.txt", kRefused},
      {"a linked folder", grant + "/linked", kRefused, unattachable},
      {"a folder outside every grant", outside_.path().string(), kRefused, unattachable},
      {"the home folder", home_.path().string(), kRefused, unattachable},
      {"granted/../outside", grant + "/../" + outside_.path().filename().string() + "/secret.txt", kRefused},
      {"a relative path into the grant", relative, kRefused},
      {"a NUL byte after a granted file", brief + std::string(1, '\0') + "/../secret.png", kNul},
  };

  // A vault that exists, so that an import that skips everything has nothing to create.
  ASSERT_TRUE(harness_.call("explore_import_paths_cmd", {{"paths", Json::array()}}).ok);
  const auto before = test::file_tree(root());
  for (const Case& c : cases) {
    for (const std::string& command : path_commands()) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      const Outcome o = run(command, c.path);
      ASSERT_FALSE(o.ok) << o.text;
      const auto own = c.own.find(command);
      const std::string& expected = own != c.own.end() ? own->second : c.message;
      if (command != "explore_import_paths_cmd") EXPECT_NE(o.message.find(expected), std::string::npos) << o.text;
      EXPECT_EQ(changed_since(before), "");
    }
  }
  EXPECT_EQ(program_runs(), 0u) << "a refused path started ffprobe or ffmpeg";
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

// The deny list beats the grant for every path-taking command, by the name as given and by the
// real path behind a link; the same key picked in a dialog is the user's choice and is read; a
// walk of the grant passes over the deny-named entries; the model hears nothing of any key.
TEST_F(PathAdmissionTest, DenyNamedFilesInAGrantAreRefusedByEveryCommandAndAPickedOneIsRead) {
  struct Denied {
    std::string name;
    std::string reason;
    bool attachable;  // a kind chat takes, so the attachment intake reaches the admission
  };
  const std::vector<Denied> files = {
      {"id_rsa", "SSH private key", false},
      {"id_rsa.txt", "SSH private key", true},
      {"server.pem", "certificate/key file", false},
      {".env", "environment file (may hold secrets)", false},
      {".aws/credentials", "credential directory", false},
      {".aws/notes.txt", "credential directory", true},
      {".ssh/notes.md", "credential directory", true},
      {"Keychains/login.txt", "OS keychain", true},
  };
  // Each file's marker ends where it ends, so that no marker is a prefix of another.
  const auto marker = [](const Denied& f) { return "KEY-MARKER<" + f.name + ">"; };
  for (const Denied& f : files) grant_.put(f.name, marker(f));
  fs::create_symlink(grant_.path() / "id_rsa.txt", grant_.path() / "key-link.txt");

  ASSERT_TRUE(harness_.call("explore_import_paths_cmd", {{"paths", Json::array()}}).ok);
  const auto before = test::file_tree(root());
  const auto check = [&](const std::string& path, const std::string& text, bool attachable) {
    for (const std::string& command : path_commands()) {
      SCOPED_TRACE(path + " / " + command);
      const Outcome o = run(command, path);
      ASSERT_FALSE(o.ok) << o.text;
      if (command == "explore_import_paths_cmd") continue;
      const std::string expected =
          command == "attach_file_from_path_cmd" && !attachable ? "can't be attached" : text;
      EXPECT_NE(o.message.find(expected), std::string::npos) << o.text;
    }
    EXPECT_EQ(changed_since(before), "");
  };
  for (const Denied& f : files) {
    const std::string path = (grant_.path() / f.name).string();
    check(path, "\"" + path + "\" is on Zorv's deny list (" + f.reason + ")", f.attachable);
  }
  const std::string link = (grant_.path() / "key-link.txt").string();
  check(link, "\"" + link + "\" resolves to a deny-listed path (SSH private key)", true);
  // Through the key's folder and back out of it: the name as given already names the list.
  check((grant_.path() / ".ssh/../brief.txt").string(), "is on Zorv's deny list (credential directory)", true);
  EXPECT_EQ(program_runs(), 0u);

  // The grant walked: its brief, no key.
  const test::CommandAnswer walked = harness_.call(
      "add_client_document_from_path_cmd", args_for("add_client_document_from_path_cmd", grant_.path().string()));
  ASSERT_TRUE(walked.ok) << walked.text;
  std::vector<std::string> names;
  for (const Json& d : walked.value) names.push_back(d["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"brief.txt"});

  // Picked in a dialog: the user's explicit choice, read as any pick.
  shell::remember_picked_files(std::vector<std::string>{fs::canonical(grant_.path() / "id_rsa.txt").string()});
  const test::CommandAnswer picked = harness_.call(
      "add_client_document_from_path_cmd",
      args_for("add_client_document_from_path_cmd", (grant_.path() / "id_rsa.txt").string()));
  ASSERT_TRUE(picked.ok) << picked.text;
  EXPECT_EQ(picked.value.size(), 2u) << picked.text;
  wait_ingest_tasks_for_testing();
  for (const test::RecordedRequest& r : model_.requests()) {
    // The picked key is a document the user chose; nothing else of the grant's keys is sent.
    for (const Denied& f : files) {
      if (f.name != "id_rsa.txt") EXPECT_EQ(r.body.find(marker(f)), std::string::npos) << r.body;
    }
  }
}

// The kernel's file systems and the runtime folders are never granted; a grant of /proc written
// into the mounts file behind the command's back still admits nothing of it; a volume under
// /run/media/<user>/ is granted like any folder.
TEST_F(PathAdmissionTest, SystemFoldersAreNeverGrantedAndNothingOnThemIsAdmitted) {
  for (const std::string folder : {"/proc", "/sys", "/dev", "/run", "/run/user", "/proc/self"}) {
    if (!fs::exists(folder)) continue;
    SCOPED_TRACE(folder);
    const test::CommandAnswer a = harness_.call("fs_add_mount", {{"path", folder}});
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(message(a), "request rejected (400): \"" + folder + "\" cannot be granted: it is a system folder.");
  }
  const auto grants = workspace::load_fs_mounts();
  ASSERT_EQ(grants.size(), 1u);

  auto forced = grants;
  forced.push_back({"m-proc", "/proc", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(workspace::save_fs_mounts(forced));
  ASSERT_TRUE(harness_.call("explore_import_paths_cmd", {{"paths", Json::array()}}).ok);
  const auto before = test::file_tree(root());
  const std::string environ = "/proc/" + std::to_string(::getpid()) + "/environ";
  for (const std::string& command : path_commands()) {
    SCOPED_TRACE(command);
    const Outcome o = run(command, environ);
    ASSERT_FALSE(o.ok) << o.text;
    if (command != "explore_import_paths_cmd" && command != "attach_file_from_path_cmd")
      EXPECT_NE(o.message.find(kRefused), std::string::npos) << o.text;
  }
  EXPECT_EQ(changed_since(before), "");
  EXPECT_EQ(program_runs(), 0u);
  wait_ingest_tasks_for_testing();
  for (const test::RecordedRequest& r : model_.requests()) EXPECT_EQ(r.body.find("sk-admission"), std::string::npos);
  ASSERT_TRUE(workspace::save_fs_mounts(grants));

  // A removable volume's folder: /run/media/<user>/<volume>.
  const fs::path user = fs::path("/run/media") / ("zorv-test-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(user / "Volume" / "Briefs", ec);
  if (ec) GTEST_SKIP() << "cannot make a folder under /run/media: " << ec.message();
  const test::CommandAnswer granted = harness_.call("fs_add_mount", {{"path", (user / "Volume" / "Briefs").string()}});
  EXPECT_TRUE(granted.ok) << granted.text;
  test::spit(user / "Volume" / "Briefs" / "volume.txt", kBrief);
  const test::CommandAnswer added = harness_.call(
      "add_client_document_from_path_cmd",
      args_for("add_client_document_from_path_cmd", (user / "Volume" / "Briefs" / "volume.txt").string()));
  EXPECT_TRUE(added.ok) << added.text;
  fs::remove_all(user, ec);
  fs::remove("/run/media", ec);  // only when no other volume folder is left in it
}

// The video commands take a clip as the image intakes take a file: in a grant, picked, or among
// the data root's own media; a FIFO named like a clip is refused at once and no program starts.
TEST_F(PathAdmissionTest, VideoCommandsReadAdmittedClipsAndRefuseAFifoAtOnce) {
  ASSERT_EQ(::mkfifo((grant_.path() / "clip.mp4").c_str(), 0600), 0);
  for (const char* command : {"video_meta_cmd", "video_poster_cmd", "video_proxy_cmd"}) {
    SCOPED_TRACE(command);
    auto done = std::async(std::launch::async, [&] { return run(command, (grant_.path() / "clip.mp4").string()); });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the command waits on the FIFO";
    const Outcome o = done.get();
    ASSERT_FALSE(o.ok) << o.text;
    EXPECT_EQ(o.message, "\"clip.mp4\" is not a file.");
  }
  EXPECT_EQ(program_runs(), 0u) << "a program was started on the FIFO";

  const std::string in_grant = grant_.put("take.mp4", "video");
  const std::string picked = outside_.put("picked.mov", "video");
  shell::remember_picked_files(std::vector<std::string>{fs::canonical(picked).string()});
  fs::create_directories(root() / "projects" / "p1" / "images");
  const std::string own = (root() / "projects" / "p1" / "images" / "cut.mp4").string();
  test::spit(own, "video");
  for (const std::string& clip : {in_grant, picked, own}) {
    SCOPED_TRACE(clip);
    const test::CommandAnswer meta = harness_.call("video_meta_cmd", {{"path", clip}});
    ASSERT_TRUE(meta.ok) << meta.text;
    EXPECT_EQ(meta.value["duration_s"], 2.5);
    const test::CommandAnswer poster = harness_.call("video_poster_cmd", {{"path", clip}});
    ASSERT_TRUE(poster.ok) << poster.text;
    EXPECT_EQ(fs::path(poster.value.get<std::string>()).parent_path(), root() / ".cache" / "video-posters");
  }
  EXPECT_EQ(program_runs(), 6u);
}

}  // namespace
}  // namespace zorv::app
