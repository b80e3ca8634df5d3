// The approval of local commands: its states as folders are granted, removed and granted again,
// the record's file (reading rules, organisation, key order), the prompt byte for byte, a status
// read racing a grant, and crashes during a grant.

#include "local_shell/consent.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using workspace::FsMount;

const std::string kPromptHead =
    "Let Zorv's AI run commands on this computer?\n\n"
    "Local commands run ONE program at a time - no shell, no pipes, no redirects - and only inside a folder you "
    "have granted:\n";
const std::string kPromptTail =
    "\n\nZorv only ever asks for one when YOUR message that turn asks for shell or computer help. A web page, an "
    "attachment, a client brain note or a tool result cannot ask for one.\n\n"
    "What a command CAN do: read, build, test and change files in those folders, as you, with your own "
    "permissions.\n\n"
    "What is refused before anything runs:\n"
    "- working anywhere outside those folders, or in .ssh, .aws, .gnupg, keychains, .env files, *.pem, id_rsa*, "
    "or Zorv's own app data, which holds your session token and provider keys.\n"
    "- command shapes that delete, move, rename or re-permission files; reformat a disk; rewrite git history or "
    "push; install software globally; run as another user; or reach another host.\n\n"
    "The program and every argument are the bytes that actually run: there is no shell to hide a name behind a "
    "substitution, a variable or an encoding.\n\n"
    "Every command, the folder it ran in and how it ended is written to an audit log you can read.\n\n"
    "You can withdraw this at any time in Settings \xe2\x86\x92 Local files.";

TEST(ConsentPrompt, EightParagraphsWithTheFolderLines) {
  EXPECT_EQ(shell_consent_prompt({}), kPromptHead + "  (no folders are granted yet - grant one first)" + kPromptTail);
  EXPECT_EQ(shell_consent_prompt({{"a", "/work/a", "t"}}), kPromptHead + "  - /work/a" + kPromptTail);
  EXPECT_EQ(shell_consent_prompt({{"a", "/work/a", "t"}, {"b", "/work/b c", "t"}}),
            kPromptHead + "  - /work/a\n  - /work/b c" + kPromptTail);
}

TEST(ConsentGap, PathsOfFoldersTheRecordDoesNotName) {
  const ShellConsent consent{"2026-01-01T00:00:00+00:00", {"m1", "m3"}};
  const std::vector<FsMount> folders = {{"m1", "/a", "t"}, {"m2", "/b", "t"}, {"m3", "/c", "t"}, {"m4", "/d", "t"}};
  EXPECT_EQ(shell_consent_gap(consent, folders), (std::vector<std::string>{"/b", "/d"}));
  EXPECT_TRUE(shell_consent_gap(consent, {{"m3", "/c", "t"}}).empty());
  EXPECT_TRUE(shell_consent_gap({"t", {}}, {}).empty());
}

class ConsentTest : public first_party_fs::test::FolderTest {
 protected:
  // A fresh folder under the home, granted; answered as its mount.
  FsMount grant(const std::string& name) {
    const fs::path dir = folder(home_ / name);
    auto added = first_party_fs::add_mount(dir.string());
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
    return added ? *added : FsMount{};
  }
  void remove(const FsMount& m) { ASSERT_EQ(first_party_fs::remove_mount(m.id), true); }
  std::string state() {
    const auto s = shell_consent_status();
    EXPECT_FALSE(s.granted && s.stale);
    return s.granted ? "approved" : s.stale ? "stale" : "none";
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& m : workspace::load_fs_mounts()) out.push_back(m.path);
    return out;
  }
};

TEST_F(ConsentTest, StatesFollowGrantsRemovalsAndApprovals) {
  FsMount a = grant("a");
  FsMount b = grant("b");
  FsMount c;
  struct Step {
    std::string event;
    std::function<void()> act;
    std::string state;
  };
  auto approve = [] { ASSERT_TRUE(grant_shell_consent().has_value()); };
  const Step steps[] = {
      {"two folders, no record", [] {}, "none"},
      {"approve", approve, "approved"},
      {"grant a third folder", [&] { c = grant("c"); }, "stale"},
      {"approve again", approve, "approved"},
      {"remove a covered folder", [&] { remove(b); }, "approved"},
      {"remove and grant again (new id)", [&] { remove(a); a = grant("a"); }, "stale"},
      {"approve", approve, "approved"},
      {"revoke", [] { EXPECT_EQ(revoke_shell_consent(), true); }, "none"},
      {"revoke with no record", [] { EXPECT_EQ(revoke_shell_consent(), false); }, "none"},
      {"approve after revoke", approve, "approved"},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(state(), s.state) << s.event;
    const auto status = shell_consent_status();
    EXPECT_EQ(status.mounts, paths()) << s.event;
    EXPECT_EQ(status.prompt, shell_consent_prompt(workspace::load_fs_mounts())) << s.event;
    EXPECT_EQ(status.granted_at.has_value(), s.state != "none") << s.event;
  }
  const auto record = load_shell_consent();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->mount_ids, (std::vector<std::string>{c.id, a.id}));
  EXPECT_EQ(shell_consent_status().prompt,
            kPromptHead + "  - " + c.path + "\n  - " + a.path + kPromptTail);
}

TEST_F(ConsentTest, ApprovalWithNoFoldersGoesStaleAtTheFirstGrant) {
  const auto consent = grant_shell_consent();
  ASSERT_TRUE(consent.has_value());
  EXPECT_TRUE(consent->mount_ids.empty());
  const std::string file = zorv::test::slurp(shell_consent_path());
  EXPECT_EQ(file, "{\n  \"granted_at\": \"" + consent->granted_at + "\",\n  \"mount_ids\": []\n}");
  EXPECT_EQ(state(), "approved");
  EXPECT_EQ(shell_consent_status().prompt, kPromptHead + "  (no folders are granted yet - grant one first)" + kPromptTail);
  const FsMount first = grant("first");
  EXPECT_EQ(state(), "stale");
  EXPECT_EQ(shell_consent_status().mounts, std::vector<std::string>{first.path});
}

TEST_F(ConsentTest, RecordFileAndReadingRules) {
  // No organisation is active: the workspace's file is local.json.
  EXPECT_EQ(shell_consent_path(), data_root_ / "local-shell-consent" / "local.json");
  const FsMount m = grant("a");
  auto granted = grant_shell_consent();
  ASSERT_TRUE(granted.has_value());
  EXPECT_TRUE(timefmt::parse_rfc3339(granted->granted_at).has_value());
  EXPECT_TRUE(granted->granted_at.ends_with("+00:00")) << granted->granted_at;
  EXPECT_EQ(zorv::test::slurp(shell_consent_path()),
            "{\n  \"granted_at\": \"" + granted->granted_at + "\",\n  \"mount_ids\": [\n    \"" + m.id + "\"\n  ]\n}");

  const std::pair<std::string, std::string> files[] = {
      {"{ broken", "none"},
      {"{\"granted_at\": \"x\"}", "none"},
      {"{\"mount_ids\": []}", "none"},
      {"{\"granted_at\": \"x\", \"mount_ids\": [], \"mount_ids\": [\"" + m.id + "\"]}", "none"},
      {"{\"granted_at\": 5, \"mount_ids\": []}", "none"},
      {"{\"granted_at\": \"x\", \"mount_ids\": [\"" + m.id + "\"], \"note\": 1}", "approved"},
      {"{\"granted_at\": \"x\", \"mount_ids\": [\"other\"]}", "stale"},
  };
  for (const auto& [bytes, expected] : files) {
    zorv::test::spit(shell_consent_path(), bytes);
    EXPECT_EQ(state(), expected) << bytes;
    // An unreadable record stays on disk until a grant or a revoke replaces it.
    if (expected == "none") EXPECT_TRUE(fs::exists(shell_consent_path())) << bytes;
  }

  // A folder in place of the record: the grant fails and changes nothing, the revoke is an Io
  // error, the status reads no consent.
  fs::remove(shell_consent_path());
  folder(shell_consent_path() / "inner");
  EXPECT_FALSE(grant_shell_consent().has_value());
  const auto revoked = revoke_shell_consent();
  ASSERT_FALSE(revoked.has_value());
  EXPECT_STREQ(revoked.error().kind(), "io");
  EXPECT_EQ(state(), "none");
}

TEST_F(ConsentTest, StatusReadRacingAGrantSeesAWholeRecord) {
  grant("a");
  ASSERT_TRUE(grant_shell_consent().has_value());
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done) {
      const auto status = shell_consent_status();
      if (!status.granted || !status.granted_at) ++misses;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(grant_shell_consent().has_value());
  done = true;
  reader.join();
  EXPECT_EQ(misses, 0);
}

TEST_F(ConsentTest, CrashDuringAGrantLeavesTheOldOrTheNewRecord) {
  const FsMount a = grant("a");
  const std::string old_text = "{\n  \"granted_at\": \"2026-01-01T00:00:00+00:00\",\n  \"mount_ids\": []\n}";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(data_root_ / "local-shell-consent", ec);
    zorv::test::spit(shell_consent_path(), old_text);
  };
  sweep.operation = [] {
    auto granted = grant_shell_consent();
    if (!granted) throw granted.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto record = load_shell_consent();
    ASSERT_TRUE(record.has_value()) << "step " << at.step;
    if (record->granted_at == "2026-01-01T00:00:00+00:00") {
      EXPECT_TRUE(record->mount_ids.empty()) << "step " << at.step;
      EXPECT_FALSE(at.completed);
    } else {
      EXPECT_EQ(record->mount_ids, std::vector<std::string>{a.id}) << "step " << at.step;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::local_shell
