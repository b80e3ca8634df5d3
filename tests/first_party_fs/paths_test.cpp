// The deny list, the protected trees and the resolution of tool paths over real folders: every
// error code of `resolve` with its message, links to denied and outside targets, targets that may
// be missing, nested mounts and mounts whose folder is gone.

#include "first_party_fs/paths.hpp"

#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"

namespace zorv::first_party_fs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::tool_error_of;

// Checks three layers that keep tools away from private files: name rules that look only at the
// spelling of a path, tests for folders that lie in or above the app's data, and `resolve`, which
// joins both with the list of granted mounts. The name rules need nothing on disk. The other tests
// run on real folders, because links, missing targets and vanished mounts change the answer. Roots
// and mounts are looked up again on later calls, so a test can change a variable, a folder or the
// stored list halfway and see the new result at once.
TEST(DenyReason, FiveRulesOnNameComponents) {
  const std::string cred = "credential directory", keychain = "OS keychain",
                    env = "environment file (may hold secrets)", key = "SSH private key",
                    pem = "certificate/key file";
  // A row with `std::nullopt` is a path that no rule may catch, often a near miss. Credential
  // folders match by whole name without regard to case, so `.SSH` hits and `.ssh2` does not.
  // "keychain" matches anywhere in a name, `id_rsa` only at its start, and `.env` alone or
  // followed by a dot. The `.pem` ending counts for the last name only: `site.pem/x` passes, and
  // `.pem` by itself is a name without an extension.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/Users/me/.ssh", cred},
      {"/Users/me/.ssh/config", cred},
      {"/Users/me/.SSH/known_hosts", cred},
      {"/a/.aws/credentials", cred},
      {"/a/.GnuPG", cred},
      {"/a/.ssh2", std::nullopt},
      {"/a/ssh", std::nullopt},
      {"/Users/me/Library/Keychains/x", keychain},
      {"/a/login.keychain-db", keychain},
      {"/a/MyKEYCHAIN", keychain},
      {"/a/.env", env},
      {"/a/.ENV.production", env},
      {"/a/.env.local/inner", env},
      {"/a/.envrc", std::nullopt},
      {"/a/.env-local", std::nullopt},
      {"/a/env", std::nullopt},
      {"/a/id_rsa", key},
      {"/a/ID_RSA.pub", key},
      {"/a/id_rsa_work/notes", key},
      {"/a/id_ed25519", std::nullopt},
      {"/a/my_id_rsa", std::nullopt},
      {"/a/site.pem", pem},
      {"/a/site.PEM", pem},
      {"/a/b.pem/.", pem},
      {"/a/..pem", pem},
      {"/a/pem", std::nullopt},
      {"/a/.pem", std::nullopt},
      {"/a/site.pem.bak", std::nullopt},
      {"/a/site.pem/x", std::nullopt},
      {"/a/b.pem/..", std::nullopt},
      {"/a/.npmrc", std::nullopt},
      {"/", std::nullopt},
      // The first matching component decides, in path order.
      {"/a/.env/.ssh/k.pem", env},
      {"/a/keychain/.ssh", keychain},
      // ".." and "." are not names: the walk goes on past them.
      {"/a/Work/../.ssh/config", cred},
      {"relative/.aws", cred},
  };
  // Streaming the path names the failing row, since the two compared values alone would not tell
  // which it was.
  for (const auto& [path, reason] : cases) EXPECT_EQ(deny_reason(path), reason) << path;
  // A name that is not UTF-8 is skipped, whatever it spells.
  EXPECT_EQ(deny_reason(fs::path(std::string("/a/.ssh\xff"))), std::nullopt);
  // Only the unreadable component is skipped. The walk still reaches `id_rsa` behind it, so a bad
  // name cannot hide a later match.
  EXPECT_EQ(deny_reason(fs::path(std::string("/a/\xff/id_rsa"))), key);
  // The broken byte sits inside the extension here, so the last name is skipped and no rule
  // applies.
  EXPECT_EQ(deny_reason(fs::path(std::string("/a/x.p\xffm"))), std::nullopt);
}

// Adds nothing to the fixture; a class of its own gives these tests their own suite name.
class ProtectedTreeTest : public test::FolderTest {};

TEST_F(ProtectedTreeTest, RootsAsWrittenAndCanonical) {
  const auto roots = protected_roots();
  // The count is asserted, not just expected, because the lines below index entries 0 to 4.
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots[0], data_root_);
  EXPECT_EQ(roots[1], xdg_ / "ZORV");
  EXPECT_EQ(roots[2], xdg_ / "com.zorv.app");
  EXPECT_EQ(roots[3], xdg_ / "Quillmora");
  EXPECT_EQ(roots[4], xdg_ / "studio.zorv.desktop");

  // Roots that do not exist are compared as written.
  ASSERT_FALSE(fs::exists(xdg_ / "Quillmora"));
  EXPECT_TRUE(in_protected_tree(xdg_ / "Quillmora"));
  EXPECT_TRUE(in_protected_tree(xdg_ / "Quillmora" / "a" / "b"));
  EXPECT_TRUE(in_protected_tree(data_root_ / "settings.json"));
  // `Quillmora2` begins with the same letters as a root but is another folder, so the comparison
  // has to go by whole components and not by string prefix.
  EXPECT_FALSE(in_protected_tree(xdg_ / "Quillmora2"));
  // A folder that holds roots is not itself inside one; `leads_protected_tree` is the test for
  // that direction.
  EXPECT_FALSE(in_protected_tree(xdg_));
  EXPECT_FALSE(in_protected_tree(data_root_.parent_path() / "rootx"));

  // A data root written through a link protects its real folder too.
  const fs::path link = base_ / "app-link";
  // Once the variable names the link, the root as written is `app-link` and its canonical form is
  // `data_root_`. Paths under both spellings must then be caught.
  fs::create_directory_symlink(data_root_, link);
  set("ZORV_DATA_ROOT", link.string());
  EXPECT_TRUE(in_protected_tree(link / "x"));
  EXPECT_TRUE(in_protected_tree(data_root_ / "x"));
  // `base_` holds both the link and the real folder, so it leads to a protected tree. The root
  // itself does not lead to one, as it is already inside.
  EXPECT_TRUE(leads_protected_tree(base_));
  EXPECT_TRUE(leads_protected_tree(data_root_.parent_path()));
  EXPECT_FALSE(leads_protected_tree(data_root_));
  EXPECT_FALSE(leads_protected_tree(base_ / "home"));

  // With XDG_DATA_HOME unset (or relative) the folder is ~/.local/share.
  set("XDG_DATA_HOME", std::string("relative/share"));
  // A relative value is passed over and the default under the home folder is used. The changed
  // result also shows that the roots are not kept from the first call.
  EXPECT_EQ(protected_roots()[1], home_ / ".local" / "share" / "ZORV");
}

// Lays out one granted folder with ordinary files, names that look denied but are not, and links
// that lead to a denied file, out of the mount or nowhere. The tests then differ only in the
// argument and in the stored mount list.
class ResolveTest : public test::FolderTest {
 protected:
  void SetUp() override {
    work_ = folder(home_ / "Work");
    file(work_ / "notes.txt");
    file(work_ / "config" / ".env", "SECRET=1");
    file(work_ / ".envrc");
    file(work_ / "pem");
    file(home_ / ".ssh" / "id_rsa");
    file(home_ / "Other" / "x.txt");
    outside_ = file(base_ / "outside" / "x");
    // The target is inside the mount but denied by name, so only the check on the real path can
    // refuse this link: the name `k` says nothing.
    fs::create_symlink(work_ / "config" / ".env", work_ / "k");
    // This target is both outside the mount and denied by name. `resolve` answers
    // `outside_mounts`, which shows that the mount test on the real path comes before the deny
    // list on it.
    fs::create_symlink(home_ / ".ssh" / "id_rsa", work_ / "key");
    fs::create_symlink(outside_, work_ / "out");
    // `nowhere` is not created, so the link exists while its target does not.
    fs::create_symlink(work_ / "nowhere", work_ / "dangling");
    auto added = add_mount(work_.string());
    // `*added` is valid only when this holds. A fatal failure in `SetUp` also keeps the test body
    // from running.
    ASSERT_TRUE(added.has_value()) << added.error().message();
    mount_ = *added;
  }
  fs::path work_, outside_;
  // The record that `add_mount` returned, compared whole with the mount that `resolve` reports.
  FsMount mount_;
};

// The rows pin down the order of the checks: blank argument, relative argument, deny list on the
// path as written, missing target, mount test, deny list on the real path. For example, the absent
// `Other/y.txt` gives `not_found` although it is outside the mount, and the absent `.ssh/config`
// gives `denied` and not `not_found`.
TEST_F(ResolveTest, EdgeList) {
  const std::string w = work_.string();
  const std::string em = "\u2014";
  // Starts with the closing quote, so a row supplies the opening quote and the argument in front
  // of it.
  const std::string outside = "\" is not inside any granted folder (granted: " + w + ")";
  struct Case {
    std::string argument;
    bool may_be_missing;
    std::string code;     // empty: resolves
    std::string message;  // or the real path
  };
  // Messages quote the argument as it was given: `~/Work/.env` keeps its tilde. With
  // `may_be_missing` set only the last name may be absent, so `new.md` resolves while `sub/new.md`
  // fails for want of its folder.
  const Case cases[] = {
      {"~/Work/notes.txt", false, "", w + "/notes.txt"},
      {"  " + w + "/notes.txt\t", false, "", w + "/notes.txt"},
      {w, false, "", w},
      {w + "/", false, "", w},
      {w + "/config/../notes.txt", false, "", w + "/notes.txt"},
      {"", false, "path_required", "a \"path\" argument is required"},
      {" \n ", true, "path_required", "a \"path\" argument is required"},
      {"Work/notes.txt", false, "absolute_path_required",
       "\"Work/notes.txt\" is relative " + em + " pass an absolute path inside a granted folder"},
      {"~me/Work", false, "absolute_path_required",
       "\"~me/Work\" is relative " + em + " pass an absolute path inside a granted folder"},
      {w + "/../.ssh/config", false, "denied",
       "\"" + w + "/../.ssh/config\" is on Zorv's deny list (credential directory) " + em +
           " the deny list beats every granted folder"},
      {"~/Work/.env", true, "denied",
       "\"~/Work/.env\" is on Zorv's deny list (environment file (may hold secrets)) " + em +
           " the deny list beats every granted folder"},
      {w + "/.ENV.production", true, "denied",
       "\"" + w + "/.ENV.production\" is on Zorv's deny list (environment file (may hold secrets)) " + em +
           " the deny list beats every granted folder"},
      {w + "/site.PEM", true, "denied",
       "\"" + w + "/site.PEM\" is on Zorv's deny list (certificate/key file) " + em +
           " the deny list beats every granted folder"},
      {w + "/.envrc", false, "", w + "/.envrc"},
      {w + "/pem", false, "", w + "/pem"},
      {w + "/../Other/x.txt", false, "outside_mounts", "\"" + w + "/../Other/x.txt" + outside},
      {w + "/../Other/y.txt", false, "not_found", "\"" + w + "/../Other/y.txt\" does not exist"},
      {w + "/k", false, "denied",
       "\"" + w + "/k\" resolves to a deny-listed path (environment file (may hold secrets))"},
      {w + "/key", false, "outside_mounts", "\"" + w + "/key" + outside},
      {w + "/out", false, "outside_mounts", "\"" + w + "/out" + outside},
      {"/", false, "outside_mounts", "\"/" + outside},
      {w + "/new.md", false, "not_found", "\"" + w + "/new.md\" does not exist"},
      {w + "/new.md", true, "", w + "/new.md"},
      {w + "/config/../new.md", true, "", w + "/new.md"},
      {w + "/new.md/.", true, "", w + "/new.md"},
      {w + "/sub/new.md", true, "not_found",
       "the folder of \"" + w + "/sub/new.md\" does not exist " + em + " fs_write creates files, not folders"},
      {w + "/sub/new.md", false, "not_found", "\"" + w + "/sub/new.md\" does not exist"},
      {w + "/sub/..", true, "invalid_path", "\"" + w + "/sub/..\" does not name a file"},
      // A link whose target is missing counts as missing; the link itself is then the name.
      {w + "/dangling", false, "not_found", "\"" + w + "/dangling\" does not exist"},
      {w + "/dangling", true, "", w + "/dangling"},
      {home_.string() + "/new.md", true, "outside_mounts", "\"" + home_.string() + "/new.md" + outside},
      {data_root_.string() + "/settings.json", false, "denied",
       "that path is inside Zorv's own app data, which is never exposed to tools"},
  };
  for (const auto& c : cases) {
    const auto r = resolve(c.argument, c.may_be_missing);
    if (c.code.empty()) {
      // The streamed `r.error()` is evaluated only when the assertion fails, which is when there
      // is an error to read. The branch below uses `r->real` in the same way.
      ASSERT_TRUE(r.has_value()) << c.argument << ": " << r.error().dump();
      EXPECT_EQ(r->real, fs::path(c.message)) << c.argument;
      EXPECT_EQ(r->containing_mount, mount_) << c.argument;
    } else {
      ASSERT_FALSE(r.has_value()) << c.argument << " -> " << r->real;
      EXPECT_EQ(tool_error_of(r.error()), std::make_pair(c.code, c.message)) << c.argument;
    }
  }
}

// The error of `resolve` is a whole tool result, with the code and message as indented JSON inside
// one text item, so a caller can hand it on unchanged.
TEST_F(ResolveTest, ErrorsAreFinishedToolResults) {
  const auto r = resolve("rel", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json::parse(R"({"content":[{"type":"text","text":"{\n  \"error\": \"absolute_path_required\",\n  \"message\": \"\\\"rel\\\" is relative \u2014 pass an absolute path inside a granted folder\"\n}"}],"isError":true})"));
  EXPECT_EQ(tool_error("c", "m"), Json::parse(R"({"content":[{"type":"text","text":"{\n  \"error\": \"c\",\n  \"message\": \"m\"\n}"}],"isError":true})"));
}

TEST_F(ResolveTest, NoLiveMountComesBeforeAnyLookAtTheArgument) {
  const std::string no_mounts =
      "No folders are granted to this workspace yet. The user grants them in Settings \u2192 Local files.";
  const auto second = add_mount(folder(base_ / "second").string());
  ASSERT_TRUE(second.has_value());

  // One of two folders gone: an outside path names only the live one.
  fs::rename(work_, base_ / "moved");
  auto r = resolve(outside_.string(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tool_error_of(r.error()).second,
            "\"" + outside_.string() + "\" is not inside any granted folder (granted: " + second->path + ")");
  // `x` was not created: finding the mount of a path does not need the path to exist.
  EXPECT_EQ(mount_containing(base_ / "second" / "x"), *second);
  EXPECT_EQ(mount_containing(work_ / "notes.txt"), std::nullopt);

  fs::remove_all(base_ / "second");
  // An empty, a relative and a denied argument would each have an error of its own. All three must
  // give `no_mounts`, which proves that the mount list is looked at first.
  for (const std::string& arg : {std::string(), std::string("rel"), std::string("/x/.ssh")}) {
    r = resolve(arg, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tool_error_of(r.error()), std::make_pair(std::string("no_mounts"), no_mounts)) << arg;
  }
  // A mounts file that cannot be read is no list at all, never a partial one.
  fs::rename(base_ / "moved", work_);
  // With its folder back in place the stored grant works again without a new `add_mount`. This
  // also shows that the failure below comes from the cut file alone.
  ASSERT_TRUE(resolve(work_.string(), false).has_value());
  zorv::test::spit(mounts_file(), zorv::test::slurp(mounts_file()).substr(0, 40));
  r = resolve(work_.string(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tool_error_of(r.error()).first, "no_mounts");
}

// Lists that grants never make (a file edited by hand): nested mounts, and a mount that holds the
// data root.
TEST_F(ResolveTest, HandEditedLists) {
  const fs::path sub = folder(work_ / "sub");
  const FsMount inner{"inner", sub.string(), "2026-01-01T00:00:00+00:00"};
  // `store` puts the list in place directly, without the checks of `add_mount`. The first mount in
  // list order that holds the path wins, not the deepest: here that is `mount_`, and after the
  // swap below it is `inner`.
  store({mount_, inner});
  auto r = resolve((sub / "a.txt").string(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->containing_mount, mount_);
  store({inner, mount_});
  r = resolve((sub / "a.txt").string(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->containing_mount, inner);
  EXPECT_EQ(mount_containing(sub), inner);
  // `inner` is first in the list but does not hold its own parent, so the search goes on to
  // `mount_`.
  EXPECT_EQ(mount_containing(work_), mount_);
  EXPECT_EQ(mount_containing(fs::path(work_.string() + "2")), std::nullopt);

  const fs::path holder = data_root_.parent_path();
  // The link's own path is outside the data root as written, so only its real path gives it away.
  // That is why the two rows below expect different messages, "is inside" and "resolves into".
  fs::create_directory_symlink(data_root_, holder / "lnk");
  store({{"holder", holder.string(), "2026-01-01T00:00:00+00:00"}});
  const std::pair<fs::path, std::string> cases[] = {
      {data_root_ / "settings.json",
       "that path is inside Zorv's own app data, which is never exposed to tools"},
      {holder / "lnk" / "fs-mounts",
       "that path resolves into Zorv's own app data, which is never exposed to tools"},
  };
  for (const auto& [path, message] : cases) {
    r = resolve(path.string(), false);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(tool_error_of(r.error()), std::make_pair(std::string("denied"), message)) << path;
  }
}

}  // namespace
}  // namespace zorv::first_party_fs
