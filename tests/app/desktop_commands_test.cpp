// The desktop hand-off and dialog commands through the dispatcher: share_items_cmd with a fake
// xdg-open first on PATH (one launch for the file browser, one per file for the viewer, nothing
// for an empty list, the AirDrop refusal, an unknown destination refused by the reader),
// open_external_cmd's web-only rule, clipboard_write_cmd's fence, and the four dialogs through
// the headless dialogs and scripted answers (cancel values, defaults, picks admitted by the
// intake).

#include "app/desktop_commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/intake_commands.hpp"
#include "app/org_fixture.hpp"
#include "platform/share.hpp"
#include "platform/shell.hpp"
#include "support/command_harness.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the desktop commands by name through a test harness and checks both the answer and what is
// left on disk. The fixture puts its own bin folder at the front of PATH, so the script written by
// fake_opener is found as xdg-open before a system one. That script appends to a log, which
// launches reads back. PATH, the opener and the picked files belong to the process, so the
// constructor and destructor set and restore them around each test. Steps that count launches
// remove the log afterwards, because its lines pile up.
class DesktopCommandsTest : public test::OrgFixture {
 protected:
  DesktopCommandsTest() {
    arrange("o1");
    register_desktop_commands(harness_.dispatcher());
    // Dialogs also calls import_image_path, to see whether a path counts as picked, so the intake
    // commands must share this dispatcher.
    register_intake_commands(harness_.dispatcher());
    // getenv returns null when PATH is unset, and a std::string must not be built from null, so
    // old_path_ then stays empty.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    // No test here sets an opener of its own: launches go to whatever xdg-open PATH finds first,
    // which is what lets the script stand in.
    share::set_opener(nullptr);
  }
  ~DesktopCommandsTest() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    share::set_opener(nullptr);
    // Files picked in Dialogs are remembered outside the fixture; without this, a later test in
    // the same process would start with them already admitted.
    shell::forget_picked_files();
  }
  // A fake xdg-open that appends one line per launch: its arguments joined by '|'.
  void fake_opener() {
    const fs::path prog = bin_ / "xdg-open";
    // printf repeats its format for each argument, so one argument a.jpg logs "a.jpg|" and two
    // would log "a|b|"; echo then ends the line. The temporary stream closes at the end of the
    // statement, so the script is complete before it is made executable and run.
    std::ofstream(prog) << "#!/bin/sh\n"
                        << "printf '%s|' \"$@\" >> " << log().string() << "\necho >> "
                        << log().string() << "\n";
    ::chmod(prog.c_str(), 0755);
  }
  fs::path log() const { return root() / "xdg-open.log"; }
  // Launches are not waited for, so this rereads the log up to 200 times, 10 ms apart, until it
  // holds the expected number of lines. After about two seconds it returns what it has, and the
  // caller's comparison then shows what is missing. Lines beyond the expected number are returned
  // too if they are already there.
  std::vector<std::string> launches(std::size_t expected) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::ifstream in(log());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  // Falls back to the dumped value when the answer is not an object, so that a failed comparison
  // still shows what came back.
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  test::CommandHarness harness_;
  std::string old_path_;
  fs::path bin_;
};

TEST_F(DesktopCommandsTest, ShareItems) {
  fake_opener();
  const std::string a = (root() / "out" / "a.jpg").string();
  const std::string b = (root() / "out" / "b.jpg").string();
  const std::string c = (root() / "out" / "c.jpg").string();
  const auto finder = harness_.call("share_items_cmd", {{"destination", "finder"}, {"paths", {a, b, c}}});
  ASSERT_TRUE(finder.ok) << finder.text;
  // Three files in one folder give a single launch whose only argument is that folder, not the
  // files.
  EXPECT_EQ(launches(1), (std::vector<std::string>{(root() / "out").string() + "|"}));
  // A leftover line would count towards the next launches call: with this one still there,
  // launches(2) could return after just one of the two viewer launches.
  fs::remove(log());

  const auto photos = harness_.call("share_items_cmd", {{"destination", "photos"}, {"paths", {a, b}}});
  ASSERT_TRUE(photos.ok) << photos.text;
  auto lines = launches(2);
  std::sort(lines.begin(), lines.end());  // two launches, not waited for
  EXPECT_EQ(lines, (std::vector<std::string>{a + "|", b + "|"}));
  fs::remove(log());

  // The empty list is checked before the destination matters: airdrop answers the same 400 here,
  // not the 500 it gives for a real file below.
  for (const std::string destination : {"finder", "photos", "airdrop"}) {
    const auto empty = harness_.call("share_items_cmd", {{"destination", destination}, {"paths", Json::array()}});
    EXPECT_EQ(message(empty), "request rejected (400): Nothing to share yet.") << destination;
  }
  // Without an application there is no main thread to hop to.
  const auto airdrop = harness_.call("share_items_cmd", {{"destination", "airdrop"}, {"paths", {a}}});
  EXPECT_EQ(message(airdrop), "request rejected (500): main thread: the event loop has ended");
  const auto unknown = harness_.call("share_items_cmd", {{"destination", "dropbox"}, {"paths", {a}}});
  EXPECT_FALSE(unknown.ok);
  // The refusal quotes the unknown value and also lists the accepted ones, which is why airdrop is
  // looked for in the same text.
  EXPECT_NE(unknown.text.find("unknown variant `dropbox`"), std::string::npos) << unknown.text;
  EXPECT_NE(unknown.text.find("airdrop"), std::string::npos) << unknown.text;
  // A launch made by mistake would write its line a little later, so the test waits before
  // checking that the log removed above has not come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(log()));

  // No xdg-open to start: the opener's Io error.
  fs::remove(bin_ / "xdg-open");
  ::setenv("PATH", bin_.c_str(), 1);
  // PATH now holds only the bin folder, from which the script has just been removed, so a system
  // xdg-open cannot be found either.
  const auto missing = harness_.call("share_items_cmd", {{"destination", "photos"}, {"paths", {a}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.value("kind", ""), "io") << missing.text;
}

TEST_F(DesktopCommandsTest, OpenExternalOnlyForWebLinks) {
  fake_opener();
  const auto ok = harness_.call("open_external_cmd", {{"url", "HTTPS://x.test/a"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  // The scheme is matched without regard to case, and the address reaches the opener exactly as
  // given, capitals included.
  EXPECT_EQ(launches(1), (std::vector<std::string>{"HTTPS://x.test/a|"}));
  fs::remove(log());
  // "http://" and one more character is long enough.
  const auto shortest = harness_.call("open_external_cmd", {{"url", "http://a"}});
  ASSERT_TRUE(shortest.ok) << shortest.text;
  EXPECT_EQ(launches(1), (std::vector<std::string>{"http://a|"}));
  fs::remove(log());
  // Near misses such as "http:/x", with one slash, are refused just like other schemes, and the
  // message repeats the address unchanged.
  for (const std::string url : {"http:/x", "mailto:a@b.test", "javascript:alert(1)",
                                "ftp://x.test", "zorv://open", "", "https:/"}) {
    const auto refused = harness_.call("open_external_cmd", {{"url", url}});
    EXPECT_EQ(message(refused), "Refusing to open non-web URL: " + url) << url;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(DesktopCommandsTest, ClipboardFence) {
  const std::uint64_t g = kGeneration;
  struct Case {
    std::string what;
    Json args;
    std::string error;  // empty: written
  };
  // The generation may come without an organisation, but not the other way round. An unsafe id
  // gets its own name error and not the "workspace changed" one, although it differs from the
  // active organisation too.
  const std::vector<Case> cases = {
      {"only the organisation", {{"expectedOrgId", "o1"}}, "Clipboard account origin is incomplete."},
      {"stale generation", {{"expectedAccountGeneration", g - 1}}, account_boundary::kRefusal},
      {"another organisation", {{"expectedAccountGeneration", g}, {"expectedOrgId", "o2"}},
       "The active workspace changed before the clipboard write."},
      {"unsafe organisation id", {{"expectedAccountGeneration", g}, {"expectedOrgId", "../o1"}},
       "Invalid name: \"../o1\""},
      {"none", Json::object(), ""},
      {"current generation", {{"expectedAccountGeneration", g}}, ""},
      {"both, active organisation", {{"expectedAccountGeneration", g}, {"expectedOrgId", "o1"}}, ""},
  };
  int written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = c.args;
    args["text"] = "copy " + std::to_string(written);
    const auto a = harness_.call("clipboard_write_cmd", args);
    EXPECT_EQ(a.ok, c.error.empty()) << a.text;
    if (!c.error.empty()) {
      // Searches for the expected text inside the message, so wording around it does not matter.
      EXPECT_NE(message(a).find(c.error), std::string::npos) << a.text;
    } else {
      ++written;
    }
  }
  // Three of the seven cases carry no error, so exactly three writes must have succeeded.
  EXPECT_EQ(written, 3);
  // With no active organisation, the arguments accepted in the last case are refused: having none
  // counts as a mismatch, not as nothing to compare.
  test::arrange_orgs(std::nullopt);
  const auto none_active =
      harness_.call("clipboard_write_cmd", {{"text", "x"}, {"expectedAccountGeneration", g}, {"expectedOrgId", "o1"}});
  EXPECT_EQ(message(none_active), "The active workspace changed before the clipboard write.");
}

TEST_F(DesktopCommandsTest, Dialogs) {
  const std::string one = (root() / "look-1.jpg").string();
  const std::string two = (root() / "look-2.jpg").string();
  std::ofstream(one) << "\xff\xd8\xff\xe0";
  std::ofstream(two) << "\xff\xd8\xff\xe0";

  // A plain call has no scripted dialog answer and behaves as a cancel: a list for several images,
  // null for a single file or folder.
  EXPECT_EQ(harness_.call("pick_images", {{"title", "Add images"}}).value, Json::array());
  EXPECT_EQ(harness_.call("pick_file", {{"title", "Open"}}).value, nullptr);
  EXPECT_EQ(harness_.call("pick_directory", Json::object()).value, nullptr);
  EXPECT_EQ(harness_.call("save_text_file_cmd",
                          {{"content", "x"}, {"title", "Save"}, {"fileName", "n.md"}, {"ext", "md"}})
                .value,
            "");

  // The last argument is the list of dialog answers, each itself a list of paths, so one dialog
  // can return two files.
  const auto picked = harness_.call_with_dialogs("pick_images", {{"title", "Add images"}},
                                                 {std::vector<std::string>{one, two}});
  EXPECT_EQ(picked.value, Json::array({one, two}));
  const auto file = harness_.call_with_dialogs("pick_file", {{"title", "Open"}, {"extensions", Json::array()}},
                                               {std::vector<std::string>{two}});
  EXPECT_EQ(file.value, two);
  const auto folder = harness_.call_with_dialogs("pick_directory", Json::object(),
                                                 {std::vector<std::string>{root().string()}});
  EXPECT_EQ(folder.value, root().string());

  // A picked file is admitted by the intake; another one is not.
  const std::string unpicked = (root() / "other.jpg").string();
  // Same bytes as the picked files, so the different answers below come from the picking and not
  // from the content.
  std::ofstream(unpicked) << "\xff\xd8\xff\xe0";
  const auto admitted = harness_.call("import_image_path", {{"workspaceId", "p1"}, {"path", one}});
  EXPECT_TRUE(admitted.ok) << admitted.text;
  const auto refused = harness_.call("import_image_path", {{"workspaceId", "p1"}, {"path", unpicked}});
  EXPECT_FALSE(refused.ok);

  const fs::path target = root() / "notes.md";
  std::ofstream(target) << "old content";
  // Both rounds save over an existing file, and the whole content is compared, so text left from
  // the previous round would show.
  for (const std::string content : {"", "new content"}) {
    const auto saved = harness_.call_with_dialogs(
        "save_text_file_cmd", {{"content", content}, {"title", "Save"}, {"fileName", "notes.md"}, {"ext", "md"}},
        {std::vector<std::string>{target.string()}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value, target.string());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

}  // namespace
}  // namespace zorv::app
