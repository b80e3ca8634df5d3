// Merging pulled payloads by field stamps (one table over the member rules) and the stamp-commit
// journal of a thread index: its refusals, and a commit killed at every step, after which the
// next index read sees the index and the stamps both old or both new.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::sync::field_stamps {
namespace {

using Json = nlohmann::json;

struct MergeCase {
  const char* name;
  const char* local;     // JSON text, or "" for none
  const char* stored;    // the entity's field map before, as JSON
  const char* incoming;  // JSON text
  const char* merged;
  bool changed;
  std::vector<std::string> superseded;
  const char* stored_after;  // the field map after ("" when the store stays without the entity)
};

TEST(FieldStampsMerge, MembersTakeTheNewerSide) {
  const char* now = "2026-05-01T00:00:00+00:00";
  const MergeCase cases[] = {
      {"later pulled stamp takes the value and reports the local edit",
       R"({"title":"mine"})", R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})",
       R"({"title":"theirs","_stamps":{"title":"2026-01-02T00:00:00+00:00"}})",
       R"({"title":"theirs"})", true, {"title"},
       R"({"title":{"at":"2026-01-02T00:00:00+00:00","v":"\"theirs\"","local":false}})"},
      {"earlier pulled stamp: the local edit stands",
       R"({"title":"mine"})", R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})",
       R"({"title":"theirs","_stamps":{"title":"2026-01-01T09:00:00+00:00"}})",
       R"({"title":"mine"})", false, {},
       R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})"},
      {"no stamps: every member taken at now",
       R"({"a":1,"b":2})", R"({"a":{"at":"x","v":"1","local":true}})", R"({"a":5,"c":3})",
       R"({"a":5,"b":2,"c":3})", true, {"a"},
       R"({"a":{"at":"2026-05-01T00:00:00+00:00","v":"5","local":false},"c":{"at":"2026-05-01T00:00:00+00:00","v":"3","local":false}})"},
      {"later stamp, equal value: restamped, not changed",
       R"({"a":1})", R"({"a":{"at":"2026-01-01T00:00:00+00:00","v":"1","local":true}})",
       R"({"a":1,"_stamps":{"a":"2026-02-01T00:00:00+00:00"}})", R"({"a":1})", false, {},
       R"({"a":{"at":"2026-02-01T00:00:00+00:00","v":"1","local":false}})"},
      {"equal instants in two offsets: the greater value text wins (pulled greater)",
       R"({"a":"b"})", R"({"a":{"at":"2026-01-01T08:00:00+00:00","v":"\"b\"","local":false}})",
       R"({"a":"c","_stamps":{"a":"2026-01-01T10:00:00+02:00"}})", R"({"a":"c"})", true, {},
       R"({"a":{"at":"2026-01-01T10:00:00+02:00","v":"\"c\"","local":false}})"},
      {"equal stamps, pulled text smaller: local stands",
       R"({"a":"b"})", R"({"a":{"at":"t","v":"\"b\"","local":false}})",
       R"({"a":"a","_stamps":{"a":"t"}})", R"({"a":"b"})", false, {},
       R"({"a":{"at":"t","v":"\"b\"","local":false}})"},
      {"1 and 1.0 differ; null wins like a value",
       R"({"n":1,"z":5})", "{}", R"({"n":1.0,"z":null})", R"({"n":1.0,"z":null})", true, {},
       R"({"n":{"at":"2026-05-01T00:00:00+00:00","v":"1.0","local":false},"z":{"at":"2026-05-01T00:00:00+00:00","v":"null","local":false}})"},
      {"local not an object: taken whole", "null", "{}", R"({"a":1,"_stamps":{"a":"s"}})",
       R"({"a":1})", true, {}, R"({"a":{"at":"s","v":"1","local":false}})"},
      {"empty pulled object", R"({"a":1})", "", "{}", R"({"a":1})", false, {}, "{}"},
      {"pulled array passes through", R"({"a":1})", "", "[1]", "[1]", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StampStore store;
    if (*c.stored) {
      const Json stored = Json::parse(c.stored);
      for (const auto& [field, s] : stored.items()) {
        store.entities["chat_thread:t"][field] =
            FieldStamp{s["at"].get<std::string>(), s["v"].get<std::string>(), s["local"].get<bool>()};
      }
    }
    const Json local = *c.local ? Json::parse(c.local) : Json();
    const StampMerge m = merge_incoming(store, "chat_thread", "t", *c.local ? &local : nullptr,
                                        Json::parse(c.incoming), now);
    EXPECT_EQ(json::dump_compact(m.merged), json::dump_compact(Json::parse(c.merged)));
    EXPECT_EQ(m.changed, c.changed);
    EXPECT_EQ(m.superseded, c.superseded);
    if (!*c.stored_after) {
      EXPECT_FALSE(store.entities.contains("chat_thread:t"));
      continue;
    }
    Json after = Json::object();
    for (const auto& [field, s] : store.entities.at("chat_thread:t")) {
      after[field] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
    }
    EXPECT_EQ(after, Json::parse(c.stored_after));
  }
}

class StampCommitTest : public zorv::test::TempRootTest {
 protected:
  std::filesystem::path index() { return root() / "projects" / "p1" / "chats" / ".threads.json"; }
  static StampStore with_title(const std::string& at) {
    StampStore s;
    s.entities["chat_thread:t1"]["title"] = FieldStamp{at, "\"x\"", false};
    return s;
  }
};

TEST_F(StampCommitTest, RefusalsWriteNothing) {
  const StampStore empty;
  struct Case {
    std::filesystem::path target;
    const char* error;
  };
  const Case cases[] = {
      {std::filesystem::temp_directory_path() / "elsewhere" / "chats" / ".threads.json",
       "chat metadata target is outside the account root"},
      {root() / "chats" / ".threads.json", "invalid chat metadata target in field-stamp commit"},
      {root() / "p1" / "chats" / "threads.json",
       "invalid chat metadata target in field-stamp commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    try {
      commit_metadata_and_stamps(c.target, "[]", empty, with_title("a"));
      ADD_FAILURE() << "must be refused";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  // Stamps that moved after the caller's load block the commit of that entity.
  {
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(with_title("moved"));
  }
  try {
    commit_metadata_and_stamps(index(), "[]", StampStore{}, with_title("mine"));
    ADD_FAILURE() << "a moved entity must refuse the commit";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "sync field stamps changed during apply for chat_thread:t1; retry the pull");
  }
  EXPECT_FALSE(std::filesystem::exists(index()));
}

TEST_F(StampCommitTest, CommitWritesExactBytesAndKeepsOthersStamps) {
  StampStore other;
  other.entities["chat_thread:other"]["title"] = FieldStamp{"o", "\"o\"", true};
  {
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(other);
  }
  const std::string bytes = "[\n  {\"id\": \"t1\", \"note\": \"\xc3\xa9\"}\n]";
  commit_metadata_and_stamps(index(), bytes, StampStore{}, with_title("new"));
  EXPECT_EQ(zorv::test::slurp(index()), bytes);
  EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  const StampStore after = try_load_global();
  EXPECT_EQ(after.entities.at("chat_thread:other"), other.entities.at("chat_thread:other"));
  EXPECT_EQ(after.entities.at("chat_thread:t1"), with_title("new").entities.at("chat_thread:t1"));
}

TEST_F(StampCommitTest, KilledAtEveryStepIndexAndStampsAreBothOldOrBothNew) {
  const std::string old_bytes = "[\"old\"]";
  const std::string new_bytes = "[\"new\"]";
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    std::filesystem::remove_all(root() / "activity");
    std::filesystem::remove_all(root() / "projects");
    std::filesystem::create_directories(index().parent_path());
    zorv::test::spit(index(), old_bytes);
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(with_title("old"));
  };
  sweep.operation = [&] {
    commit_metadata_and_stamps(index(), new_bytes, with_title("old"), with_title("new"));
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    // The next holder of the stamp lock (an index read) finishes or forgets the commit.
    const StampStore stamps = try_load_global();
    const std::string bytes = zorv::test::slurp(index());
    const bool is_new = bytes == new_bytes;
    EXPECT_TRUE(is_new || bytes == old_bytes) << bytes;
    EXPECT_EQ(stamps, with_title(is_new ? "new" : "old")) << "step " << at.step;
    if (at.completed) {
      EXPECT_TRUE(is_new);
    }
    EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::sync::field_stamps
