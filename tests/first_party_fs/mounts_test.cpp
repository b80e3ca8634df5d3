// Granting and removing folders over real temporary folders: the refusals in the order of the
// grant's steps, tilde forms, links, folders that vanish and come back, the refusal of folders
// that hold the application's own data, overlapping changes and crashes during a save.

#include "first_party_fs/mounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "core/ids.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/paths.hpp"
#include "support/crash_harness.hpp"

namespace zorv::first_party_fs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::client_error;

// Changes the list of granted folders through add_mount and remove_mount and then checks three
// things: the answer, the stored list and, where nothing may change, the bytes of the file. Stored
// mounts and live mounts are kept apart: the store holds what was granted, while live_mounts gives
// those whose folder is still there under its stored path. Most tests build their folders first,
// since a grant resolves a real path. The later tests put the store under stress with threads, a
// damaged file and simulated crashes.
class MountsTest : public test::FolderTest {
 protected:
  // For grants that must succeed. A failure is recorded with its message and an empty mount is
  // returned, so the test goes on without dereferencing an error.
  FsMount grant(const fs::path& p) {
    auto added = add_mount(p.string());
    EXPECT_TRUE(added.has_value()) << p << ": " << (added ? "" : added.error().message());
    return added ? *added : FsMount{};
  }
  std::vector<std::string> stored_paths() {
    std::vector<std::string> out;
    for (const auto& m : workspace::load_fs_mounts()) out.push_back(m.path);
    return out;
  }
};

TEST_F(MountsTest, RefusalsInStepOrder) {
  const fs::path work = folder(home_ / "Projects" / "Work");
  folder(home_ / "Projects" / "Work" / "Sub");
  folder(home_ / "Projects" / "Work2");
  const fs::path notes = file(home_ / "notes.txt");
  folder(xdg_ / "ZORV" / "cache");
  // The 409 cases need an existing grant. The bytes saved after it are compared at the end to show
  // that no refusal wrote the file.
  grant(work);
  const std::string before = zorv::test::slurp(mounts_file());
  const std::string w = work.string();
  const std::string em = "\u2014";

  struct Case {
    std::string input;
    int status;
    std::string text;
  };
  // Several inputs break more than one rule, and the expected text shows which check comes first.
  // The base folder holds both the data root and the granted Work, yet it gets the 400 about app
  // data and not the 409. Messages quote the input after trimming but before tilde expansion or
  // resolving, as "~/Projects/Work/../Work" shows. The ZORV folder below the per-user data folder
  // counts as app data as well, although the data root is set elsewhere.
  const Case cases[] = {
      {"", 400, "no folder given"},
      {" \t\n", 400, "no folder given"},
      {"Projects/Work", 400, "grant an absolute folder path"},
      {"~nobody/Work", 400, "grant an absolute folder path"},
      {" ./x ", 400, "grant an absolute folder path"},
      {w + "/missing", 400, "\"" + w + "/missing\" is not a folder you can grant (No such file or directory)"},
      {notes.string(), 400, "\"" + notes.string() + "\" is a file, not a folder"},
      {"/", 400, "granting a whole filesystem root is not allowed " + em + " grant a folder inside it"},
      {"/..", 400, "granting a whole filesystem root is not allowed " + em + " grant a folder inside it"},
      {"~", 400, "granting your entire home folder is not allowed " + em + " grant a folder inside it"},
      {home_.string() + "/", 400, "granting your entire home folder is not allowed " + em + " grant a folder inside it"},
      {data_root_.string(), 400, "that folder is Zorv's own app data " + em + " it is never mountable"},
      {(data_root_ / "fs-mounts").string(), 400, "that folder is Zorv's own app data " + em + " it is never mountable"},
      {(xdg_ / "ZORV" / "cache").string(), 400, "that folder is Zorv's own app data " + em + " it is never mountable"},
      {(data_root_.parent_path()).string(), 400,
       "\"" + data_root_.parent_path().string() + "\" contains Zorv's own app data, which is never mountable " + em +
           " grant a folder inside it"},
      {xdg_.string(), 400,
       "\"" + xdg_.string() + "\" contains Zorv's own app data, which is never mountable " + em + " grant a folder inside it"},
      {base_.string(), 400,
       "\"" + base_.string() + "\" contains Zorv's own app data, which is never mountable " + em + " grant a folder inside it"},
      {w, 409, "\"" + w + "\" is already granted"},
      {w + "/", 409, "\"" + w + "/\" is already granted"},
      {"  ~/Projects/Work/../Work  ", 409, "\"~/Projects/Work/../Work\" is already granted"},
      {w + "/Sub", 409, "\"" + w + "/Sub\" is inside the already-granted \"" + w + "\""},
      {(home_ / "Projects").string(), 409,
       "\"" + (home_ / "Projects").string() + "\" contains the already-granted \"" + w + "\""},
  };
  for (const auto& c : cases) {
    auto added = add_mount(c.input);
    ASSERT_FALSE(added.has_value()) << c.input;
    EXPECT_EQ(client_error(added.error()), std::make_pair(c.status, c.text)) << c.input;
  }
  EXPECT_EQ(zorv::test::slurp(mounts_file()), before);  // nothing was written

  // Component by component: Work2 is not inside Work.
  const FsMount work2 = grant(home_ / "Projects" / "Work2");
  EXPECT_EQ(work2.path, (home_ / "Projects" / "Work2").string());
  // New grants are added at the end, so the list keeps the order of granting.
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{w, work2.path}));
}

// The new mount: a fresh UUID, the canonical path, the time of the grant in UTC.
TEST_F(MountsTest, TildeFormsAreTrimmedExpandedAndStoredCanonical) {
  folder(home_ / "Work" / "Client A");
  // Trimming takes only the outer blanks and the newline; the blank inside "Client A" belongs to
  // the name. The trailing "/." disappears when the path is made canonical.
  auto added = add_mount("  ~/Work/Client A/.  \n");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(ids::is_uuid(added->id));
  // 32 hex digits and 4 hyphens make 36 characters, which pins the hyphenated form.
  EXPECT_EQ(added->id.size(), 36u);
  EXPECT_EQ(added->path, (home_ / "Work" / "Client A").string());
  EXPECT_TRUE(added->added_at.find("+00:00") != std::string::npos) << added->added_at;
  // Read back from disk, the record equals the one returned, so a caller can use the returned id
  // for a later removal.
  EXPECT_EQ(workspace::load_fs_mounts(), std::vector<FsMount>{*added});
  // The file is the store's pretty-printed array with the keys in record order.
  EXPECT_EQ(Json::parse(zorv::test::slurp(mounts_file())),
            Json::parse(R"([{"id":")" + added->id + R"(","path":)" + Json(added->path).dump() +
                        R"(,"added_at":")" + added->added_at + R"("}])"));
}

TEST_F(MountsTest, ExpandTilde) {
  const std::string h = home_.string();
  // Only a lone tilde or one followed by a slash is expanded. "~user/a" and "~~" stay as written,
  // and a tilde further along the path is an ordinary name. "~/" keeps its slash.
  const std::pair<std::string, std::string> cases[] = {
      {"~", h}, {"~/", h + "/"}, {"~/a/b", h + "/a/b"}, {"~user/a", "~user/a"},
      {"a/~", "a/~"}, {"/x/~/y", "/x/~/y"}, {"~~", "~~"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_tilde(in).string(), out) << in;

  // Without $HOME the password database names the home folder.
  passwd* pw = ::getpwuid(::getuid());
  const std::string db = pw && pw->pw_dir ? pw->pw_dir : "";
  // An unset and an empty HOME must act alike; an empty one taken literally would turn "~/a" into
  // "/a".
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set("HOME", value);
    // With no home folder known from either source, the tilde stays in place and the path is not
    // absolute.
    if (db.empty()) {
      EXPECT_EQ(expand_tilde("~/a").string(), "~/a");
    } else {
      EXPECT_EQ(expand_tilde("~/a").string(), db + "/a");
      EXPECT_EQ(home_folder(), fs::path(db));
    }
  }
}

TEST_F(MountsTest, ALinkIsStoredAsItsTargetAndASecondLinkIsAlreadyGranted) {
  const fs::path target = folder(base_ / "shared" / "target");
  fs::create_directory_symlink(target, base_ / "link1");
  // This link is relative and the first is absolute, yet both lead to the same folder. Comparison
  // by target finds the duplicate, which the text of the links would not show.
  fs::create_directory_symlink("shared/target", base_ / "link2");
  const FsMount m = grant(base_ / "link1");
  EXPECT_EQ(m.path, target.string());
  auto again = add_mount((base_ / "link2").string());
  ASSERT_FALSE(again.has_value());
  // The message quotes the link that was passed in, not the target it resolves to.
  EXPECT_EQ(client_error(again.error()),
            std::make_pair(409, "\"" + (base_ / "link2").string() + "\" is already granted"));
}

TEST_F(MountsTest, AVanishedFolderIsListedButNotLiveUntilItComesBack) {
  const fs::path gone = folder(base_ / "work" / "gone");
  const fs::path kept = folder(base_ / "work" / "kept");
  const FsMount a = grant(gone);
  const FsMount b = grant(kept);
  ASSERT_EQ(live_mounts().size(), 2u);

  fs::remove_all(gone);
  // Listing the stored mounts does not drop the vanished one. Its record keeps its place, so the
  // folder can become live again without a new grant.
  EXPECT_EQ(workspace::load_fs_mounts(), (std::vector<FsMount>{a, b}));
  const auto live = live_mounts();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].mount, b);
  EXPECT_EQ(live[0].canonical, kept);
  // The path is still in the stored list, but the folder check comes before the duplicate check,
  // so the answer is that it is no folder.
  auto refused = add_mount(gone.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(client_error(refused.error()).second,
            "\"" + gone.string() + "\" is not a folder you can grant (No such file or directory)");

  folder(gone);
  // Making the folder again is enough: whether a mount is live is worked out on each call.
  EXPECT_EQ(live_mounts().size(), 2u);
  refused = add_mount(gone.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(client_error(refused.error()), std::make_pair(409, "\"" + gone.string() + "\" is already granted"));

  // A stored path that now leads through a link elsewhere is not live either.
  fs::remove_all(gone);
  // The stored path exists again but now resolves to another folder. Taking it as live would let
  // the old grant open whatever the link points to.
  fs::create_directory_symlink(kept, gone);
  ASSERT_EQ(live_mounts().size(), 1u);
  EXPECT_EQ(live_mounts()[0].mount, b);
}

// A folder that holds the data root only through the path the data root is written with (a link
// inside it) is refused too; its sibling is not.
TEST_F(MountsTest, AFolderHoldingALinkToTheDataRootIsRefused) {
  const fs::path holder = folder(base_ / "holder");
  fs::create_directory_symlink(data_root_, holder / "app");
  set("ZORV_DATA_ROOT", (holder / "app").string());
  // The holder's real path does not contain the real data root, which lies under base_/data. The
  // refusal therefore depends on comparing with the root's path as written in the variable too.
  auto refused = add_mount(holder.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(client_error(refused.error()),
            std::make_pair(400, "\"" + holder.string() +
                                    "\" contains Zorv's own app data, which is never mountable \u2014 grant a "
                                    "folder inside it"));
  // The root's real folder and its parent are refused through the canonical form.
  EXPECT_FALSE(add_mount(data_root_.string()).has_value());
  EXPECT_FALSE(add_mount(data_root_.parent_path().string()).has_value());
  // Lies next to the data root under the same parent. The parent is refused because it contains
  // the root, but a sibling contains nothing of it.
  const FsMount sibling = grant(folder(base_ / "data" / "sibling"));
  EXPECT_EQ(sibling.path, (base_ / "data" / "sibling").string());
}

TEST_F(MountsTest, RemoveMatchesTheIdExactlyAndKeepsTheOthersOrder) {
  const FsMount a = grant(folder(base_ / "w" / "a"));
  const FsMount b = grant(folder(base_ / "w" / "b"));
  const FsMount c = grant(folder(base_ / "w" / "c"));
  const std::string before = zorv::test::slurp(mounts_file());
  // Near misses of a real id: a blank before or after it, the empty string and the upper-case
  // form. None is trimmed or folded, so none may remove the mount.
  for (const std::string& id : {std::string("nope"), " " + b.id, b.id + " ", std::string(), [&] {
         std::string upper = b.id;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         return upper;
       }()}) {
    auto removed = remove_mount(id);
    ASSERT_TRUE(removed.has_value());
    // An unknown id is a normal answer of false, not an error, and the check after the loop shows
    // that the file's bytes stay the same.
    EXPECT_FALSE(*removed) << id;
  }
  EXPECT_EQ(zorv::test::slurp(mounts_file()), before);

  auto removed = remove_mount(b.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(workspace::load_fs_mounts(), (std::vector<FsMount>{a, c}));
  // No file at all: nothing to remove, nothing written.
  fs::remove(mounts_file());
  removed = remove_mount(a.id);
  ASSERT_TRUE(removed.has_value());
  // A file that does not exist counts as an empty list, so the removal succeeds with false and
  // must not create the file.
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(mounts_file()));
}

TEST_F(MountsTest, OverlappingChangesAllLand) {
  // This mount is removed while the others are being added. The second one must survive, which
  // shows that no writer saves a list it read before another's change.
  const FsMount early = grant(folder(base_ / "w" / "early"));
  const FsMount kept = grant(folder(base_ / "w" / "kept"));
  constexpr int kGrants = 8;
  std::vector<fs::path> folders;
  // The folders are made before the threads start, so the threads compete only in changing the
  // list.
  for (int i = 0; i < kGrants; ++i) folders.push_back(folder(base_ / "w" / ("f" + std::to_string(i))));

  // Eight grants and one removal make nine arrivals. The last arrival releases all the threads
  // together, which makes overlap likely.
  std::latch go(kGrants + 1);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
  // joins.
  std::vector<int> failures(kGrants + 1, 0);
  for (int i = 0; i < kGrants; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (!add_mount(folders[i].string())) failures[i] = 1;
    });
  }
  threads.emplace_back([&] {
    go.arrive_and_wait();
    auto removed = remove_mount(early.id);
    if (!removed || !*removed) failures[kGrants] = 1;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);

  const auto stored = workspace::load_fs_mounts();
  // Two mounts at the start, eight added and one removed leave nine.
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kGrants + 1));
  EXPECT_EQ(stored[0], kept);
  // The order in which the threads finish is open, so the new paths are compared as sets. Only the
  // kept mount has a fixed place, at the front.
  std::set<std::string> paths, expected;
  for (std::size_t i = 1; i < stored.size(); ++i) paths.insert(stored[i].path);
  for (const auto& f : folders) expected.insert(f.string());
  EXPECT_EQ(paths, expected);
}

// A present file that cannot be read is never replaced by a shorter list: every change fails
// with the store's error, which names the file.
TEST_F(MountsTest, ADamagedFileFailsEveryChangeAndStaysAsItIs) {
  const fs::path f = folder(base_ / "w" / "f");
  // JSON that breaks off after the path: the object and the array are never closed. It still shows
  // an id, which the removal below tries in vain.
  zorv::test::spit(mounts_file(), "[{\"id\":\"m1\",\"path\":\"/x\"");
  const std::string before = zorv::test::slurp(mounts_file());
  // The empty and the relative input would normally get a 400. Here they fail with the store's
  // error as well, so the list is read before the input is judged.
  for (const std::string& input : {f.string(), std::string(), std::string("relative")}) {
    auto added = add_mount(input);
    ASSERT_FALSE(added.has_value()) << input;
    EXPECT_FALSE(added.error().is<app_error::Client>()) << added.error().message();
    EXPECT_NE(added.error().message().find(mounts_file().filename().string()), std::string::npos)
        << added.error().message();
  }
  auto removed = remove_mount("m1");
  EXPECT_FALSE(removed.has_value());
  EXPECT_EQ(zorv::test::slurp(mounts_file()), before);
  // With an unreadable list no folder is live, so a damaged file grants no access.
  EXPECT_TRUE(live_mounts().empty());
}

// After a crash at any durable step of a grant or a removal the file reads as the old or the
// new list, never as an empty one.
TEST_F(MountsTest, CrashDuringAGrantOrARemovalLeavesTheOldOrTheNewList) {
  const fs::path a = folder(base_ / "w" / "a");
  const fs::path b = folder(base_ / "w" / "b");
  const fs::path c = folder(base_ / "w" / "c");
  // Fixed ids and times let the stored list be compared exactly with this one after each step.
  const std::vector<FsMount> old{{"11111111-1111-4111-8111-111111111111", a.string(), "2026-01-01T00:00:00+00:00"},
                                 {"22222222-2222-4222-8222-222222222222", b.string(), "2026-01-01T00:00:00+00:00"}};
  struct Op {
    const char* name;
    std::function<void()> run;
    // Tells whether a list is the finished result. A grant creates a fresh id and time, so its
    // check compares the two old records and only the path of the third; a removal can be compared
    // whole.
    std::function<bool(const std::vector<FsMount>&)> is_new;
  };
  const Op ops[] = {
      {"grant",
       [&] {
         auto added = add_mount(c.string());
         // The operation returns nothing, so a refusal is thrown and cannot pass for a finished
         // change.
         if (!added) throw added.error();
       },
       [&](const std::vector<FsMount>& l) {
         return l.size() == 3 && l[0] == old[0] && l[1] == old[1] && l[2].path == c.string();
       }},
      {"removal",
       [&] {
         auto removed = remove_mount(old[0].id);
         if (!removed) throw removed.error();
       },
       [&](const std::vector<FsMount>& l) { return l == std::vector<FsMount>{old[1]}; }},
  };
  for (const Op& op : ops) {
    zorv::test::CrashSweep sweep;
    sweep.setup = [&] {
      // Clears the whole store folder before writing the old list, so files left by an interrupted
      // save cannot affect the next start.
      fs::remove_all(data_root_ / "fs-mounts");
      store(old);
    };
    sweep.operation = op.run;
    sweep.check = [&](const zorv::test::CrashPoint& at) {
      // The checked loader returns an error for a damaged file, so a half-written list fails here
      // and is not taken for a short one.
      auto loaded = workspace::load_fs_mounts_checked();
      ASSERT_TRUE(loaded.has_value()) << op.name << " step " << at.step;
      EXPECT_TRUE(*loaded == old || op.is_new(*loaded)) << op.name << " step " << at.step;
      // Once the operation has completed, the old list is no longer acceptable: the change must be
      // on disk.
      if (at.completed) EXPECT_TRUE(op.is_new(*loaded)) << op.name;
    };
    // A sweep that reports zero fails, since the checks above would then prove nothing.
    EXPECT_GT(zorv::test::run_crash_sweep(sweep), 0u) << op.name;
  }
}

}  // namespace
}  // namespace zorv::first_party_fs
