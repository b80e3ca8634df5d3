/*
 * Checks the rows built for lists on screen: client documents with their ingest state, assets with
 * their version rule, and trash entries with the days they have left. Most tests call a pure rule
 * with a small table of inputs, while the version rule changes a vector of rows in place. The
 * written JSON is compared as whole text, so key order and explicit nulls are part of what is
 * fixed here.
 */
#include "types/rows.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::types {
namespace {

using namespace std::chrono_literals;

// ---- client documents ----

TEST(DocIngestRule, FirstMatchingRecordWins) {
  // The three lists overlap on purpose to fix the order of lookup: ingested, then skipped, then
  // failed, then pending. `zero.pdf` is in all three, but its ingested count of 0 makes it `empty`
  // with no reason. `both.pdf` is skipped and failed, and comes out as skipped with the reason
  // `image`.
  DocBookkeeping books;
  books.ingested = {{"a.pdf", 3}, {"zero.pdf", 0}};
  books.skipped = {{"zero.pdf", "format"}, {"both.pdf", "image"}, {"skip.pdf", "pdf_broken"}};
  books.failed = {{"zero.pdf", "ingest_error"}, {"both.pdf", "no_api_key"}, {"fail.pdf", "no_api_key"}};
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"a.pdf", R"({"state":"ingested","items":3,"reason":null})"},
      {"zero.pdf", R"({"state":"empty","items":0,"reason":null})"},
      {"both.pdf", R"({"state":"skipped","items":0,"reason":"image"})"},
      {"skip.pdf", R"({"state":"skipped","items":0,"reason":"pdf_broken"})"},
      {"fail.pdf", R"({"state":"failed","items":0,"reason":"no_api_key"})"},
      {"new.pdf", R"({"state":"pending","items":0,"reason":null})"},
      {"A.PDF", R"({"state":"pending","items":0,"reason":null})"},  // names match exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorv::json::to_compact(ingest_state_for(c.name, books)), c.json) << c.name;
  }
  EXPECT_EQ(DocIngest::with_reason(DocIngestState::Failed, "x"),
            (DocIngest{DocIngestState::Failed, 0, std::string("x")}));
}

// Uses the largest unsigned 64-bit size and a negative time, so a writer that passed either
// through a double or the wrong signedness would change the text. Absent `doc_type` and `ingest`
// are written as null, and a fresh `DocIngest` is pending with 0 items.
TEST(ClientDocumentRow, AllKeysInOrder) {
  ClientDocument d;
  d.name = "brief.pdf";
  d.path = "/data/clients/c1/documents/brief.pdf";
  d.size_bytes = 18446744073709551615ull;
  d.modified_ms = -1;
  EXPECT_EQ(zorv::json::to_compact(d),
            R"({"name":"brief.pdf","path":"/data/clients/c1/documents/brief.pdf","doc_type":null,)"
            R"("size_bytes":18446744073709551615,"modified_ms":-1,"ingest":null})");
  d.doc_type = "brief";
  d.ingest = DocIngest{};
  EXPECT_NE(zorv::json::to_compact(d).find(
                R"("doc_type":"brief",)"),
            std::string::npos);
  EXPECT_TRUE(zorv::json::to_compact(d).ends_with(R"("ingest":{"state":"pending","items":0,"reason":null}})"));
}

// ---- assets ----

TEST(AssetRow, EveryKeyWrittenWithNulls) {
  // Optional values that are not set are written as null and not left out, so a consumer can rely
  // on each key being there.
  AssetEntry a;
  a.name = "shot";
  a.filename = "shot.jpg";
  a.path = "/p/images/shot.jpg";
  a.origin = "uploaded";
  EXPECT_EQ(zorv::json::to_compact(a),
            R"({"name":"shot","filename":"shot.jpg","path":"/p/images/shot.jpg","size_bytes":0,)"
            R"("board_item_id":null,"origin":"uploaded","tags":[],"colors":[],"description":null,)"
            R"("status":null,"version_group_id":null,"version_no":null,"client_pick":null,"rating":null,)"
            R"("modified_ms":null,"raw":null,"raw_preview":null,"hydrated":null})");
}

// The name is the filename without its last extension. Origin is tested in order: a name of
// exactly `cover`, then the `render_` prefix, then being on the board, else uploaded; so
// `render_01.png` on the board is still a render. Raw files are told by the last extension in
// either case, so `a.dng.jpg` and a bare `dng` do not count.
TEST(AssetRow, NameOriginAndRaw) {
  struct Case {
    const char* filename;
    bool on_board;
    const char* name;
    const char* origin;
    bool raw;
  } cases[] = {
      {"cover.png", true, "cover", "cover", false},
      {"cover", false, "cover", "cover", false},
      {"cover.old.png", false, "cover.old", "uploaded", false},
      {"render_01.png", true, "render_01", "render", false},
      {"shot.JPG", true, "shot", "board", false},
      {"shot.jpg", false, "shot", "uploaded", false},
      {"IMG_1.CR3", false, "IMG_1", "uploaded", true},
      {"a.Arw", false, "a", "uploaded", true},
      {"a.nef", false, "a", "uploaded", true},
      {"a.dng", false, "a", "uploaded", true},
      {"a.dng.jpg", false, "a.dng", "uploaded", false},
      {"dng", false, "dng", "uploaded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(asset_name(c.filename), c.name);
    EXPECT_EQ(asset_origin(c.filename, c.on_board), c.origin);
    EXPECT_EQ(is_raw_file(c.filename), c.raw);
  }
}

// Builds a row with only the fields the version rule needs. Rows share group `g` unless told
// otherwise, and passing no number leaves `version_no` absent instead of setting it to 1.
AssetEntry versioned(std::string file, std::optional<std::int64_t> no, std::optional<std::string> status = {},
                     std::optional<bool> pick = {}, std::string group = "g") {
  AssetEntry a;
  a.filename = std::move(file);
  a.version_group_id = std::move(group);
  a.version_no = no;
  a.status = std::move(status);
  a.client_pick = pick;
  return a;
}

TEST(AssetVersionRule, HeadTakesApprovalOfNewestEarlierVersion) {
  std::vector<AssetEntry> rows = {
      versioned("v1", 1, "approved", true),
      versioned("v2", 2, "rejected"),
      versioned("v3", 3),
      versioned("other", 1, "x", std::nullopt, "h"),  // a group of one: untouched
  };
  // The head of group `g` is v3, the highest number. Its donor is v2, the nearest one below, and
  // both status and pick are copied from it. Taking the pick from v1 would pair `rejected` with a
  // pick of true.
  apply_version_rule(rows);
  EXPECT_EQ(rows[2].status, "rejected");
  EXPECT_EQ(rows[2].client_pick, std::nullopt);  // both keys come from the same donor
  EXPECT_EQ(rows[0].status, "approved");
  EXPECT_EQ(rows[3].status, "x");
}

TEST(AssetVersionRule, HeadOnTheBoardKeepsItsOwnValues) {
  std::vector<AssetEntry> rows = {versioned("v1", 1, "approved", true), versioned("v2", 2)};
  // Being on the board is what stops the copy. Without this line v2 would take `approved` and true
  // from v1, as in the test above.
  rows[1].board_item_id = "item";
  apply_version_rule(rows);
  EXPECT_FALSE(rows[1].status);
  EXPECT_FALSE(rows[1].client_pick);
}

TEST(AssetVersionRule, TiesAndAbsentNumbers) {
  // Absent counts as 1; of two heads numbered 2 the later wins; of two donors numbered 1 the
  // later wins.
  std::vector<AssetEntry> rows = {
      versioned("a", std::nullopt, "from-a"),
      versioned("b", 1, std::nullopt, false),
      versioned("c", 2),
      versioned("d", 2),
  };
  // Rows c and d tie at 2, so d is the head; a (counted as 1) and b tie at 1, so b is the donor.
  // Hence d gets b's empty status and its false pick, and `from-a` appears nowhere new. A false
  // pick is a value and is enough to make b a donor.
  apply_version_rule(rows);
  EXPECT_FALSE(rows[2].status);
  EXPECT_FALSE(rows[3].status);
  EXPECT_EQ(rows[3].client_pick, false);
  // A donor must be numbered below the head: an equal number does not count.
  std::vector<AssetEntry> same = {versioned("a", 2, "s"), versioned("b", 2)};
  apply_version_rule(same);
  EXPECT_FALSE(same[1].status);
  // No donor at all: the head keeps its own values.
  std::vector<AssetEntry> plain = {versioned("a", 1), versioned("b", 5, "own", true)};
  // Row a is numbered below the head but carries neither a status nor a pick, so b is not
  // overwritten with empty values.
  apply_version_rule(plain);
  EXPECT_EQ(plain[1].status, "own");
  EXPECT_EQ(plain[1].client_pick, true);
}

// ---- trash ----

TEST(TrashRow, DaysLeftBoundaries) {
  // The remaining time is cut to whole seconds, then divided into days and rounded up. Two days
  // and one second are 172801 s, which gives 3, while 0.999 s gives 0. Past times give 0, and text
  // that is not a date counts as never expiring.
  const SystemTime now = *timefmt::parse_rfc3339("2026-03-10T12:00:00+00:00");
  struct Case {
    const char* expires_at;
    std::uint32_t days;
  } cases[] = {
      {"9999-01-01T00:00:00Z", kDaysLeftNever},
      {"9999-06-01T00:00:00Z", kDaysLeftNever},
      {"9999-01-01T01:00:00+02:00", 2'912'010},    // 9998-12-31T23:00Z, just before the limit
      {"never", kDaysLeftNever},
      {"", kDaysLeftNever},
      {"2026-03-10T12:00:01+00:00", 1},
      {"2026-03-10T12:00:00.999+00:00", 0},      // under one whole second
      {"2026-03-10T12:00:00+00:00", 0},
      {"2026-03-09T12:00:00+00:00", 0},
      {"2026-03-12T12:00:00+00:00", 2},
      {"2026-03-12T12:00:01+00:00", 3},
      {"2026-03-12T11:59:59+00:00", 2},
      {"2026-03-12T13:00:00+01:00", 2},          // the same instant with an offset
      {"3000-01-01T00:00:00Z", 355'678},         // beyond SystemTime, still counted
  };
  for (const Case& c : cases) EXPECT_EQ(days_left(c.expires_at, now), c.days) << c.expires_at;
}

// The subtraction comes before the cut. From 12:00:00.4 to 12:00:01 is 0.6 s, so 0 days; cutting
// each time first would give 1 s and so 1 day.
TEST(TrashRow, FractionsOfNowAreDroppedTowardZero) {
  const SystemTime now = *timefmt::parse_rfc3339("2026-03-10T12:00:00.400+00:00");
  EXPECT_EQ(days_left("2026-03-10T12:00:01+00:00", now), 0u);   // 0.6 s
  EXPECT_EQ(days_left("2026-03-10T12:00:01.5+00:00", now), 1u); // 1.1 s
  EXPECT_EQ(days_left("2026-03-11T12:00:00.4+00:00", now), 1u); // exactly one day
  EXPECT_EQ(days_left("2026-03-11T12:00:01.5+00:00", now), 2u);
  // Before the epoch as "now" still works.
  const SystemTime old = *timefmt::parse_rfc3339("1969-12-31T23:59:59.5+00:00");
  EXPECT_EQ(days_left("1970-01-01T00:00:01+00:00", old), 1u);
}

TEST(TrashRow, WrittenInOrder) {
  const TrashEntry t{"p1", std::string(kUnknownTitle), "2026-01-01T00:00:00+00:00",
                     std::string(kNeverExpires), kDaysLeftNever};
  EXPECT_EQ(zorv::json::to_compact(t),
            R"({"project_id":"p1","title":"Unknown","deleted_at":"2026-01-01T00:00:00+00:00",)"
            R"("expires_at":"9999-01-01T00:00:00Z","days_left":4294967295})");
}

}  // namespace
}  // namespace zorv::types
