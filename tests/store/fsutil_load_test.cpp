// Loaders: outcomes by state of the document and its backups, atomic restoration, the settings
// key-source repair, and the quarantine of documents nothing can restore.
#include "store/fsutil.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/deep_json.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using Json = nlohmann::json;
using test::mode_of;
using test::names_in;
using test::slurp;
using test::spit;
using test::StepTrace;

// A typed record with a reader as strict as a record's own: the right shape or a Json error.
struct Counter {
  int count = 0;
};
// Both refusals come out as a Json error: text that does not parse passes on parse_json's own
// error, and a wrong shape makes a new one. The state table relies on this, because an expected
// error without an io kind is checked to be Json.
std::expected<Counter, AppError> parse_counter(std::string_view bytes) {
  auto j = parse_json(bytes);
  if (!j) return std::unexpected(j.error());
  // The order of the three checks matters. Indexing a JSON array by key throws, and indexing a
  // non-const object by a missing key inserts a null, so is_object and contains have to pass
  // before the value is looked at.
  if (!j->is_object() || !j->contains("count") || !(*j)["count"].is_number_integer())
    return std::unexpected(AppError::json("missing field `count`"));
  return Counter{(*j)["count"].get<int>()};
}

// The document sits one folder below the data root, so its quarantine folder repeats that relative
// place: root/store/doc.json goes to root/.quarantine/store.
class LoadTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "store"; }
  fs::path doc() const { return dir() / "doc.json"; }
  fs::path backup(const char* stamp) const { return dir() / (std::string("doc.json.bak.") + stamp); }
  fs::path quarantine_dir() const { return root() / ".quarantine" / "store"; }
  // A fixed time makes quarantine names predictable: 10:30:45.123 on 2026-01-15 becomes the stamp
  // 20260115T103045123.
  test::FakeClockScope clock_{test::utc("2026-01-15T10:30:45.123Z")};
};

// Selects the loader under test. The trace prints the numeric value, so 0 is load_or_recover, 1 is
// load_present_or_err and 2 is load_current_or_err.
enum class Routine { Recover, Present, Current };

// Filled by position in the table, so an error row writes a 0 for the unused count. The message is
// compared as a prefix, and leaving io empty means a Json error is expected instead of an Io one.
struct Outcome {
  enum Kind { Absent, Value, Error } kind;
  int count = 0;               // Value
  std::string message = {};    // Error: the message, "%" standing for the document's path
  std::optional<IoKind> io{};  // Error: the io kind, when an Io error
};

// The make function builds one state in an empty folder. It runs again for each loader, so it must
// not depend on what an earlier run left behind.
struct StateCase {
  const char* name;
  std::function<void(const fs::path& doc, const fs::path& dir)> make;
  Outcome recover, present, current;
};

// Eight states are each tried with three loaders, 24 runs in total. Broadly, Recover answers
// absent where Present reports a document it cannot restore, and Current looks at the document
// alone except when it is missing, where leftover backups turn absence into an error.
TEST_F(LoadTest, OutcomeByStateOfTheDocumentAndItsBackups) {
  // The check at the end of the loop recognises good backups by this exact text, beginning with
  // {"count": and ending with a brace. A change to the format here has to be made there too.
  auto good = [](int n) { return R"({"count":)" + std::to_string(n) + "}"; };
  const std::string missing_msg = "io: % is missing while older safety evidence exists";
  const std::string present_msg = "io: % is present but could not be read";
  const std::string eisdir = "io: Is a directory (os error 21)";
  const StateCase cases[] = {
      {"missing, no backups", [](auto&, auto&) {}, {Outcome::Absent}, {Outcome::Absent},
       {Outcome::Absent}},
      {"missing, backups",
       [&](auto&, auto& d) {
         // Writes the stamps 20250101 to 20250103 with counts 1 to 3. Although they parse, a
         // missing document is not restored from them: two loaders answer absent and the strict
         // one reports an error.
         for (int i = 1; i <= 3; ++i)
           spit(d / ("doc.json.bak.2025010" + std::to_string(i) + "T000000000"), good(i));
       },
       {Outcome::Absent}, {Outcome::Absent},
       {Outcome::Error, 0, missing_msg, IoKind::InvalidData}},
      {"parses, newer backup",
       [&](auto& p, auto& d) {
         spit(p, good(1));
         // The stamp in the year 2999 makes the backup look newer than the document. The expected
         // count is still 1, so a document that parses wins whatever the stamps say.
         spit(d / "doc.json.bak.29990101T000000000", good(2));
       },
       {Outcome::Value, 1}, {Outcome::Value, 1}, {Outcome::Value, 1}},
      {"zero bytes, good backup",
       [&](auto& p, auto& d) {
         // An empty file counts as damage when a good backup exists, and the recovering loaders
         // answer 7. The strict loader hands the empty text to the reader and gets its Json error.
         spit(p, "");
         spit(d / "doc.json.bak.20250101T000000000", good(7));
       },
       {Outcome::Value, 7}, {Outcome::Value, 7}, {Outcome::Error, 0, "json:"}},
      {"zero bytes, no backup", [&](auto& p, auto&) { spit(p, ""); }, {Outcome::Absent},
       {Outcome::Error, 0, present_msg, IoKind::InvalidData}, {Outcome::Error, 0, "json:"}},
      {"wrong shape, newest backup damaged, older good",
       [&](auto& p, auto& d) {
         // This is valid JSON that only parse_counter refuses, so recovery has to be driven by the
         // reader's verdict and not by syntax alone.
         spit(p, R"({"count":"x"})");
         spit(d / "doc.json.bak.20250101T000000000", good(3));
         // The newest backup is cut off after the colon. The loaders must pass over it and go on
         // to the one from 20250101, which gives 3.
         spit(d / "doc.json.bak.20250102T000000000", R"({"count":)");
       },
       {Outcome::Value, 3}, {Outcome::Value, 3}, {Outcome::Error, 0, "json: missing field"}},
      {"unreadable, good backup",
       [&](auto& p, auto& d) {
         // A directory at the document's path makes reading fail with EISDIR even for root, whom a
         // file mode of 0000 would not stop.
         fs::create_directories(p);
         spit(d / "doc.json.bak.20250101T000000000", good(4));
       },
       {Outcome::Value, 4}, {Outcome::Value, 4},
       {Outcome::Error, 0, eisdir, IoKind::IsADirectory}},
      {"unreadable, no backup that parses",
       [&](auto& p, auto& d) {
         // With no usable backup the first read error comes back from all three loaders. Recover
         // does not answer absent here as it does for an empty file, since an unreadable document
         // may still hold data.
         fs::create_directories(p);
         spit(d / "doc.json.bak.20250101T000000000", "garbage");
       },
       {Outcome::Error, 0, eisdir, IoKind::IsADirectory},
       {Outcome::Error, 0, eisdir, IoKind::IsADirectory},
       {Outcome::Error, 0, eisdir, IoKind::IsADirectory}},
  };
  for (const auto& c : cases) {
    for (Routine routine : {Routine::Recover, Routine::Present, Routine::Current}) {
      SCOPED_TRACE(std::string(c.name) + " / routine " + std::to_string(int(routine)));
      // A recovering loader may have rewritten the document or moved a damaged backup, so each run
      // rebuilds the folder. Only the store folder is cleared; a quarantine beside it stays from
      // run to run.
      fs::remove_all(dir());
      fs::create_directories(dir());
      c.make(doc(), dir());
      const auto before = names_in(dir());
      std::map<std::string, std::string> backup_texts;
      // The texts are kept from before the load because afterwards they decide which backups were
      // good and therefore have to be there still.
      for (const auto& name : before) backup_texts[name] = slurp(dir() / name);
      Loaded<Counter> r = routine == Routine::Recover   ? load_or_recover(doc(), parse_counter)
                          : routine == Routine::Present ? load_present_or_err(doc(), parse_counter)
                                                        : load_current_or_err(doc(), parse_counter);
      const Outcome& want = routine == Routine::Recover   ? c.recover
                            : routine == Routine::Present ? c.present
                                                          : c.current;
      switch (want.kind) {
        case Outcome::Absent:
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_FALSE(r->has_value());
          break;
        case Outcome::Value:
          ASSERT_TRUE(r.has_value()) << r.error().message();
          ASSERT_TRUE(r->has_value());
          EXPECT_EQ((*r)->count, want.count);
          break;
        case Outcome::Error: {
          ASSERT_FALSE(r.has_value());
          std::string msg = want.message;
          // The root is a fresh temporary folder, so the table cannot spell out the path. Only the
          // first percent sign is replaced, which is enough because no message holds two.
          if (auto at = msg.find('%'); at != std::string::npos) msg.replace(at, 1, doc().string());
          // A prefix match lets a row say just "json:" and leave the rest of the parser's wording
          // open.
          EXPECT_TRUE(r.error().message().starts_with(msg)) << r.error().message();
          if (want.io) {
            EXPECT_EQ(r.error().io_kind(), want.io);
          } else {
            EXPECT_TRUE(r.error().is<app_error::Json>());
          }
          break;
        }
      }
      // The strict reader writes nothing; a backup that parses is never touched (one that does
      // not parse may be moved to the quarantine by the recovering loaders).
      if (routine == Routine::Current) {
        EXPECT_EQ(names_in(dir()), before);
      }
      for (const auto& name : before) {
        // For example {"count":3} passes both tests and must survive, while the cut off {"count":
        // fails the closing brace and "garbage" fails the beginning. The document itself is left
        // out by the name test.
        if (name.starts_with("doc.json.bak.") && backup_texts[name].starts_with(R"({"count":)") &&
            backup_texts[name].ends_with("}")) {
          EXPECT_TRUE(fs::exists(dir() / name)) << name;
        }
      }
    }
  }
}

TEST_F(LoadTest, AParsingDocumentIsReadWithoutListingOrWritingAnything) {
  spit(doc(), R"({"count":1})");
  // The backup is newer and holds another count, so reading the wrong file would show up as 2.
  spit(backup("29990101T000000000"), R"({"count":2})");
  // Tracing begins after both files are written, so that what it records belongs to the load.
  StepTrace trace;
  auto r = load_or_recover(doc(), parse_counter);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->count, 1);
  EXPECT_TRUE(trace.take().empty());
}

// A stored document nested past the JSON readers' limit is a Json error, never a crash.
TEST_F(LoadTest, ADocumentNestedPastTheLimitIsAJsonError) {
  for (auto make : {zorv::test::nested_arrays, zorv::test::nested_objects}) {
    for (std::size_t levels : zorv::test::kDeepLevels) {
      SCOPED_TRACE(make(1) + " " + std::to_string(levels));
      spit(doc(), make(levels));
      // parse_json serves as the reader directly, so no shape check can be the cause of the error.
      // The strict loader keeps restoration and quarantine out of the picture.
      auto r = load_current_or_err(doc(), parse_json);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<app_error::Json>());
      EXPECT_TRUE(r.error().message().starts_with("json: recursion limit exceeded at line 1 column "))
          << r.error().message();
    }
    // 127 levels must still be read. The dump equals the input text, which shows that nothing was
    // cut off or flattened on the way.
    spit(doc(), make(127));
    auto r = load_current_or_err(doc(), parse_json);
    ASSERT_TRUE(r && *r) << make(1);
    EXPECT_EQ((*r)->dump(), make(127));
  }
}

TEST_F(LoadTest, RestorationWritesTheBackupBackAtomically) {
  // The damaged document gets mode 0644 on purpose: the 0600 found afterwards can then only come
  // from the restoration.
  spit(doc(), R"({"count":)");
  ::chmod(doc().c_str(), 0644);
  struct stat before;
  ::stat(doc().c_str(), &before);
  const std::string good = R"({"count":5})";
  spit(backup("20250101T000000000"), good);
  StepTrace trace;
  auto r = load_or_recover(doc(), parse_counter);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->count, 5);
  const auto steps = trace.take();
  // One restoration takes five traced steps. The rename comes fourth, after three steps of
  // preparation, and is recorded with the document's own path, the target of the move.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[3].step, failpoint::Step::Rename);
  EXPECT_EQ(steps[3].path, doc().string());
  struct stat after;
  ::stat(doc().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not rewritten
  EXPECT_EQ(mode_of(doc()), 0600u);
  // The backup's bytes are copied unchanged and the backup stays. No quarantine folder appears,
  // because the damaged text was replaced by something better.
  EXPECT_EQ(slurp(doc()), good);
  EXPECT_EQ(slurp(backup("20250101T000000000")), good);
  EXPECT_FALSE(fs::exists(root() / ".quarantine"));
}

TEST_F(LoadTest, ACrashDuringRestorationNeverTearsTheDocument) {
  const std::string damaged = R"({"count":)";
  // The padding makes the good text 4020 bytes against 9 for the damaged one, so a partly written
  // document would match neither. The reader ignores the extra key.
  const std::string good = R"({"count":5,"pad":")" + std::string(4000, 'p') + "\"}";
  test::CrashSweep sweep;
  // The sweep needs the same damaged start for each crash point, so an earlier restoration is
  // wiped together with its leftovers in the folder.
  sweep.setup = [&] {
    fs::remove_all(dir());
    spit(doc(), damaged);
    spit(backup("20250101T000000000"), good);
  };
  sweep.operation = [&] {
    auto r = load_or_recover(doc(), parse_counter);
    // Throwing keeps a load that failed from passing for one that finished.
    if (!r) throw r.error();
  };
  // After a stop at some step the document must be wholly old or wholly new. A second load then
  // has to give 5, so whatever the crash left in the folder must not hinder the next recovery.
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string now = slurp(doc());
    EXPECT_TRUE(now == damaged || now == good) << now.size() << " bytes";
    if (at.completed) {
      EXPECT_EQ(now, good);
    }
    auto again = load_or_recover(doc(), parse_counter);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->count, 5);
  };
  // The number agrees with the five steps traced for a single restoration above. A step added to
  // or taken from the atomic write changes both expectations.
  EXPECT_EQ(test::run_crash_sweep(sweep), 5u);
}

// Follows one document through repeated loads, a save and two further kinds of damage, counting
// its copies after each. A copy consists of two files, the bytes and an .error.txt with the
// reason, so the expected counts go 2, 2, 4, 6.
TEST_F(LoadTest, ADocumentNothingCanRestoreIsQuarantinedOncePerContent) {
  const std::string damaged = R"({"count": 12, "trailing)";
  spit(doc(), damaged);
  spit(backup("20250101T000000000"), "also damaged");
  auto r = load_or_recover(doc(), parse_counter);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(slurp(doc()), damaged);  // left in place

  const std::string copy = "doc.json.20260115T103045123";
  // Copies of the document; the damaged backup is quarantined beside them under its own name.
  auto doc_copies = [&] {
    std::vector<std::string> names;
    for (auto& n : names_in(quarantine_dir())) {
      if (!n.starts_with("doc.json.bak.")) names.push_back(n);
    }
    return names;
  };
  // The vectors are compared in order, which relies on names_in listing a copy ahead of its longer
  // .error.txt name.
  EXPECT_EQ(doc_copies(), (std::vector<std::string>{copy, copy + ".error.txt"}));
  EXPECT_EQ(slurp(quarantine_dir() / copy), damaged);
  const std::string reason = slurp(quarantine_dir() / (copy + ".error.txt"));
  EXPECT_NE(reason.find(doc().string()), std::string::npos) << reason;
  EXPECT_NE(reason.find("json: "), std::string::npos) << reason;

  // Reading it again keeps one copy; the next save replaces the document, the copy stays.
  clock_->advance(std::chrono::seconds(1));
  // The clock is a second further on, so another copy would have received a new stamp. The count
  // staying at 2 shows that the content decides, not the name.
  auto present = load_present_or_err(doc(), parse_counter);
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error().message(), "io: " + doc().string() + " is present but could not be read");
  EXPECT_EQ(doc_copies().size(), 2u);
  ASSERT_TRUE(save_with_backup(doc(), R"({"count":1})").has_value());
  EXPECT_EQ(slurp(quarantine_dir() / copy), damaged);

  // Different damage is kept as well, also a second one within the same millisecond: it takes
  // the next free stamp instead of the first copy's name.
  spit(doc(), "{");
  // A single brace is content not seen before, so it gets its own pair of files with the advanced
  // stamp 20260115T103046123.
  ASSERT_TRUE(load_or_recover(doc(), parse_counter).has_value());
  EXPECT_EQ(doc_copies().size(), 4u);
  // The clock has not moved since the last copy and that stamp is taken, so this one moves up a
  // millisecond to 20260115T103046124.
  spit(doc(), "[");
  ASSERT_TRUE(load_or_recover(doc(), parse_counter).has_value());
  const std::vector<std::string> names = doc_copies();
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(slurp(quarantine_dir() / "doc.json.20260115T103046123"), "{");
  EXPECT_EQ(slurp(quarantine_dir() / "doc.json.20260115T103046124"), "[");
  for (const std::string& n : names_in(quarantine_dir())) EXPECT_FALSE(n.starts_with(".tmp")) << n;
}

TEST_F(LoadTest, QuarantineKeepsItsPlaceForDocumentsOutsideTheDataRoot) {
  test::TempRoot elsewhere;  // becomes the data root; the first root is now outside it
  const fs::path outside = root() / "loose" / "doc.json";
  spit(outside, "[");
  ASSERT_TRUE(load_or_recover(outside, parse_json).has_value());
  // The absolute parent path loses its leading slash and is put below _outside, so /tmp/x/loose
  // becomes _outside/tmp/x/loose. Joining the absolute path as it is would throw away the
  // quarantine prefix.
  const fs::path expected_dir =
      elsewhere.path() / ".quarantine" / "_outside" / outside.parent_path().relative_path();
  // The two files are the copy and its .error.txt; the copy has the shorter name and sorts first,
  // hence index 0.
  ASSERT_EQ(names_in(expected_dir).size(), 2u);
  EXPECT_EQ(slurp(expected_dir / names_in(expected_dir)[0]), "[");
}

TEST_F(LoadTest, AQuarantineThatCannotBeWrittenIsAnError) {
  // A regular file where a folder is needed makes creating anything below it fail with ENOTDIR,
  // also for root.
  spit(root() / ".quarantine", "a file where the folder should be");
  spit(doc(), "[");
  auto r = load_or_recover(doc(), parse_json);
  ASSERT_FALSE(r.has_value());  // never "absent": the caller would overwrite the only copy
  EXPECT_EQ(r.error().io_kind(), IoKind::NotADirectory);
  EXPECT_EQ(slurp(doc()), "[");
}

// Zero bytes give the same "absent" answer as damaged text, but no copy is made since there is no
// content to lose.
TEST_F(LoadTest, AnEmptyDocumentHoldsNothingToQuarantine) {
  spit(doc(), "");
  ASSERT_TRUE(load_or_recover(doc(), parse_json).has_value());
  EXPECT_FALSE(fs::exists(root() / ".quarantine"));
}

// ---------------------------------------------------------------------------------------------

class SettingsRestoreTest : public LoadTest {
 protected:
  // The settings document lies directly in the data root, not in the store folder. The place
  // matters: the same content at nested/settings.json is restored without the repair.
  fs::path settings() const { return root() / "settings.json"; }
  // Restores `backup_text` over a damaged settings document; answers the loaded value.
  Json restore(const std::string& backup_text, const fs::path& where) {
    spit(where, "{");
    // The backup's name is built from the document's file name in the same folder, so the helper
    // works for both places.
    spit(where.parent_path() / (where.filename().string() + ".bak.20250101T000000000"),
         backup_text);
    auto r = load_or_recover(where, parse_json);
    // The ASSERT macros can only be used in functions returning void, so a failure is recorded
    // here and a null value is returned.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Json();
  }
};

TEST_F(SettingsRestoreTest, StripsMachineLocalOpenRouterMarks) {
  struct Case {
    const char* name;
    const char* backup;
    const char* expected_sources;  // JSON of "provider_key_sources" after the repair
  };
  // A mark is dropped only when it is a string under "openrouter" that begins with exactly
  // local:v1: in lower case, final colon included. Inner objects that are empty, or become so, go
  // as well, while values of other types such as 5, 7 or [1] stay as they were.
  const Case cases[] = {
      {"only a local mark", R"({"provider_key_sources":{"workspace":{"openrouter":"local:v1:abc"}}})",
       "null"},
      {"no final colon", R"({"provider_key_sources":{"w":{"openrouter":"local:v1"}}})",
       R"({"w":{"openrouter":"local:v1"}})"},
      {"letter case matters", R"({"provider_key_sources":{"w":{"openrouter":"LOCAL:v1:x"}}})",
       R"({"w":{"openrouter":"LOCAL:v1:x"}})"},
      {"other provider stays",
       R"({"provider_key_sources":{"w":{"openrouter":"local:v1:k","anthropic":"local:v1:k"}}})",
       R"({"w":{"anthropic":"local:v1:k"}})"},
      {"empty inner object goes",
       R"({"provider_key_sources":{"a":{},"b":{"openrouter":"env"},"c":5}})",
       R"({"b":{"openrouter":"env"},"c":5})"},
      {"not a string", R"({"provider_key_sources":{"w":{"openrouter":7}}})",
       R"({"w":{"openrouter":7}})"},
      {"not an object", R"({"provider_key_sources":[1]})", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "settings.json");
    // Backups from the previous case are removed too, or the loader could restore one of them
    // instead of this case's text.
    for (const auto& b : newest_backups(settings())) fs::remove(b);
    const Json value = restore(c.backup, settings());
    const Json expected = Json::parse(c.expected_sources);
    EXPECT_EQ(value["provider_key_sources"], expected);
    // The repair has to reach both the value handed to the caller and the file on disk; otherwise
    // the next load would bring the mark back.
    EXPECT_EQ(Json::parse(slurp(settings()))["provider_key_sources"], expected);
    EXPECT_EQ(mode_of(settings()), 0600u);
  }
}

TEST_F(SettingsRestoreTest, RewritesInKeyOrderEvenWithoutMarks) {
  restore(R"({"z":1,"a":{"y":[],"b":{}}})", settings());
  // The repaired document is written with sorted keys, an indent of two blanks and no final
  // newline, even when there was no mark to strip.
  EXPECT_EQ(slurp(settings()), "{\n  \"a\": {\n    \"b\": {},\n    \"y\": []\n  },\n  \"z\": 1\n}");
}

TEST_F(SettingsRestoreTest, TheSameContentElsewhereIsCopiedAsItIs) {
  const std::string text = R"({"provider_key_sources":{"w":{"openrouter":"local:v1:abc"}}})";
  const fs::path other = root() / "nested" / "settings.json";
  const Json value = restore(text, other);
  EXPECT_EQ(value["provider_key_sources"]["w"]["openrouter"], "local:v1:abc");
  // Outside the settings path the restoration is a plain byte copy, so both the mark and the
  // compact layout survive.
  EXPECT_EQ(slurp(other), text);
}

TEST_F(SettingsRestoreTest, ARecordReaderThatRefusesTheRepairedDocumentWritesNothing) {
  spit(settings(), "{");
  spit(root() / "settings.json.bak.20250101T000000000", R"({"count":"not a number"})");
  // The reader tells the two texts apart by a newline: the backup is a single line and is
  // accepted, while the repaired form is spread over several lines and refused. This only works as
  // long as the repair writes indented JSON.
  auto r = load_or_recover(settings(), [](std::string_view b) -> std::expected<Json, AppError> {
    auto j = parse_json(b);
    if (j && !(*j)["count"].is_string()) return std::unexpected(AppError::json("bad count"));
    if (j && b.find('\n') != std::string_view::npos)
      return std::unexpected(AppError::config("refused"));  // not a Json error
    return j;
  });
  ASSERT_FALSE(r.has_value());
  // The refusal is a Config error, so a Json error here cannot be the refusal passed on. The
  // damaged document must also still be in place.
  EXPECT_TRUE(r.error().is<app_error::Json>());
  EXPECT_EQ(slurp(settings()), "{");
}

}  // namespace
}  // namespace zorv::fsutil
