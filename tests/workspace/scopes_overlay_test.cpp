/*
 * Checks the permission overlays stored per scope, from parsing a scope id to saving, loading and
 * resetting its JSON file under scopes. An id is split into kind and entity, which give the file
 * name; the reader turns text into records, and a sanitising step cleans them both on saving and
 * on loading. Lookups are cached by the file's modification time, so the tests set that time
 * exactly. A scope with no file gets the default overlay, but a damaged file without a usable
 * backup, or an invalid id, gets a restricted one.
 */
#include "workspace/scope_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::scopes {
namespace {

using test::TempRootTest;


// Gives the file an exact modification time, so cache validation is tested without sleeping.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the modification time, which is the one the
  // cache compares.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Sets only the permissions; namespaces and memory sharing keep their defaults, ["workspace"] and
// true. For allowed, nullopt and an empty list are different values: one is written as null, the
// other as [].
ScopeOverlays overlay_with(bool read_only, std::vector<std::string> disabled,
                           std::optional<std::vector<std::string>> allowed) {
  ScopeOverlays o;
  o.permissions = ScopePermissions{read_only, std::move(disabled), std::move(allowed)};
  return o;
}

// ---- Scope ids and paths ----

TEST(ScopeIdTest, KindsAndEntityIds) {
  struct Case {
    std::string_view id;
    ScopeKind kind;
    std::string_view entity;
  };
  // Kinds are matched with exact case, and only the first colon splits, so "client:a:b" has the
  // entity "a:b". "talent" without its colon is a project. Parsing has no failure result:
  // "client:" simply gives an empty entity, and refusing it is left to the path step.
  const Case cases[] = {
      {"home", ScopeKind::workspace, "home"},
      {"Home", ScopeKind::project, "Home"},
      {"home2", ScopeKind::project, "home2"},
      {"client:42", ScopeKind::client, "42"},
      {"client:a:b", ScopeKind::client, "a:b"},
      {"client:", ScopeKind::client, ""},
      {"Client:42", ScopeKind::project, "Client:42"},
      {"talent:7", ScopeKind::talent, "7"},
      {"talent", ScopeKind::project, "talent"},
      {"", ScopeKind::project, ""},
      {"p-1", ScopeKind::project, "p-1"},
  };
  for (const auto& c : cases) {
    const ParsedScopeId parsed = parse_scope_id(c.id);
    EXPECT_EQ(parsed.kind, c.kind) << c.id;
    EXPECT_EQ(parsed.entity_id, c.entity) << c.id;
  }
}

TEST(ScopeIdTest, OverlayPathsAndRefusedIds) {
  const fs::path root = "/data";
  struct Case {
    std::string_view id;
    std::string_view file;  // empty: refused
    std::string_view error = "";
  };
  // Each colon becomes "~" in the file name, as in client~a~b.json, and an entity may not start
  // with "~". The error quotes the entity rather than the whole id, with a newline shown as an
  // escape.
  const Case cases[] = {
      {"home", "home.json"},
      {"Home", "Home.json"},
      {"client:42", "client~42.json"},
      {"client:a:b", "client~a~b.json"},
      {"talent:7", "talent~7.json"},
      {"client:", "", "io: Invalid name: \"\""},
      {"", "", "io: Invalid name: \"\""},
      {"client:..", "", "io: Invalid name: \"..\""},
      {"a/b", "", "io: Invalid name: \"a/b\""},
      {"client:~x", "", "io: Invalid name: \"~x\""},
      {"x\ny", "", "io: Invalid name: \"x\\ny\""},
  };
  for (const auto& c : cases) {
    auto path = scope_path_in(root, c.id);
    if (c.file.empty()) {
      ASSERT_FALSE(path.has_value()) << c.id;
      EXPECT_EQ(path.error().message(), c.error);
      // A refused name has the io kind InvalidInput, which sets it apart from a failure on disk.
      EXPECT_EQ(path.error().io_kind(), IoKind::InvalidInput);
    } else {
      ASSERT_TRUE(path.has_value()) << c.id;
      EXPECT_EQ(*path, root / "scopes" / c.file);
    }
  }
}

// ---- Records ----

TEST(ScopeRecordsTest, OverlayReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<ScopeOverlays> expected;  // none: the read fails
  };
  ScopeOverlays no_memory;
  no_memory.memory_shared = false;
  // This is the record that the array row [[true,["x"],[]],["a"],false] must give: permissions,
  // namespaces, then memory sharing, with the permissions array ordered the same way as its
  // fields.
  ScopeOverlays positional = overlay_with(true, {"x"}, std::vector<std::string>{});
  positional.keychain_namespaces = {"a"};
  positional.memory_shared = false;
  // A missing field takes its default and an unknown one is ignored, but null is an error for
  // every field here except allowed_tools, where it means no list. An empty array is a record with
  // all fields at their defaults. One wrong element, such as the 1 in ["a",1], fails the whole
  // read and is not skipped.
  const Case cases[] = {
      {"{}", ScopeOverlays{}},
      {R"({"permissions":{}})", ScopeOverlays{}},
      {R"({"memory_shared":false,"extra":1})", no_memory},
      {R"({"permissions":{"allowed_tools":null}})", ScopeOverlays{}},
      {R"({"permissions":{"allowed_tools":[]}})", overlay_with(false, {}, std::vector<std::string>{})},
      {R"([])", ScopeOverlays{}},
      {R"([[true,["x"],[]],["a"],false])", positional},
      {R"({"permissions":{"disabled_tools":null}})", std::nullopt},
      {R"({"permissions":null})", std::nullopt},
      {R"({"keychain_namespaces":null})", std::nullopt},
      {R"({"memory_shared":null})", std::nullopt},
      {R"({"permissions":{"read_only":null}})", std::nullopt},
      {R"({"permissions":{"disabled_tools":["a",1]}})", std::nullopt},
      {R"({"memory_shared":"yes"})", std::nullopt},
      {R"({"memory_shared":true,"memory_shared":true})", std::nullopt},
      {R"([{},["workspace"],true,1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<ScopeOverlays>(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
  EXPECT_EQ(json::from_text<ScopeOverlays>(R"({"memory_shared":true,"memory_shared":true})")
                .error()
                .text,
            "duplicate field `memory_shared`");
  // Too many elements: from text the reader stops at the first one that has no field.
  EXPECT_EQ(json::from_text<ScopeOverlays>(R"([{},["workspace"],true,1])").error().text,
            "trailing characters");
}

TEST(ScopeRecordsTest, ScopeReadingRules) {
  // kind and id are both required, while overlays may be left out, as the one-key case below
  // shows.
  EXPECT_EQ(json::from_text<Scope>(R"({"id":"x"})").error().text, "missing field `kind`");
  EXPECT_EQ(json::from_text<Scope>(R"({"kind":"client"})").error().text, "missing field `id`");
  EXPECT_EQ(json::from_text<Scope>(R"({"kind":"Client","id":"x"})").error().text,
            "unknown variant `Client`, expected one of `workspace`, `client`, `project`, `talent`");
  // An array fills the fields in order, so this one ends before the id.
  EXPECT_FALSE(json::from_text<Scope>(R"(["client"])").has_value());

  // A kind may also be written as an object whose only key is the variant name, with null as its
  // value.
  auto one_key = json::from_text<Scope>(R"({"kind":{"talent":null},"id":"talent:7"})");
  ASSERT_TRUE(one_key.has_value());
  EXPECT_EQ(one_key->kind, ScopeKind::talent);
  EXPECT_EQ(one_key->overlays, ScopeOverlays{});

  auto positional = json::from_text<Scope>(R"(["client","client:1",{"memory_shared":false}])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->id, "client:1");
  EXPECT_FALSE(positional->overlays.memory_shared);
}

TEST(ScopeRecordsTest, WrittenForm) {
  // Fixes the exact text on disk: field order, two-space indent and no final newline.
  // allowed_tools is written as null and not omitted.
  EXPECT_EQ(json::to_pretty(ScopeOverlays{}),
            "{\n"
            "  \"permissions\": {\n"
            "    \"read_only\": false,\n"
            "    \"disabled_tools\": [],\n"
            "    \"allowed_tools\": null\n"
            "  },\n"
            "  \"keychain_namespaces\": [\n"
            "    \"workspace\"\n"
            "  ],\n"
            "  \"memory_shared\": true\n"
            "}");
  // The empty allow list has to come out as [] here, not as null, or reading the text back would
  // turn it into no list.
  Scope s{ScopeKind::client, "client:4", overlay_with(false, {}, std::vector<std::string>{})};
  EXPECT_EQ(json::to_compact(s),
            R"({"kind":"client","id":"client:4","overlays":{"permissions":{"read_only":false,)"
            R"("disabled_tools":[],"allowed_tools":[]},"keychain_namespaces":["workspace"],)"
            R"("memory_shared":true}})");
}

TEST(ScopeRecordsTest, SanitizeKeepsFirstOccurrencesAndValidNamespaces) {
  const std::string long_a(40, 'a');  // beyond the short-string buffer
  // Duplicates go by exact text, so "X" stays beside "x", and the survivors keep the order of
  // their first appearance: x, y, long_a, X.
  ScopeOverlays o = overlay_with(true, {"x", "y", "x", long_a, "X", long_a},
                                 std::vector<std::string>{"b", "b", "a"});
  // Namespaces are only checked for validity and not freed of duplicates. "workspace" therefore
  // remains twice, "client:42" passes, and "a/b", "", "client:" and "~x" are dropped.
  o.keychain_namespaces = {"workspace", "a/b", "", "workspace", "client:42", "client:", "~x"};
  o.memory_shared = false;
  sanitize(o);
  EXPECT_EQ(o.permissions.disabled_tools, (std::vector<std::string>{"x", "y", long_a, "X"}));
  EXPECT_EQ(o.permissions.allowed_tools, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(o.keychain_namespaces,
            (std::vector<std::string>{"workspace", "workspace", "client:42"}));
  EXPECT_TRUE(o.permissions.read_only);
  EXPECT_FALSE(o.memory_shared);

  ScopeOverlays empty_allow = overlay_with(false, {}, std::vector<std::string>{});
  sanitize(empty_allow);
  // Cleaning must not turn an empty allow list into a missing one.
  ASSERT_TRUE(empty_allow.permissions.allowed_tools.has_value());
  EXPECT_TRUE(empty_allow.permissions.allowed_tools->empty());
}

// ---- Store and cache ----

class ScopeStoreTest : public TempRootTest {
 protected:
  fs::path file(std::string_view name) const { return root() / "scopes" / name; }
};

TEST_F(ScopeStoreTest, NoFileGivesTheDefaultOverlay) {
  for (std::string_view id : {"home", "client:42", "talent:7", "p1"}) {
    const TrackedScope t = scope_for_tracked(id);
    // persisted is what tells a scope with no file from one whose saved overlay happens to equal
    // the defaults.
    EXPECT_FALSE(t.persisted) << id;
    EXPECT_EQ(t.scope.overlays, ScopeOverlays{}) << id;
    EXPECT_EQ(t.scope.id, id);
    EXPECT_EQ(t.scope.kind, parse_scope_id(id).kind);
  }
  // Looking a scope up must not create the folder.
  EXPECT_FALSE(fs::exists(root() / "scopes"));
}

TEST_F(ScopeStoreTest, SaveWritesTheSanitisedOverlayAndCachesIt) {
  ScopeOverlays o = overlay_with(true, {"x", "y", "x"}, std::vector<std::string>{});
  // The two invalid names are dropped on saving and leave just "workspace", the default, which is
  // why overlay_with alone describes the expected result.
  o.keychain_namespaces = {"workspace", "a/b", ""};
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::client, "client:42", o}).has_value());

  const std::string written = zorv::test::slurp(file("client~42.json"));
  EXPECT_EQ(written, json::to_pretty(overlay_with(true, {"x", "y"}, std::vector<std::string>{})));
  EXPECT_NE(written.back(), '\n');

  const TrackedScope t = scope_for_tracked("client:42");
  EXPECT_TRUE(t.persisted);
  EXPECT_EQ(t.scope.overlays, overlay_with(true, {"x", "y"}, std::vector<std::string>{}));
  // The lookup without a root argument and the one given the root must agree after a save.
  EXPECT_EQ(load_scope_tracked_in(root(), "client:42").scope.overlays, t.scope.overlays);
}

TEST_F(ScopeStoreTest, CacheFollowsTheFileModificationTime) {
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::project, "p1", ScopeOverlays{}}));
  const fs::path path = file("p1.json");
  // A fixed time can be restored exactly after the edit below, which a time taken from the running
  // clock would make harder.
  set_mtime(path, 1'700'000'000, 100);
  // The save cached the time it read; the new time is a miss and reloads the same content.
  EXPECT_TRUE(scope_for_tracked("p1").persisted);

  // A hand edit that keeps the exact time (seconds and nanoseconds) is not seen: the cache hits.
  zorv::test::spit(path, R"({"permissions":{"read_only":true}})");
  set_mtime(path, 1'700'000'000, 100);
  // The file now says true, so false can only come from the cached overlay.
  EXPECT_FALSE(scope_for_tracked("p1").scope.overlays.permissions.read_only);

  // One nanosecond later is a change.
  set_mtime(path, 1'700'000'000, 101);
  EXPECT_TRUE(scope_for_tracked("p1").scope.overlays.permissions.read_only);

  // A hand deletion is seen at once.
  fs::remove(path);
  const TrackedScope gone = scope_for_tracked("p1");
  EXPECT_FALSE(gone.persisted);
  EXPECT_EQ(gone.scope.overlays, ScopeOverlays{});

  // A file created after a lookup without one is seen too.
  zorv::test::spit(path, R"({"memory_shared":false})");
  const TrackedScope back = scope_for_tracked("p1");
  EXPECT_TRUE(back.persisted);
  EXPECT_FALSE(back.scope.overlays.memory_shared);
}

TEST_F(ScopeStoreTest, ResetDeletesTheFileAndForgetsTheCache) {
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::talent, "talent:7",
                                          overlay_with(true, {}, std::nullopt)}));
  // Makes sure the scope is known as persisted before the reset. Without that, the later lookup
  // could not show that the cached entry was forgotten.
  ASSERT_TRUE(scope_for_tracked("talent:7").persisted);
  ASSERT_TRUE(reset_scope_in(root(), "talent:7").has_value());
  EXPECT_FALSE(fs::exists(file("talent~7.json")));
  const TrackedScope t = scope_for_tracked("talent:7");
  EXPECT_FALSE(t.persisted);
  EXPECT_EQ(t.scope.overlays, ScopeOverlays{});

  EXPECT_TRUE(reset_scope_in(root(), "talent:7").has_value());  // no file: still fine
  EXPECT_TRUE(reset_scope_in(root(), "never-saved").has_value());
}

TEST_F(ScopeStoreTest, InvalidIdsAreRefusedBySaveAndReset) {
  for (std::string_view id : {"client:", "", "../x"}) {
    // The kind is client for each id, although "" and "../x" do not parse as clients; the id alone
    // must lead to the refusal.
    auto saved = save_scope_in(root(), Scope{ScopeKind::client, std::string(id), ScopeOverlays{}});
    ASSERT_FALSE(saved.has_value()) << id;
    EXPECT_TRUE(saved.error().message().starts_with("io: Invalid name: ")) << id;
    auto reset = reset_scope_in(root(), id);
    ASSERT_FALSE(reset.has_value()) << id;
    // Save and reset are expected to refuse an id with the same words.
    EXPECT_EQ(reset.error().message(), saved.error().message());
  }
  // The refusal comes before the scopes folder is made.
  EXPECT_FALSE(fs::exists(root() / "scopes"));
}

TEST_F(ScopeStoreTest, SaveFailureLeavesTheOldFileAndReportsIo) {
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::project, "p1", ScopeOverlays{}}));
  // A folder where the file's temporary sibling cannot be renamed over.
  fs::remove(file("p1.json"));
  // A file cannot be renamed over a folder, so the last step of the save fails. The folder has
  // contents, so it cannot be mistaken for an empty one and removed.
  fs::create_directories(file("p1.json") / "inside");
  auto saved = save_scope_in(root(), Scope{ScopeKind::project, "p1", restricted_overlay()});
  ASSERT_FALSE(saved.has_value());
  EXPECT_STREQ(saved.error().kind(), "io");
  EXPECT_TRUE(fs::is_directory(file("p1.json")));
}

// ---- Failing closed ----

TEST_F(ScopeStoreTest, DamagedFileGivesTheRestrictedOverlayAndIsKept) {
  // These rows cover broken syntax, an empty file, a forbidden null and a wrong type. The last two
  // are valid JSON, so parsing the syntax alone would not catch them.
  const std::string_view damaged[] = {
      "{not json",
      "",
      R"({"permissions":{"disabled_tools":null}})",
      R"({"memory_shared":"no"})",
  };
  for (std::string_view bytes : damaged) {
    zorv::test::spit(file("client~1.json"), bytes);
    // The nanoseconds are the text's length: 9, 0, 39 and 22. Each row so gets its own time, and
    // the cache cannot answer with the result of the row before.
    set_mtime(file("client~1.json"), 1'600'000'000, static_cast<long>(bytes.size()));
    for (const TrackedScope& t :
         {scope_for_tracked("client:1"), load_scope_tracked_in(root(), "client:1")}) {
      // A file exists here, yet persisted is false because its content was not used.
      EXPECT_FALSE(t.persisted) << bytes;
      EXPECT_EQ(t.scope.overlays, restricted_overlay()) << bytes;
    }
    // The lookup does not repair or replace the damaged file, so its bytes can still be corrected
    // by hand.
    EXPECT_EQ(zorv::test::slurp(file("client~1.json")), bytes);
  }
  // Non-empty damaged content is copied aside for inspection.
  EXPECT_TRUE(fs::exists(root() / ".quarantine" / "scopes"));

  // The default overlay would allow writing and share memory, so falling back to it would widen
  // access whenever a file breaks. This overlay goes the other way: read only, no namespaces and
  // no shared memory.
  const ScopeOverlays r = restricted_overlay();
  EXPECT_TRUE(r.permissions.read_only);
  EXPECT_TRUE(r.keychain_namespaces.empty());
  EXPECT_FALSE(r.memory_shared);
  EXPECT_FALSE(r.permissions.allowed_tools.has_value());
}

TEST_F(ScopeStoreTest, DamagedFileWithAParsableBackupUsesTheBackup) {
  zorv::test::spit(file("p1.json"), "{broken");
  // A backup lies beside the file and adds ".bak." and a timestamp to its name.
  zorv::test::spit(file("p1.json.bak.20260101T000000000"), R"({"memory_shared":false})");
  const TrackedScope t = load_scope_tracked_in(root(), "p1");
  // An overlay recovered from a backup counts as persisted, unlike the restricted fallback.
  EXPECT_TRUE(t.persisted);
  ScopeOverlays expected;
  expected.memory_shared = false;
  EXPECT_EQ(t.scope.overlays, expected);
}

TEST_F(ScopeStoreTest, InvalidIdGivesTheRestrictedOverlay) {
  for (std::string_view id : {"client:", "", "x/../y"}) {
    // The lookup returns a scope and no error, so an invalid id can only show itself through the
    // restricted overlay. A valid id with no file would get the defaults.
    const TrackedScope t = scope_for_tracked(id);
    EXPECT_FALSE(t.persisted) << id;
    EXPECT_EQ(t.scope.overlays, restricted_overlay()) << id;
    // The id is handed back as it was asked for, even when refused.
    EXPECT_EQ(t.scope.id, id);
  }
}

TEST_F(ScopeStoreTest, LoadedOverlaysAreSanitised) {
  // The file is written directly, without save_scope_in, so only the loading side can have cleaned
  // what the lookup returns.
  zorv::test::spit(file("home.json"),
             R"({"permissions":{"disabled_tools":["x","y","x"],"allowed_tools":["a","a"]},)"
             R"("keychain_namespaces":["workspace","a/b","","workspace"]})");
  const TrackedScope t = scope_for_tracked("home");
  EXPECT_TRUE(t.persisted);
  EXPECT_EQ(t.scope.kind, ScopeKind::workspace);
  EXPECT_EQ(t.scope.overlays.permissions.disabled_tools, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.scope.overlays.permissions.allowed_tools, (std::vector<std::string>{"a"}));
  // As on saving, the invalid names go but the repeated "workspace" stays.
  EXPECT_EQ(t.scope.overlays.keychain_namespaces,
            (std::vector<std::string>{"workspace", "workspace"}));
}

}  // namespace
}  // namespace zorv::scopes
