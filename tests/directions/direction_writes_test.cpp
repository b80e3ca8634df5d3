// Changing a project's saved looks: creation with checked directions and unique names, renames,
// base prompts, overrides, render records, both deletes, the size cap, concurrent writers and
// crashes at every durable step.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "directions/directions_store.hpp"
#include "directions/image_prompt.hpp"
#include "json/hash_args.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::directions_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One populated section is the least that a save accepts, since an empty direction is refused.
const json kDirection = json::parse(R"({"lighting":{"quality":"soft"}})");

class DirectionWritesTest : public test::TempRootTest {
 protected:
  // The project folder has to exist before a save, which otherwise answers 404. The directions
  // folder inside it is not made here, so tests can check who creates it.
  DirectionWritesTest() { fs::create_directories(workspace::project_dir_path("p1")); }

  // Static, so lambdas and threads can call it without capturing the fixture.
  static DirectionArtifact save(std::string_view name, const json& direction = kDirection) {
    return save_direction_full("p1", name, "brief", direction, std::nullopt);
  }
  static std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates the parent folders first, so a look can be placed before any save has made the
  // directions folder. It bypasses the store's own way of writing.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // A look written by hand with a fixed id, as another writer could have left it.
  static void place(const std::string& id, const std::string& name, const std::string& mode = "") {
    // The file name comes from artifact_path and so may differ from the id stored inside. No name
    // or direction check runs, which lets a test set up a mode or a duplicate that a save would
    // not produce.
    DirectionArtifact look;
    look.id = id;
    look.name = name;
    look.created_at = "2026-01-01T00:00:00+00:00";
    look.base_prompt = "b";
    look.direction = types::FreeJson(kDirection);
    look.compiled_prompt = "c";
    look.mode = mode;
    write(artifact_path("p1", id), zorv::json::to_pretty(look));
  }
  // Returns the message of an AppError, or "(no error)" when the call succeeds, so one comparison
  // covers both outcomes. Exceptions of other types pass through and fail the test.
  template <class Fn> static std::string error_of(Fn&& fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.message();
    }
    return "(no error)";
  }
};

TEST_F(DirectionWritesTest, NewLooksGetFreshIdsUniqueTrimmedNamesAndCompiledPrompts) {
  const json direction = json::parse(R"({"texture":{"grain":"fine"},"environment":{"atmosphere":"calm"},"lighting":null})");
  const DirectionArtifact first =
      save_direction_full("p1", "  Harbour dusk \t", "  Harbour at dusk ", direction,
                          json::parse(R"({"pack":"x","b":[1,2]})"));
  // Ids are eight lowercase hex digits, which artifact_path keeps unchanged, so the file is named
  // exactly after the id.
  EXPECT_EQ(first.id.size(), 8u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos) << first.id;
  EXPECT_EQ(first.name, "Harbour dusk");
  // Only the name is trimmed. The base prompt keeps its spaces, and the compiled prompt is built
  // from that untrimmed text.
  EXPECT_EQ(first.base_prompt, "  Harbour at dusk ");
  EXPECT_EQ(first.mode, "full_9_step");
  EXPECT_EQ(first.compiled_prompt, prompt::build_prompt("  Harbour at dusk ", direction, "full_9_step"));
  EXPECT_TRUE(first.renders.empty());
  EXPECT_FALSE(first.overrides);
  // Stored exactly as given: the null section and the missing locations stay so.
  EXPECT_EQ(first.direction.value(), direction);
  ASSERT_TRUE(first.template_ref);
  // The record handed back must equal what a fresh read gives, so callers may use it without
  // reading the file again.
  EXPECT_EQ(get_direction("p1", first.id), first);
  EXPECT_TRUE(fs::is_regular_file(directions_dir("p1") / (first.id + ".json")));

  // The rows run in order and each depends on the names before it. " Look " trims to "Look", which
  // is taken; "Look 2" clashes with "look 2" because ASCII case is ignored; so "Look 3" is stored.
  // "LOOK" then finds 2 and 3 taken and gets 4. Blank names start from "Untitled look" and are
  // numbered the same way.
  const struct {
    const char* given;
    const char* stored;
  } names[] = {
      {"", "Untitled look"},     {" \n ", "Untitled look 2"}, {"Look", "Look"},
      {"look 2", "look 2"},      {" Look ", "Look 3"},        {"LOOK", "LOOK 4"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89T\xC3\x89"},  // non-ASCII case differs: another name
  };
  for (const auto& n : names) EXPECT_EQ(save(n.given).name, n.stored) << n.given;
  // Nine is the first look plus the eight rows: a clash yields a further look and never overwrites
  // one.
  EXPECT_EQ(list_directions("p1").size(), 9u);
}

TEST_F(DirectionWritesTest, RefusedSavesTouchNothing) {
  // Only the prefix is compared, since the text after it lists the individual problems.
  const std::string problems =
      error_of([] { save("x", json::parse(R"({"environment":{},"colour":1})")); });
  EXPECT_EQ(problems.rfind("invalid direction: ", 0), 0u) << problems;
  // An empty object is refused here, although export_direction writes one without complaint.
  EXPECT_EQ(error_of([] { save("x", json::object()); }),
            "invalid direction: direction is empty \xE2\x80\x94 at least one section must be populated");
  // Directions are checked before the folder is created, so a refused save leaves the project as
  // it was.
  EXPECT_FALSE(fs::exists(directions_dir("p1")));

  // No folder for a project that has none.
  EXPECT_EQ(error_of([] { (void)save_direction_full("p9", "x", "b", kDirection, std::nullopt); }),
            "request rejected (404): Project p9 not found");
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p9")));
  EXPECT_NE(error_of([] { (void)save_direction_full("../p1", "x", "b", kDirection, std::nullopt); }),
            "(no error)");
}

TEST_F(DirectionWritesTest, FileNamesKeepOnlyLettersDigitsAndHyphens) {
  const fs::path dir = directions_dir("p1");
  // Characters outside the permitted set are dropped, not replaced, so "AB_c.d" and "ABcd" name
  // the same file.
  EXPECT_EQ(artifact_path("p1", "AB_c.d"), dir / "ABcd.json");
  EXPECT_EQ(artifact_path("p1", "ABcd"), dir / "ABcd.json");
  // Dots and slashes go too, so an id full of ".." still resolves to a file directly in the
  // project's directions folder.
  EXPECT_EQ(artifact_path("p1", "../../x-1/.."), dir / "x-1.json");
  // When nothing is left of the id the path is ".json", a name that the listing passes over.
  EXPECT_EQ(artifact_path("p1", "._ /"), dir / ".json");
  place("ABcd", "filtered");
  EXPECT_EQ(get_direction("p1", "AB_c.d").name, "filtered");
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p2"))) << "artifact_path creates nothing";
}

TEST_F(DirectionWritesTest, RenamesPromptsOverridesAndRenders) {
  const DirectionArtifact look = save("Noir");
  // A rename to blank stores an empty name; the "Untitled look" fallback belongs to creation only.
  EXPECT_EQ(rename_direction("p1", look.id, " \t ").name, "");
  // Takes the name first, so the rename that follows makes a true duplicate. Names are unique when
  // looks are created, not afterwards.
  EXPECT_EQ(save("Other").name, "Other");
  EXPECT_EQ(rename_direction("p1", look.id, " Other ").name, "Other") << "never suffixed";

  place("ed1", "Editorial", "editorial_fashion");
  const DirectionArtifact editorial = set_base_prompt("p1", "ed1", " Coat ");
  EXPECT_EQ(editorial.base_prompt, " Coat ");
  // A new base prompt also rebuilds the compiled prompt, using the direction and mode stored in
  // the look. With the default mode instead, an editorial look would change style on its first
  // edit.
  EXPECT_EQ(editorial.compiled_prompt, prompt::build_prompt(" Coat ", kDirection, "editorial_fashion"));
  EXPECT_EQ(editorial.mode, "editorial_fashion");

  // Only a non-empty object is kept; an empty object, null, an array, text or no value clears the
  // overrides. The row with "a" sits between the clearing rows so that null has something to
  // remove. The rows run against one look, each starting from what the last one left.
  const struct {
    std::optional<json> given;
    std::optional<json> kept;
  } overrides[] = {
      {json{{"quality", "high"}, {"steps", 30}}, json{{"quality", "high"}, {"steps", 30}}},
      {json{{"engine", "x"}}, json{{"engine", "x"}}},  // replaced whole, not merged
      {json::object(), std::nullopt},
      {json{{"a", 1}}, json{{"a", 1}}},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
      {json("high"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& o : overrides) {
    const DirectionArtifact changed = set_overrides("p1", look.id, o.given);
    ASSERT_EQ(changed.overrides.has_value(), o.kept.has_value());
    if (o.kept) EXPECT_EQ(changed.overrides->value(), *o.kept);
    // Rereads the file, so a change made only to the returned record would fail.
    EXPECT_EQ(get_direction("p1", look.id), changed);
  }

  add_render_with_meta("p1", look.id, "a.png", "comfy", {"ref1.png", "ref2.png"});
  add_render_with_meta("p1", look.id, "b.png", "fal", {});
  // A file written by another hand with a key the record does not know: the second record of
  // a.png changes neither list, but the file is written again (the key goes).
  json stored = json::parse(file_text(artifact_path("p1", look.id)));
  // The added key serves as a marker: it can vanish only if the file is rewritten from the known
  // fields.
  stored["foreign"] = true;
  write(artifact_path("p1", look.id), stored.dump());
  add_render_with_meta("p1", look.id, "a.png", "other", {"x"});
  const DirectionArtifact rendered = get_direction("p1", look.id);
  EXPECT_EQ(rendered.renders, (std::vector<std::string>{"a.png", "b.png"}));
  ASSERT_EQ(rendered.render_meta.size(), 2u);
  // The first record of a.png wins: its engine stays "comfy" and its references stay as they were,
  // although the repeated call gave others.
  EXPECT_EQ(rendered.render_meta[0], (RenderMeta{"a.png", "comfy", {"ref1.png", "ref2.png"}}));
  EXPECT_FALSE(json::parse(file_text(artifact_path("p1", look.id))).contains("foreign"));
}

TEST_F(DirectionWritesTest, DeletesAndTheFingerprintGuard) {
  // Deleting a look that is not there is no error. The guarded delete reports false, and neither
  // call creates the folder.
  EXPECT_NO_THROW(delete_direction("p1", "nothing"));
  EXPECT_FALSE(delete_direction_if_fingerprint("p1", "nothing", "0"));
  EXPECT_FALSE(fs::exists(directions_dir("p1")));

  const DirectionArtifact look = save("Keep");
  // The fingerprint is a hash over the record's JSON value, so a change to any stored field alters
  // it, the name included.
  const std::string saved_fingerprint = zorv::json::hash_args(zorv::json::to_value(look));
  EXPECT_EQ(saved_fingerprint.size(), 32u);
  (void)rename_direction("p1", look.id, "Changed");
  // The rename came after the fingerprint was taken, so the stale value no longer matches and the
  // newer look survives.
  EXPECT_FALSE(delete_direction_if_fingerprint("p1", look.id, saved_fingerprint));
  EXPECT_TRUE(fs::exists(artifact_path("p1", look.id)));
  const std::string now = zorv::json::hash_args(zorv::json::to_value(get_direction("p1", look.id)));
  // A prefix of the right fingerprint is not enough; all 32 characters have to match.
  EXPECT_FALSE(delete_direction_if_fingerprint("p1", look.id, now.substr(0, 31)));
  EXPECT_TRUE(delete_direction_if_fingerprint("p1", look.id, now));
  EXPECT_FALSE(fs::exists(artifact_path("p1", look.id)));

  const DirectionArtifact other = save("Gone");
  delete_direction("p1", other.id);
  EXPECT_TRUE(list_directions("p1").empty());
}

TEST_F(DirectionWritesTest, ReadsNameWhatIsNotALook) {
  const fs::path dir = directions_dir("p1");
  fs::create_directories(dir / "folder.json");
  write(dir / "broken.json", "{\"id\":");
  // The target is broken JSON, so following the link would give the kind "json". The expected "io"
  // shows that the link itself is refused.
  fs::create_symlink(dir / "broken.json", dir / "link.json");
  // A plain blocking open of a FIFO for reading waits until some writer appears, so the reader has
  // to refuse it without getting stuck there.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  const struct {
    const char* id;
    const char* kind;
  } cases[] = {{"missing", "io"}, {"folder", "io"}, {"link", "io"}, {"fifo", "io"}, {"broken", "json"}};
  for (const auto& c : cases) {
    try {
      (void)get_direction("p1", c.id);
      ADD_FAILURE() << c.id << " was read";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.id << ": " << e.message();
      // A missing look carries NotFound, which callers can tell from the other io failures. Those
      // are required to name the id in their message instead.
      if (std::string(c.id) == "missing") EXPECT_EQ(e.io_kind(), IoKind::NotFound);
      if (std::string(c.id) != "missing" && std::string(c.kind) == "io")
        EXPECT_NE(e.message().find(c.id), std::string::npos) << e.message();
    }
  }
  // A change reads the existing record first, so renaming a missing look throws and leaves no new
  // file behind.
  EXPECT_THROW((void)rename_direction("p1", "missing", "x"), AppError);
  EXPECT_FALSE(fs::exists(artifact_path("p1", "missing")));
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p2") / "directions"));
  EXPECT_THROW((void)get_direction("p2", "x"), AppError);
  EXPECT_FALSE(fs::exists(workspace::project_dir_path("p2")));
}

TEST_F(DirectionWritesTest, ALookTheListingWouldDropIsNeverWritten) {
  const DirectionArtifact look = save("Big");
  const std::size_t size = zorv::json::to_pretty(look).size();
  // Works out the longest name that fits. Taking "Big" out frees 3 bytes, and each 'n' costs one
  // byte in the JSON, so size - 3 + fits is exactly kMaxArtifactBytes. This holds because a rename
  // changes no other field.
  const std::size_t fits = kMaxArtifactBytes - size + look.name.size();
  const DirectionArtifact at_cap = rename_direction("p1", look.id, std::string(fits, 'n'));
  EXPECT_EQ(zorv::json::to_pretty(at_cap).size(), kMaxArtifactBytes);
  ASSERT_EQ(list_directions("p1").size(), 1u);

  // Kept to show that a refused write leaves the earlier file byte for byte; one more 'n' gives
  // the cap plus one in the message.
  const std::string before = file_text(artifact_path("p1", look.id));
  EXPECT_EQ(error_of([&] { (void)rename_direction("p1", look.id, std::string(fits + 1, 'n')); }),
            "request rejected (413): look is too large: " + std::to_string(kMaxArtifactBytes + 1) +
                " bytes over the " + std::to_string(kMaxArtifactBytes) + " byte cap");
  EXPECT_EQ(file_text(artifact_path("p1", look.id)), before);
  // A prompt as long as the cap goes over it once the other fields are added. The exact size also
  // depends on the compiled prompt, so the comparison stops after 44 characters: 43 of fixed text
  // and the first digit.
  EXPECT_EQ(error_of([] {
              (void)save_direction_full("p1", "x", std::string(kMaxArtifactBytes, 'b'), kDirection,
                                        std::nullopt);
            }).substr(0, 44),
            "request rejected (413): look is too large: 2");
  EXPECT_EQ(list_directions("p1").size(), 1u);
}

TEST_F(DirectionWritesTest, ConcurrentSavesAndRenamesStayWhole) {
  std::vector<std::thread> savers;
  // Sized before the threads start, so each one assigns its own element and the vector never
  // reallocates under them.
  std::vector<DirectionArtifact> saved(8);
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i) savers.emplace_back([&, i] { saved[i] = save("Same"); });
  for (std::thread& t : savers) t.join();
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const DirectionArtifact& l : saved) {
    ids.insert(l.id);
    names.insert(l.name);
  }
  EXPECT_EQ(ids.size(), 8u);
  // Choosing a free name and writing the look must act as one step. If two savers could both see
  // "Same 2" as free, the set would hold fewer than eight names.
  EXPECT_EQ(names, (std::set<std::string>{"Same", "Same 2", "Same 3", "Same 4", "Same 5",
                                          "Same 6", "Same 7", "Same 8"}));

  std::atomic<bool> done{false};
  std::thread renamer([&] {
    // Cycles through the eight looks, 125 renames each, so the listing keeps meeting files that
    // are being replaced.
    for (int i = 0; i < 1000; ++i) (void)rename_direction("p1", saved[i % 8].id, std::to_string(i));
    done = true;
  });
  std::size_t listings = 0;
  while (!done) {
    // A rename must never leave a moment in which the file is absent or half written, since the
    // listing would pass over such a look and count seven.
    ASSERT_EQ(list_directions("p1").size(), 8u);
    ++listings;
  }
  renamer.join();
  // Guards against a run in which the renames finished before a single listing took place.
  EXPECT_GT(listings, 0u);
}

// Every writer, killed before each of its durable steps: the look's file holds the old or the
// new record (or is gone only after a delete), and the listing shows every other look.
TEST_F(DirectionWritesTest, EveryWriterSurvivesACrashAtEveryStep) {
  // The id and time are fixed, so the file can be rebuilt identically for each crash point and
  // compared as a whole record.
  const DirectionArtifact before = [] {
    DirectionArtifact l;
    l.id = "look1";
    l.name = "Before";
    l.created_at = "2026-01-01T00:00:00+00:00";
    l.base_prompt = "b";
    l.direction = types::FreeJson(kDirection);
    l.compiled_prompt = "c";
    l.mode = "full_9_step";
    return l;
  }();
  const struct {
    const char* name;
    std::function<void()> op;
    // True for the writers after which look1 may be gone; for the others its absence is a failure.
    bool deletes;
  } writers[] = {
      {"save", [] { (void)save_direction_full("p1", "New", "b", kDirection, std::nullopt); }, false},
      {"rename", [] { (void)rename_direction("p1", "look1", "After"); }, false},
      {"base prompt", [] { (void)set_base_prompt("p1", "look1", "after"); }, false},
      {"overrides", [] { (void)set_overrides("p1", "look1", json{{"a", 1}}); }, false},
      {"render", [] { add_render_with_meta("p1", "look1", "a.png", "e", {}); }, false},
      {"delete", [] { delete_direction("p1", "look1"); }, true},
      {"fingerprint delete",
       [&before] {
         // A fingerprint that did not match would return false and delete nothing, and the sweep
         // would then pass without testing a delete. Throwing makes that visible.
         if (!delete_direction_if_fingerprint("p1", "look1", zorv::json::hash_args(zorv::json::to_value(before))))
           throw std::runtime_error("the unchanged look was kept");
       },
       true},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    test::CrashSweep sweep;
    // Starts from an empty folder with two looks. Both files hold the same record, with the id
    // "look1" inside; this works because looks are found by file name and the listing does not
    // merge equal ids.
    sweep.setup = [&] {
      fs::remove_all(directions_dir("p1"));
      write(artifact_path("p1", "look1"), zorv::json::to_pretty(before));
      write(artifact_path("p1", "look2"), zorv::json::to_pretty(before));
    };
    sweep.operation = w.op;
    sweep.check = [&](const test::CrashPoint& at) {
      // Every look file left is whole.
      for (const fs::directory_entry& e : fs::directory_iterator(directions_dir("p1"))) {
        const std::string name = e.path().filename().string();
        // Files with other endings are not looks, and the listing ignores them too, so leftovers
        // of an interrupted write do not count as torn.
        if (!name.ends_with(".json")) continue;
        try {
          (void)get_direction("p1", e.path().stem().string());
        } catch (const AppError& err) {
          ADD_FAILURE() << name << " torn at step " << at.step << ": " << err.message();
        }
      }
      // The listing is compared with a total of two. When look1 has been deleted only look2 is
      // listed, and adding one below lets the same check serve both outcomes.
      std::size_t listed = list_directions("p1").size();
      if (fs::exists(artifact_path("p1", "look1"))) {
        // A delete has no in-between state: as long as the file exists it holds the old record
        // unchanged.
        if (w.deletes) EXPECT_EQ(get_direction("p1", "look1"), before) << "step " << at.step;
      } else {
        EXPECT_TRUE(w.deletes) << "look1 lost at step " << at.step;
        ++listed;
      }
      // A save may have been stopped before or after its new file appeared, giving two or three
      // looks. The other writers add none.
      if (std::string(w.name) == "save") EXPECT_GE(listed, 2u) << "step " << at.step;
      else EXPECT_EQ(listed, 2u) << "step " << at.step;
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 0u);
  }
}

}  // namespace
}  // namespace zorv::directions_store
