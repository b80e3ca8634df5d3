// The client document commands through the dispatcher: what each one answers, the brain
// operations it queues and whether it starts the document ingest, with a recording opener
// behind the application handle and a Downloads folder of the test's own.

#include "app/document_commands.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../workspace/workspace_test_util.hpp"
#include "app/document_ingest.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Keeps the URLs it is handed instead of opening them, so a test can compare the exact path and
// also see that a refused document never got this far. The lock lets the recording happen on
// another thread than the test's.
class DocumentOpener : public shell::Opener {
 public:
  void open_url(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
  }
  void reveal_item(const fs::path&) override {}
  std::mutex mu;
  std::vector<std::string> opened;
};

class DocumentCommandsTest : public test::TempRootTest {
 protected:
  // The initialisers follow the order in which the members are declared: `app_` needs `rt_` and
  // `opener_`, and `harness_` needs a handle from `app_`. Moving a member up or down can hand an
  // unbuilt one to the next.
  DocumentCommandsTest()
      : app_(rt_, shell::Plugins{opener_, nullptr, nullptr, nullptr}),
        harness_(Context{std::make_shared<shell::AppHandle>(app_.handle()), nullptr, nullptr}) {
    register_document_commands(harness_.dispatcher());
    window_ = app_.create_window(shell::WindowConfig{});
  }
  // The runs the commands started end before the data root goes.
  ~DocumentCommandsTest() override { wait_ingest_tasks_for_testing(); }
  test::CommandAnswer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }
  // How many ingest runs were started while `f` ran: each run here has no key or nothing to
  // read, so it sends exactly one "doc-ingest" event.
  template <class F>
  int ingest_starts(F f) {
    // The listener holds its own reference to the counter, and the counter is atomic because the
    // event may come from the thread of the run.
    auto runs = std::make_shared<std::atomic<int>>(0);
    const std::uint64_t id = window_->listen("doc-ingest", [runs](std::string_view, std::string_view payload) {
      if (Json::parse(payload)["clientId"] == "c1") ++*runs;
    });
    f();
    // The wait comes before `unlisten`: a run still going when the listener is removed would not
    // be counted, and a start would look like none.
    wait_ingest_tasks_for_testing();
    window_->unlisten(id);
    return runs->load();
  }
  fs::path docs() const { return root() / "clients/c1/documents"; }

  std::shared_ptr<DocumentOpener> opener_ = std::make_shared<DocumentOpener>();
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_;
  test::CommandHarness harness_;
  test::InstalledBrainOps ops_;
  std::shared_ptr<shell::Window> window_;
};

TEST_F(DocumentCommandsTest, AddsStartTheIngestOnlyWhenTheyStoreSomething) {
  test::CommandAnswer added;
  EXPECT_EQ(ingest_starts([&] {
              // 104 and 105 are the bytes of "hi". With a null `docType` the type is filled in, as
              // the queued operation shows further down: brief.txt becomes "Campaign brief".
              added = call("add_client_document_cmd",
                           {{"clientId", "c1"}, {"fileName", "brief.txt"}, {"data", {104, 105}}, {"docType", nullptr}});
            }),
            1);
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_EQ(added.value.size(), 1u);
  EXPECT_EQ(added.value[0]["name"], "brief.txt");
  EXPECT_EQ(added.value[0]["ingest"], Json::parse(R"({"state":"pending","items":0,"reason":null})"));
  // Checked on the raw text, because `Json` sorts the keys of an object when it parses and the
  // order would be lost in `added.value`.
  EXPECT_EQ(added.text.substr(0, 9), "[{\"name\":");  // the record's own key order
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"doc_add", "c1", "brief.txt:Campaign brief"}}));

  const struct {
    const char* command;
    Json args;
    // Null where the refusal is asserted but not its wording.
    const char* message;
  } refused[] = {
      {"add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "a/b.pdf"}, {"data", Json::array()}},
       "io: Invalid name: \"a/b.pdf\""},
      {"add_client_document_cmd", {{"clientId", "c1"}, {"fileName", ".doc-meta.json"}, {"data", Json::array()}},
       "request rejected (400): Document names cannot begin with a dot."},
      {"add_client_document_cmd", {{"clientId", "../x"}, {"fileName", "a.pdf"}, {"data", Json::array()}},
       "io: Invalid name: \"../x\""},
      {"add_client_document_from_path_cmd", {{"clientId", "c1"}, {"path", (root() / "missing.pdf").string()}},
       nullptr},
  };
  for (const auto& c : refused) {
    test::CommandAnswer a;
    EXPECT_EQ(ingest_starts([&] { a = call(c.command, c.args); }), 0) << c.args.dump();
    ASSERT_FALSE(a.ok) << c.args.dump();
    if (c.message) EXPECT_EQ(a.value["message"], c.message);
  }
  // Still the one operation from brief.txt: the four refused adds queued nothing.
  EXPECT_EQ(ops_->calls().size(), 1u);

  test::spit(root() / "pick/notes.md", "# notes");
  // A folder the user granted: the path intake admits it.
  ASSERT_TRUE(workspace::save_fs_mounts({{"m1", (root() / "pick").string(), "2026-01-01T00:00:00Z"}}));
  // The path given is the folder, not the file in it, and notes.md is taken in from there. One
  // call starts one run.
  EXPECT_EQ(ingest_starts([&] {
              added = call("add_client_document_from_path_cmd",
                           {{"clientId", "c1"}, {"path", (root() / "pick").string()}, {"docType", "Notes"}});
            }),
            1);
  ASSERT_TRUE(added.ok) << added.text;
  // The answer covers the whole document list and not just what was added: brief.txt from before
  // and notes.md.
  EXPECT_EQ(added.value.size(), 2u);
  // A type the caller gives goes into the operation as it is.
  EXPECT_EQ(ops_->calls().back(), (test::BrainOpCall{"doc_add", "c1", "notes.md:Notes"}));

  // Digest starts a run whatever there is, and answers null.
  EXPECT_EQ(ingest_starts([&] { added = call("digest_client_documents_cmd", {{"clientId", "c1"}}); }), 1);
  EXPECT_EQ(added.text, "null");
}

TEST_F(DocumentCommandsTest, ListTextAndDeleteAnswerWhatTheStoreHolds) {
  ASSERT_TRUE(call("add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "b.txt"}, {"data", {98}}}).ok);
  ASSERT_TRUE(call("add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "A.png"}, {"data", {1, 2}}}).ok);
  const test::CommandAnswer listed = call("list_client_documents_cmd", {{"clientId", "c1"}});
  ASSERT_TRUE(listed.ok);
  // A.png was added second but comes first, so the list does not follow the order of adding.
  EXPECT_EQ(listed.value[0]["name"], "A.png");
  EXPECT_EQ(listed.value[0]["ingest"]["state"], "skipped");
  EXPECT_EQ(listed.value[0]["ingest"]["reason"], "image");

  EXPECT_EQ(call("client_document_text_cmd", {{"clientId", "c1"}, {"docName", "b.txt"}}).value, "b");
  // An image, a name that was never stored, a dot file and a path out of the folder all answer
  // with success and an empty text, not with an error.
  for (const char* missing : {"A.png", "gone.txt", ".doc-meta.json", "../b.txt"}) {
    const test::CommandAnswer text = call("client_document_text_cmd", {{"clientId", "c1"}, {"docName", missing}});
    ASSERT_TRUE(text.ok) << missing;
    EXPECT_EQ(text.value, "") << missing;
  }

  // Drops the operations of the two adds, so that the comparison below sees the deletion alone.
  ops_->clear_calls();
  const test::CommandAnswer left =
      call("delete_client_documents_cmd", {{"clientId", "c1"}, {"docNames", {"A.png", "never.txt"}}});
  ASSERT_TRUE(left.ok) << left.text;
  EXPECT_EQ(left.value.size(), 1u);
  // never.txt was not stored, yet the deletion succeeds and its name still goes into the
  // operation, joined to the other by a comma. The one document left is b.txt.
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"doc_remove", "c1", "A.png,never.txt"}}));
  EXPECT_FALSE(call("delete_client_documents_cmd", {{"clientId", "c1"}, {"docNames", {".trash"}}}).ok);
}

TEST_F(DocumentCommandsTest, OpenUsesTheApplicationsOpenerAndPreviewHasNoProgramHere) {
  ASSERT_TRUE(call("add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "brief.pdf"}, {"data", {37}}}).ok);
  ASSERT_TRUE(call("add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "setup.sh"}, {"data", {35}}}).ok);
  const test::CommandAnswer opened = call("open_client_document_cmd", {{"clientId", "c1"}, {"docName", "brief.pdf"}});
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "null");
  EXPECT_EQ(opener_->opened, std::vector<std::string>{(docs() / "brief.pdf").string()});

  const test::CommandAnswer script = call("open_client_document_cmd", {{"clientId", "c1"}, {"docName", "setup.sh"}});
  EXPECT_EQ(script.value["message"], "request rejected (400): Executable documents are not opened; download them instead.");
  // The count has not moved from 1, so the script was refused before the opener was reached.
  EXPECT_EQ(opener_->opened.size(), 1u);

  const test::CommandAnswer preview = call("preview_client_document_cmd", {{"clientId", "c1"}, {"docName", "brief.pdf"}});
  ASSERT_FALSE(preview.ok);
  EXPECT_EQ(preview.value["kind"], "io");
}

TEST_F(DocumentCommandsTest, DownloadCopiesIntoTheConfiguredFolder) {
  const fs::path home = root() / "home";
  test::ScopedEnv env_home("HOME", home.string());
  test::ScopedEnv env_config("XDG_CONFIG_HOME", (root() / "xdg").string());
  // Names Incoming as the download folder. HOME points into the test root as well, so a fallback
  // to Downloads under it would show up in the last check and not touch the real home.
  test::spit(root() / "xdg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (root() / "Incoming").string() + "\"\n");
  ASSERT_TRUE(call("add_client_document_cmd", {{"clientId", "c1"}, {"fileName", "brief.pdf"}, {"data", {37}}}).ok);

  const test::CommandAnswer saved =
      call("download_client_documents_cmd", {{"clientId", "c1"}, {"docNames", {"brief.pdf", "brief.pdf"}}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.value, Json::parse(R"(["brief.pdf","brief (2).pdf"])"));
  // The document is the single byte 37, which is "%".
  EXPECT_EQ(test::slurp(root() / "Incoming/brief (2).pdf"), "%");
  EXPECT_FALSE(fs::exists(home / "Downloads"));
}

}  // namespace
}  // namespace zorv::app
