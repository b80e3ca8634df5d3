// The brand input record (its reader's refusals, the positional form, the writer's 13 keys), the
// saved input behind the client check (another workspace's client, an unknown one, a client of no
// organisation, a damaged file left as it was, the save without images), the last-error record
// (its cut, its carried detail, its account fence, files of the wrong kind, crashes and disk
// errors while it is replaced), the analyzer's deadline and the result's key order.

#include "brand_analyzer/brand_records.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "memory/entity_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "types/registry.hpp"

namespace zorv::brand_analyzer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(BrandInputRecord, TheReaderRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the start of the reader's message; nullptr: read
  };
  // The record has two forms. As an object it needs name as a string, while other keys may be
  // absent, null or unknown, but a repeated one is refused. As an array it needs 13 values in
  // field order: with 12 the last is missing and is not taken as null, and a fourteenth counts as
  // text after the record.
  const Case cases[] = {
      {"name only", R"({"name": "Café Noir"})", nullptr},
      {"nulls and unknown keys", R"({"name": "", "website": null, "image_paths": null, "color": 1})", nullptr},
      {"missing name", R"({"website": "w"})", "missing field `name`"},
      {"null name", R"({"name": null})", "invalid type: null, expected a string"},
      {"repeated key", R"({"name": "a", "tiktok": "x", "tiktok": "y"})", "duplicate field `tiktok`"},
      {"a number for a handle", R"({"name": "a", "instagram": 5})", "invalid type: integer `5`"},
      {"text after the object", R"({"name": "a"} x)", "trailing characters"},
      {"blanks after the object", "{\"name\": \"a\"}\n  ", nullptr},
      {"13 positional values", R"(["a", null, "ig", null, null, null, null, null, null, null, null, null, ["p"]])", nullptr},
      {"12 positional values", R"(["a", null, null, null, null, null, null, null, null, null, null, null])",
       "invalid length 12"},
      // The record layer's word for values beyond the record's last field.
      {"14 positional values", R"(["a", null, null, null, null, null, null, null, null, null, null, null, null, null])",
       "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::from_text<BrandInput>(c.text);
    if (!c.error) {
      // The streamed message is evaluated just when the check fails, so error() is not called on a
      // value.
      EXPECT_TRUE(read.has_value()) << read.error().message();
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << read.error().text;
  }
  EXPECT_FALSE(json::from_value<BrandInput>(Json::parse(
      R"(["a", null, null, null, null, null, null, null, null, null, null, null, null, null])")));
  EXPECT_FALSE(json::from_value<BrandInput>(Json{{"website", "w"}}));
  const auto positional = json::from_text<BrandInput>(
      R"(["a", null, "ig", null, null, null, null, null, null, null, null, null, ["p"]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->instagram, "ig");
  EXPECT_EQ(positional->image_paths, std::vector<std::string>{"p"});
}

TEST(BrandInputRecord, TheValueFormHasAllThirteenKeys) {
  BrandInput input;
  input.name = " Café ";
  input.pinterest = "pin";
  // nlohmann::json compares objects without regard to the order in which the keys were written;
  // the order on disk is checked by the save test with ordered_json.
  EXPECT_EQ(to_value(input), (Json{{"name", " Café "},     {"website", nullptr},     {"instagram", nullptr},
                                   {"tiktok", nullptr},    {"twitter", nullptr},     {"youtube", nullptr},
                                   {"pinterest", "pin"},   {"linkedin", nullptr},    {"facebook", nullptr},
                                   {"audience", nullptr},  {"positioning", nullptr}, {"notes", nullptr},
                                   {"image_paths", nullptr}}));
  EXPECT_EQ(json::from_value<BrandInput>(to_value(input)), input);
}

// With the clients arranged for o1, c1 passes the client check, c2 exists but is refused, and c9
// is unknown. Tests place files directly in a client's folder, past that check, to show what
// reading and saving do with them.
class SavedBrandInputTest : public test::OrgFixture {
 protected:
  SavedBrandInputTest() { arrange_with_clients("o1"); }
  // The folder lookup is dereferenced unchecked, so pass an id that client_dir accepts.
  static fs::path file(const char* id) { return *memory::client_dir(id) / kBrandInputFile; }
};

// Refusals of the client check are thrown, while a file that cannot be read as a record counts as
// no saved input. Callers must tell the two apart: an exception speaks of the client, an empty
// optional of the file.
TEST_F(SavedBrandInputTest, TheClientCheckComesFirstAndADamagedFileIsNone) {
  const auto refusal = [](const char* id) {
    try {
      saved_brand_input(id);
    } catch (const AppError& e) {
      const auto* client = e.get<app_error::Client>();
      return client ? std::to_string(client->status) + " " + client->text : e.message();
    }
    return std::string("(no error)");
  };
  // c2 gets a file that would read without trouble, so its 403 can come from the client check
  // alone.
  test::spit(file("c2"), R"({"name": "Other"})");
  EXPECT_EQ(refusal("c2"), "403 That client does not belong to the active workspace.");
  EXPECT_EQ(refusal("c9"), "404 Client c9 not found");
  EXPECT_NE(refusal("../c1"), "(no error)");

  EXPECT_EQ(saved_brand_input("c1"), std::nullopt);  // no file
  test::spit(file("c1"), R"({"name": "Noir", "tiktok": "@noir", "image_paths": ["a.png"]})");
  const auto saved = saved_brand_input("c1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tiktok, "@noir");
  EXPECT_EQ(saved->image_paths, std::vector<std::string>{"a.png"});
  for (const char* damaged : {R"({"tiktok": "@noir"})", "{\"name\": \"a\", \"name\": \"b\"}", "not json"}) {
    SCOPED_TRACE(damaged);
    test::spit(file("c1"), damaged);
    EXPECT_EQ(saved_brand_input("c1"), std::nullopt);
    // The bytes must be unchanged: reading neither repairs nor removes a damaged file.
    EXPECT_EQ(test::slurp(file("c1")), damaged);
  }
}

// The refusal of a brand file operation as "<status> <text>", another error's message, or
// "(no error)".
template <class F>
std::string refusal_of(F&& op) {
  try {
    op();
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? std::to_string(client->status) + " " + client->text : e.message();
  }
  return "(no error)";
}

TEST_F(SavedBrandInputTest, SavingKeepsEveryKeyButTheImagesAndReadingRefusesDamagedFiles) {
  // Files found in the folder: what saved_brand_input reads from them.
  struct Found {
    const char* name;
    const char* file;
    const char* read_name;  // nullptr: no saved input, and the file stays byte for byte
  };
  const Found found[] = {
      {"an extra key", R"({"name": "Noir", "colour": "red", "website": "noir.example"})", "Noir"},
      {"name missing", R"({"website": "noir.example"})", nullptr},
      {"name null", R"({"name": null})", nullptr},
      {"a repeated key", R"({"name": "Noir", "notes": "a", "notes": "b"})", nullptr},
      {"website a number", R"({"name": "Noir", "website": 5})", nullptr},
      {"13 positional values", R"(["Noir", null, null, null, null, null, null, null, null, null, null, null, null])",
       "Noir"},
      {"12 positional values", R"(["Noir", null, null, null, null, null, null, null, null, null, null, null])",
       nullptr},
  };
  for (const Found& f : found) {
    SCOPED_TRACE(f.name);
    test::spit(file("c1"), f.file);
    const auto read = saved_brand_input("c1");
    // For the refused rows read_name is null and the round stops after proving the file untouched,
    // so no save runs over a damaged file.
    if (!f.read_name) {
      EXPECT_EQ(read, std::nullopt);
      EXPECT_EQ(test::slurp(file("c1")), f.file);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, f.read_name);
    // The next save writes the record alone: an unknown key is gone.
    set_saved_brand_input("c1", *read);
    EXPECT_EQ(test::slurp(file("c1")).find("colour"), std::string::npos);
    // No row holds image paths, which a save would drop, so the value read back can be compared as
    // a whole.
    EXPECT_EQ(saved_brand_input("c1"), read);
  }

  // Inputs saved: the file they leave.
  BrandInput bare;
  bare.name = " Northwind ";
  BrandInput with_images = bare;
  with_images.website = "northwind.example";
  with_images.image_paths = std::vector<std::string>{"/brand/look1.jpg", "/brand/look2.jpg"};
  struct Saved {
    const char* name;
    // A reference, so bare and with_images must outlive the table.
    const BrandInput& input;
    // Of the 13 keys name has a text in both rows, which leaves 12 nulls for the bare input. A
    // website takes one away and the two paths none, since they are not written: 11.
    std::size_t nulls;
  };
  const Saved saved[] = {{"every optional field absent", bare, 12}, {"two image paths", with_images, 11}};
  const std::vector<std::string> keys = {"name",     "website",   "instagram", "tiktok",      "twitter",
                                         "youtube",  "pinterest", "linkedin",  "facebook",    "audience",
                                         "positioning", "notes",  "image_paths"};
  for (const Saved& s : saved) {
    SCOPED_TRACE(s.name);
    set_saved_brand_input("c1", s.input);
    const std::string text = test::slurp(file("c1"));
    // Pins the two-space indentation and the first two keys as text, because parsing would lose
    // the layout.
    EXPECT_TRUE(text.starts_with("{\n  \"name\": \" Northwind \",\n  \"website\": ")) << text;
    // ordered_json keeps the keys as they stand in the file; plain json would sort them, and the
    // comparison with keys would say nothing about the writer's order.
    const auto written = nlohmann::ordered_json::parse(text);
    std::vector<std::string> written_keys;
    std::size_t nulls = 0;
    for (const auto& [key, value] : written.items()) {
      written_keys.push_back(key);
      nulls += value.is_null() ? 1 : 0;
    }
    EXPECT_EQ(written_keys, keys);
    EXPECT_EQ(nulls, s.nulls);
    EXPECT_TRUE(written["image_paths"].is_null());
    BrandInput expected = s.input;
    expected.image_paths.reset();
    EXPECT_EQ(saved_brand_input("c1"), expected);
  }
}

TEST_F(SavedBrandInputTest, TheClientCheckGuardsTheSave) {
  // Adds a client without org_id. While o1 is active such a client is treated like c2, which
  // belongs elsewhere, and gets the same 403.
  types::Registry registry = registry::load_registry_current();
  types::Client loose;
  loose.id = "c3";
  loose.name = "No organisation";
  registry.clients.push_back(loose);
  registry::save_registry_unchecked(registry);
  BrandInput input;
  input.name = "Noir";
  const auto save = [&](const char* id) { return refusal_of([&] { set_saved_brand_input(id, input); }); };

  EXPECT_EQ(save("c9"), "404 Client c9 not found");
  EXPECT_EQ(save("c2"), "403 That client does not belong to the active workspace.");
  EXPECT_EQ(save("c3"), "403 That client does not belong to the active workspace.");
  EXPECT_NE(save("../c1"), "(no error)");
  // A refused save must not leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(file("c2")));
  EXPECT_FALSE(fs::exists(file("c3")));

  // With no organisation active, only the client of none is accepted.
  test::arrange_orgs(std::nullopt);
  // Builds the opposite case: the registry is cut down to c3 without an organisation and c1 of o1,
  // while no organisation is active.
  registry = registry::load_registry_current();
  registry.clients = {loose};
  types::Client owned;
  owned.id = "c1";
  owned.org_id = "o1";
  registry.clients.push_back(owned);
  registry::save_registry_unchecked(registry);
  // The check asks for equal organisations, none included: c3, refused above, is now accepted, and
  // c1 is refused.
  EXPECT_EQ(save("c3"), "(no error)");
  EXPECT_TRUE(fs::exists(file("c3")));
  EXPECT_EQ(save("c1"), "403 That client does not belong to the active workspace.");
}

class LastErrorTest : public test::OrgFixture {
 protected:
  LastErrorTest() { arrange_with_clients("o1"); }
  static fs::path record_file() { return *memory::client_dir("c1") / kBrandLastErrorFile; }
  static nlohmann::json record() { return nlohmann::json::parse(test::slurp(record_file())); }
  // raw steers the stored detail in three ways: a text is stored, std::nullopt carries over the
  // detail already in the file, and an empty text removes it. A failed ASSERT leaves just this
  // helper, so the calling test goes on.
  static void record_failure(std::string_view text, std::optional<std::string_view> raw) {
    const auto recorded = persist_last_error_detail("c1", AppError::config(std::string(text)), raw, kGeneration);
    ASSERT_TRUE(recorded) << recorded.error().message();
  }
};

TEST_F(LastErrorTest, TheRecordKeepsTheFirst4000CharactersAndCarriesAnOlderDetail) {
  EXPECT_EQ(load_last_error("c1"), std::nullopt);
  clear_last_error("c1");  // nothing to clear

  // 5000 characters of one to four bytes, three in four outside ASCII; the cut falls inside a
  // multi-byte run.
  const char* const pieces[] = {"ж", "é", "😀", "a"};
  std::string detail;
  std::string first_4000;
  // Four pieces take 9 bytes, so 4,000 characters are 9,000 bytes. The last one kept, i = 3999, is
  // pieces[0], the two-byte "ж", and the first one dropped is "é". A cut after 4,000 bytes would
  // come after 444 rounds and 4 bytes, inside the emoji, and fail the comparison.
  for (int i = 0; i < 5000; ++i) {
    detail += pieces[(i + 1) % 4];
    if (i < 4000) first_4000 += pieces[(i + 1) % 4];
  }
  record_failure("compile failed", detail);
  EXPECT_EQ(record()["raw"], first_4000);

  // A file of sorted keys, "at" in UTC with its offset written out.
  const std::string text = test::slurp(record_file());
  EXPECT_LT(text.find("\"at\""), text.find("\"error\""));
  EXPECT_LT(text.find("\"error\""), text.find("\"raw\""));
  const auto last = load_last_error("c1");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->at.ends_with("+00:00")) << last->at;
  EXPECT_EQ(last->error, "compile failed");

  // Without detail the older one stays, whatever its JSON type; an empty detail ends it.
  for (const char* older : {R"("text")", R"({"b": [1, {"c": null}], "a": 2})", "12.5"}) {
    SCOPED_TRACE(older);
    // The older detail is pasted in as raw JSON, so text, object and number reach the carrying
    // code with their own types.
    test::spit(record_file(), std::string(R"({"at": "2026-01-01T00:00:00+00:00", "error": "old", "raw": )") + older + "}");
    record_failure("store failed", std::nullopt);
    EXPECT_EQ(record()["raw"], nlohmann::json::parse(older));
    EXPECT_EQ(record()["error"], "store failed");
    EXPECT_NE(record()["at"], "2026-01-01T00:00:00+00:00");
  }
  record_failure("empty detail", "");
  EXPECT_FALSE(record().contains("raw"));
  record_failure("no detail", std::nullopt);
  EXPECT_FALSE(record().contains("raw"));

  clear_last_error("c1");
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_EQ(load_last_error("c1"), std::nullopt);
}

TEST_F(LastErrorTest, ARecordThatDoesNotHoldTwoTextsIsNone) {
  for (const char* file : {R"({"at": 5, "error": "e"})", R"({"at": "t"})", R"({"at": "t", "error": null})",
                           R"(["t", "e"])", "{not json"}) {
    SCOPED_TRACE(file);
    test::spit(record_file(), file);
    EXPECT_EQ(load_last_error("c1"), std::nullopt);
  }
  // Unknown keys and a raw that is no text do not spoil the record, since at and error are what it
  // needs.
  test::spit(record_file(), R"({"at": "t", "error": "e", "raw": 3, "more": true})");
  EXPECT_EQ(load_last_error("c1"), (LastError{"t", "e"}));
}

TEST_F(LastErrorTest, AFolderOrAPipeAtTheNameIsNoRecord) {
  // A pipe: read as none without waiting for a writer, carried nothing, replaced by the record.
  fs::create_directories(record_file().parent_path());
  // Opening a pipe for reading waits for a writer by default and none exists here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(record_file().c_str(), 0600), 0);
  EXPECT_EQ(load_last_error("c1"), std::nullopt);
  record_failure("after the pipe", std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(record_file()));
  EXPECT_FALSE(record().contains("raw"));

  // A folder: none, and neither cleared nor replaced.
  fs::remove(record_file());
  // The inner folder makes the outer one non-empty and serves as a witness: if clearing or
  // replacing removed the folder, it would be gone.
  fs::create_directories(record_file() / "inside");
  EXPECT_EQ(load_last_error("c1"), std::nullopt);
  try {
    clear_last_error("c1");
    ADD_FAILURE() << "a folder was cleared";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::Io>()) << e.message();
  }
  EXPECT_TRUE(fs::is_directory(record_file() / "inside"));
  // Clearing throws its Io error, whereas recording hands its error back as an unexpected value.
  EXPECT_FALSE(persist_last_error_detail("c1", AppError::config("x"), "raw", kGeneration));
  EXPECT_TRUE(fs::is_directory(record_file() / "inside"));
}

TEST_F(LastErrorTest, AMovedGenerationWritesNothingAndTheStepsOwnErrorPassesOn) {
  record_failure("first", "kept");
  const std::string before = test::slurp(record_file());
  // From here kGeneration is out of date, as after an account change that happens while a step is
  // still running.
  account_boundary::set_generation_for_testing(kGeneration + 1);
  const auto refused = persist_last_error_detail("c1", AppError::config("late"), "late raw", kGeneration);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), account_boundary::kRefusal);

  const std::expected<std::uint32_t, AppError> step = std::unexpected(AppError::client(502, "compile step"));
  // The attempt to record fails on the generation, yet the caller gets the step's own 502 with its
  // kind and status, not the refusal, which would hide it.
  const auto passed = preserve_brand_error<std::uint32_t>("c1", "raw", step, kGeneration);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), step.error().message());
  ASSERT_NE(passed.error().get<app_error::Client>(), nullptr);
  EXPECT_EQ(passed.error().get<app_error::Client>()->status, 502);
  EXPECT_EQ(test::slurp(record_file()), before);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  // Under the current generation the failure is recorded; a value passes untouched.
  const std::expected<void, AppError> failed = std::unexpected(AppError::network("down"));
  // Passed without detail, the failure carries over the "kept" stored by the first record.
  EXPECT_FALSE(preserve_brand_error<void>("c1", std::nullopt, failed, kGeneration + 1));
  EXPECT_EQ(load_last_error("c1")->error, AppError::network("down").message());
  EXPECT_EQ(record()["raw"], "kept");
  EXPECT_EQ(preserve_brand_error<std::uint32_t>("c1", "raw", 41u, kGeneration + 1), 41u);
  EXPECT_EQ(load_last_error("c1")->error, AppError::network("down").message());
}

TEST_F(LastErrorTest, ACrashOrADiskErrorLeavesTheOldRecordOrTheNewOneWhole) {
  const auto lay_old = [] {
    // Each run starts from no record, so what an earlier run left behind cannot pass for a result.
    fs::remove_all(record_file());
    record_failure("old failure", "old raw");
  };
  const auto is_old = [](const nlohmann::json& r) { return r["error"] == "old failure" && r["raw"] == "old raw"; };
  // The replacing call brings no detail, so the new record must carry "old raw". A new message
  // without it counts as neither old nor new and fails the check.
  const auto is_new = [](const nlohmann::json& r) { return r["error"] == "new failure" && r["raw"] == "old raw"; };
  const auto replace = [] {
    auto recorded = persist_last_error_detail("c1", AppError::config("new failure"), std::nullopt, kGeneration);
    // persist_last_error_detail returns its error as a value; the sweep learns of it through the
    // throw.
    test::ok_or_throw(recorded);
  };
  const auto parsed = [] { return nlohmann::json::parse(test::slurp(record_file()), nullptr, false); };

  test::CrashSweep sweep;
  sweep.setup = lay_old;
  sweep.operation = replace;
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill before step " + std::to_string(at.step) + " after a fault at " + std::to_string(at.fault_step));
    const nlohmann::json now = parsed();
    EXPECT_TRUE(is_old(now) || is_new(now)) << test::slurp(record_file());
    // A kill may leave either record, as long as it is whole. When the operation ran to its end
    // and no fault was injected, the new one is required.
    if (at.completed && at.fault_step == 0) {
      EXPECT_TRUE(is_new(now));
    }
  };
  // The lower bound guards against a sweep that passes because it met hardly a step to interrupt.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 1, {ENOSPC, EIO}), 2u);

  test::FaultSweep faults;
  faults.setup = lay_old;
  faults.operation = replace;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("fault at step " + std::to_string(at.step) + " errno " + std::to_string(at.error));
    const nlohmann::json now = parsed();
    if (at.completed) {
      EXPECT_FALSE(failure);
      EXPECT_TRUE(is_new(now));
    } else {
      // An error answer only while the old record is what a reader sees; once the new one is in
      // place, success.
      EXPECT_TRUE(failure ? is_old(now) : is_new(now)) << test::slurp(record_file());
    }
  };
  EXPECT_GT(test::run_fault_sweep(faults), 2u);
}

TEST_F(SavedBrandInputTest, TheAnalyzerRunsTenMinutesFromItsMakingAndNamesTheBrandStore) {
  test::InstalledFakeClock clock;
  const MonoTime made = clock.fake->now_mono();
  const BrandAnalyzer analyzer;
  EXPECT_EQ(analyzer.deadline(), made + std::chrono::seconds(600));
  // The UTC clock is set back five hours, then time advances 30 seconds. The deadline must stay at
  // made plus 600 seconds: it is fixed once at construction and does not follow the wall clock.
  clock.fake->set(clock.fake->now_utc() - std::chrono::hours(5));
  clock.fake->advance(std::chrono::seconds(30));
  EXPECT_EQ(analyzer.deadline(), made + std::chrono::seconds(600));
  EXPECT_EQ(analyzer.brand_store_path("c1"), *memory::client_dir("c1") / "brand_identity.json");
  EXPECT_EQ(refusal_of([&] { (void)analyzer.brand_store_path("c2"); }),
            "403 That client does not belong to the active workspace.");
}

TEST(BrandAnalysisResultRecord, WrittenInItsOwnKeyOrder) {
  BrandAnalysisResult result;
  result.brand_data = types::FreeJson(nlohmann::json{{"brand_info", {{"name", "Acme"}}}});
  result.facts_created = 12;
  result.memory_items_created = 30;
  result.tokens_used = 4096;
  result.deep_research_complete = true;
  // Compared as text, because the order is the point: sorted keys would put deep_research_complete
  // second instead of last.
  EXPECT_EQ(json::to_compact(result),
            R"({"brand_data":{"brand_info":{"name":"Acme"}},"facts_created":12,"memory_items_created":30,)"
            R"("tokens_used":4096,"deep_research_complete":true})");
}

}  // namespace
}  // namespace zorv::brand_analyzer
