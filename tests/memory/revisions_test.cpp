/*
 * Checks how copies of a memory store file are named, taken, listed, read back and rotated. A
 * snapshot reads the store, compares it with the newest revision file by name, writes a new file
 * if the content differs, and then rotates the folder down to its cap. The order of ids carries
 * all of this, since newest and oldest are both decided by sorting names as text. The fixture
 * works on entity c1 under a temporary root, reached both through functions that take a root and
 * through list_revisions, which takes none. The last tests inject errors or crashes at single
 * steps.
 */
#include "memory/revisions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Date and time down to nanoseconds (8 digits, T, 15 digits), a sequence number of at least six
// digits, and eight lower-case hex digits. The stamp and its dash fill the first 25 characters,
// which the clock test below relies on when it cuts ids at 25.
const std::regex kRevIdShape("^[0-9]{8}T[0-9]{15}-[0-9]{6,}-[0-9a-f]{8}$");

// Joins status and text so that one string comparison checks both. An error of another kind falls
// back to its plain message, so a wrong kind shows up as a readable mismatch.
std::string client_text(const AppError& e) {
  const auto* client = e.get<app_error::Client>();
  return client ? std::to_string(client->status) + " " + client->text : e.message();
}

// The sequence part of a revision id.
std::uint64_t sequence_of(const std::string& id) {
  // In "20250314T101500123456789-000012-9f1c2b3a" the dashes stand at 24 and 31, so the cut starts
  // at 25, is 31 - 24 - 1 = 6 long, and gives 12. An id without dashes is not handled; callers
  // pass ids that new_rev_id made.
  const std::size_t a = id.find('-');
  return std::stoull(id.substr(a + 1, id.find('-', a + 1) - a - 1));
}

// Names match exactly: another case, a plural and the empty string are all refused. The message
// quotes the name as a JSON string, so the quote and the line break in the third case come back
// escaped and the message stays on one line.
TEST(MemoryStores, ParseExactNamesOnly) {
  for (const MemoryStore store : kMemoryStores) {
    const auto parsed = MemoryStore::parse(store.name());
    ASSERT_TRUE(parsed) << store.name();
    EXPECT_EQ(*parsed, store);
  }
  EXPECT_EQ(kFeedStore.name(), "feed");
  EXPECT_EQ(kDecisionsStore.file_name(), ".brain-decisions.jsonl");
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"Feed", R"(400 unknown memory store "Feed" — expected "feed", "profile", "graph", or "decisions")"},
      {"", R"(400 unknown memory store "" — expected "feed", "profile", "graph", or "decisions")"},
      {"fe\"ed\n", R"(400 unknown memory store "fe\"ed\n" — expected "feed", "profile", "graph", or "decisions")"},
      {"graphs", R"(400 unknown memory store "graphs" — expected "feed", "profile", "graph", or "decisions")"},
  };
  for (const auto& c : cases) {
    const auto parsed = MemoryStore::parse(c.name);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(client_text(parsed.error()), c.message);
  }
}

// All three path builders refuse an unsafe entity id with InvalidInput, while a bad revision id is
// a client error with status 400. A revision id is given without its ".json" ending; the last bad
// case is a well-formed id that fails just because of the dot and the extension.
TEST(MemoryStores, PathsCheckTheEntityIdAndTheRevisionIdFirst) {
  const fs::path root = "/data";
  const struct {
    MemoryStore store;
    const char* file;
  } files[] = {{kFeedStore, "/data/clients/c1/memory.jsonl"},
               {kProfileStore, "/data/clients/c1/profile.json"},
               {kGraphStore, "/data/clients/c1/.brain-graph.jsonl"},
               {kDecisionsStore, "/data/clients/c1/.brain-decisions.jsonl"}};
  for (const auto& f : files) {
    EXPECT_EQ(store_path_in(root, "c1", f.store).value(), fs::path(f.file));
    EXPECT_EQ(history_dir_in(root, "c1", f.store).value(),
              fs::path("/data/clients/c1/.memory-history") / std::string(f.store.name()));
  }
  const std::string id = new_rev_id();
  EXPECT_EQ(revision_path_in(root, "c1", kGraphStore, id).value(),
            fs::path("/data/clients/c1/.memory-history/graph") / (id + ".json"));
  for (const std::string bad_entity : {"..", "a/b", ""}) {
    EXPECT_EQ(store_path_in(root, bad_entity, kFeedStore).error().io_kind(), IoKind::InvalidInput);
    EXPECT_EQ(history_dir_in(root, bad_entity, kFeedStore).error().io_kind(), IoKind::InvalidInput);
    EXPECT_EQ(revision_path_in(root, bad_entity, kFeedStore, id).error().io_kind(), IoKind::InvalidInput);
  }
  for (const std::string bad_rev : {"", "a.b", "../x", "a/b", "a_b", "a b", "\xC3\xA9", "20250314T101500123456789-000000-9f1c2b3a.json"}) {
    const auto path = revision_path_in(root, "c1", kFeedStore, bad_rev);
    ASSERT_FALSE(path) << bad_rev;
    EXPECT_EQ(client_text(path.error()), "400 malformed revision id " + json::to_compact(bad_rev));
  }
  EXPECT_TRUE(revision_path_in(root, "c1", kFeedStore, "20250314T101500123456789-000000-9f1c2b3a"));
}

// A new id takes the later of the clock's time and the last stamp used. With the clock stopped, a
// and b share a stamp and differ by one in the sequence; with the clock set back five seconds, c
// still carries the stamp of a. Text order therefore stays the order of making.
TEST(RevisionIds, ShapeAndOrderUnderAStoppedOrSteppingBackClock) {
  // Ahead of the real clock: ids made earlier in this process must not be later.
  const SystemTime t = clock().now_utc() + std::chrono::hours(1);
  auto fake = std::make_shared<FakeClock>(t);
  // The clock is shared by the whole process, so the previous one is kept and put back as soon as
  // the three ids exist, before the checks run.
  const auto previous = set_clock(fake);
  const std::string a = new_rev_id();
  const std::string b = new_rev_id();
  fake->set(t - std::chrono::seconds(5));
  const std::string c = new_rev_id();
  set_clock(previous);
  for (const std::string& id : {a, b, c}) {
    EXPECT_TRUE(std::regex_match(id, kRevIdShape)) << id;
    EXPECT_TRUE(revision_path_in("/r", "c1", kFeedStore, id)) << id;
  }
  EXPECT_EQ(a.substr(0, 25), timefmt::stamp_nanos(t) + "-");
  EXPECT_EQ(b.substr(0, 25), a.substr(0, 25));
  EXPECT_EQ(c.substr(0, 25), a.substr(0, 25)) << "the stamp never goes back";
  EXPECT_EQ(sequence_of(b), sequence_of(a) + 1);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // 24 characters of stamp, 6 of sequence, 8 of hex and 2 dashes make 40. The sequence is padded
  // to six digits and grows wider from one million on, so the length is checked below that.
  if (sequence_of(a) < 1'000'000) {
    EXPECT_EQ(a.size(), 40u);
  }
}

// Taking the stamp and the sequence number must act as one step across threads. If they were taken
// apart, a thread could pair an older stamp with a higher number, and the text order of the 4000
// ids would disagree with their sequence order in the last loop.
TEST(RevisionIds, ThreadsGetDistinctIdsInTheOrderTheyWereMade) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  // The threads spin on this flag until all have been started, so that their calls overlap instead
  // of running one after another. Each thread appends to its own inner vector, so no lock is
  // needed.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < kEach; ++k) made[i].push_back(new_rev_id());
    });
  go = true;
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (const auto& ids : made) {
    // Each thread's own ids already sort in the order it made them.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was made twice";
  // Sorted by text they are sorted by the sequence number, which counts the order of making.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(sequence_of(all[i - 1]), sequence_of(all[i]));
}

// For the line stores an entry is a line with something other than white space on it, whether or
// not a line break ends it: the second case has four lines, two of them blank, and counts 2. For
// the profile it is the number of facts, and text that does not parse as a profile counts 0
// instead of failing.
TEST(RevisionEntries, CountLinesOrFacts) {
  const struct {
    MemoryStore store;
    std::string content;
    std::uint64_t entries;
  } cases[] = {
      {kFeedStore, "", 0},
      {kFeedStore, "{\"a\":1}\r\n\r\n   \r\n{\"b\":2}\r\n", 2},
      {kGraphStore, "x\ny", 2},
      {kDecisionsStore, "\n\n \t \n", 0},
      {kFeedStore, "one\r", 1},
      {kProfileStore, R"({"facts":[{"key":"a","value":1,"source":"team","pinned":false,"updated_at":"t"}]})", 1},
      {kProfileStore, R"({"facts":[]})", 0},
      {kProfileStore, "not a profile\nline two", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.store.name()) + ": " + c.content);
    EXPECT_EQ(count_entries(c.store, c.content), c.entries);
  }
}

class RevisionsTest : public test::TempRootTest {
 protected:
  fs::path store_file(MemoryStore store = kFeedStore) const {
    return store_path_in(root(), "c1", store).value();
  }
  fs::path history(MemoryStore store = kFeedStore) const {
    return history_dir_in(root(), "c1", store).value();
  }
  void put_store(std::string_view text, MemoryStore store = kFeedStore) const {
    spit(store_file(store), text);
  }
  // An empty result means that no snapshot was due, or that taking one failed; the failure is
  // recorded here, so callers need not tell them apart. The message is streamed on failure alone,
  // which matters because error() may not be called on an expected that holds a value.
  std::optional<MemoryRevision> snap(MemoryStore store = kFeedStore, std::string_view reason = "distill") const {
    auto taken = snapshot_before_write_in(root(), "c1", store, reason);
    EXPECT_TRUE(taken) << taken.error().message();
    return taken ? *taken : std::nullopt;
  }
  // With the error code a missing history folder gives an empty list instead of an exception.
  // Directory order is unspecified, so the names are sorted, which puts the oldest revision first.
  std::vector<std::string> file_names(MemoryStore store = kFeedStore) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(history(store), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Newest first, the reverse of file_names, and limited to the files that the listing accepts as
  // revisions.
  std::vector<std::string> listed_ids(MemoryStore store = kFeedStore) const {
    std::vector<std::string> out;
    for (const MemoryRevisionMeta& m : list_revisions("c1", store)) out.push_back(m.rev_id);
    return out;
  }
  // A revision file written by hand, as text.
  void put_revision_text(const std::string& rev_id, std::string_view text,
                         MemoryStore store = kFeedStore) const {
    // Goes around the snapshot code, so there is no comparison with the newest revision, no check
    // of the text and no rotation. Tests use it to fill the folder with chosen names or damaged
    // content.
    spit(history(store) / (rev_id + ".json"), text);
  }
};

TEST_F(RevisionsTest, AMissingStoreFileGivesNoSnapshotAndNoHistoryFolder) {
  EXPECT_EQ(snap(), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "clients"));
  EXPECT_TRUE(list_revisions("c1", kFeedStore).empty());
}

// The first snapshot is always due because there is nothing to compare with. The line and its line
// break are 12 bytes, so size_bytes counts the break too, and two such lines give 24. A row of the
// listing leaves out client_id and content.
TEST_F(RevisionsTest, SnapshotsKeepEachDistinctStateOnce) {
  put_store("{\"id\":\"m1\"}\n");
  const auto first = snap(kFeedStore, "distill");
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(first->rev_id, kRevIdShape));
  EXPECT_EQ(first->client_id, "c1");
  EXPECT_EQ(first->store, "feed");
  EXPECT_EQ(first->reason, "distill");
  EXPECT_EQ(first->size_bytes, 12u);
  EXPECT_EQ(first->entries, 1u);
  EXPECT_EQ(first->content, "{\"id\":\"m1\"}\n");
  EXPECT_TRUE(timefmt::parse_rfc3339(first->created_at));
  EXPECT_TRUE(first->created_at.ends_with("+00:00"));
  // The file: compact, keys in order, named by the id.
  EXPECT_EQ(slurp(history() / (first->rev_id + ".json")), json::to_compact(*first));
  EXPECT_EQ(json::to_compact(*first).substr(0, 10), R"({"rev_id":)");
  EXPECT_EQ(read_revision_file(history() / (first->rev_id + ".json")), first);

  EXPECT_EQ(snap(), std::nullopt) << "an unchanged store is not kept twice";
  put_store("{\"id\":\"m1\"}\n{\"id\":\"m2\"}\n");
  const auto second = snap(kFeedStore, "compaction");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entries, 2u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{second->rev_id, first->rev_id}));
  const std::vector<MemoryRevisionMeta> rows = list_revisions("c1", kFeedStore);
  EXPECT_EQ(rows.front(), second->meta());
  EXPECT_EQ(json::to_compact(rows.front()),
            R"({"rev_id":")" + second->rev_id + R"(","store":"feed","created_at":")" + second->created_at +
                R"(","reason":"compaction","size_bytes":24,"entries":2})");
}

// An empty store file is not the same as a missing one: it gives a revision of 0 bytes. A store
// that does not parse is still copied as it is, since the entry count is the sole part that looks
// inside.
TEST_F(RevisionsTest, EmptyAndUnparsableStoresAreCopiedWhole) {
  put_store("");
  const auto empty = snap();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_EQ(empty->entries, 0u);
  put_store("{\"facts\": [oops", kProfileStore);
  const auto profile = snap(kProfileStore, "profile-write");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->entries, 0u);
  EXPECT_EQ(profile->content, "{\"facts\": [oops");
  EXPECT_EQ(profile->store, "profile");
}

// The byte 0xFF cannot occur in UTF-8, so the read fails with InvalidData, and it fails before the
// history folder is made. A history that cannot be listed is also an error; treating it as an
// empty history would hide that older revisions are out of reach.
TEST_F(RevisionsTest, StoreReadFailuresAreErrorsAndWriteNothing) {
  put_store("bad \xFF bytes\n");
  const auto invalid = snapshot_before_write_in(root(), "c1", kFeedStore, "distill");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().io_kind(), IoKind::InvalidData);
  EXPECT_FALSE(fs::exists(history()));
  const auto unsafe = snapshot_before_write_in(root(), "../c1", kFeedStore, "distill");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().io_kind(), IoKind::InvalidInput);
  // A history folder that cannot be listed.
  put_store("fine\n");
  spit(root() / "clients/c1/.memory-history", "a file where the folder goes");
  const auto blocked = snapshot_before_write_in(root(), "c1", kFeedStore, "distill");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<app_error::Io>());
}

TEST_F(RevisionsTest, RotationKeepsTheNewestFiftyOfTheStoreOnly) {
  put_store("profile v1", kProfileStore);
  ASSERT_TRUE(snap(kProfileStore));
  std::vector<std::string> ids;
  // Each round writes different text, since an unchanged store would give no snapshot. The 51st
  // snapshot pushes out ids[0], so ids[1] to ids[50] remain. The profile revision is older than
  // all of them and stays, because each store is counted in its own folder.
  for (int i = 0; i < 51; ++i) {
    put_store("line " + std::to_string(i) + "\n");
    const auto taken = snap();
    ASSERT_TRUE(taken);
    ids.push_back(taken->rev_id);
  }
  const std::vector<std::string> names = file_names();
  ASSERT_EQ(names.size(), kRevisionsKept);
  EXPECT_EQ(names.front(), ids[1] + ".json");
  EXPECT_EQ(names.back(), ids[50] + ".json");
  EXPECT_EQ(file_names(kProfileStore).size(), 1u);
  EXPECT_EQ(listed_ids().size(), kRevisionsKept);
  EXPECT_FALSE(fs::exists(history(kGraphStore)));
}

// Letters sort after digits, so "zzzz-corrupt.json" takes the place of the newest file, ahead of
// real ids that start with a year. It cannot vouch for the state of the store, so a snapshot is
// taken even though an older revision holds the same text. A spare copy costs less than a lost
// state.
TEST_F(RevisionsTest, ForeignFilesAndCorruptNewestFile) {
  put_store("state A\n");
  const auto a = snap();
  ASSERT_TRUE(a);
  spit(history() / "notes.txt", "not a revision");
  spit(history() / "readme.JSON", "{}");
  spit(history() / "zzzz-corrupt.json", "{\"rev_id\":\"zzzz-corrupt\",");
  EXPECT_EQ(list_revision_files_in(root(), "c1", kFeedStore).value().back(), history() / "zzzz-corrupt.json");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{a->rev_id});
  // The newest file by name does not parse: the unchanged state is kept again.
  const auto again = snap();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, "state A\n");
  EXPECT_EQ(listed_ids().size(), 2u);
}

// The newest revision decides "unchanged" as a whole read of it would, whatever the escapes and
// the key order of the file.
TEST_F(RevisionsTest, UnchangedIsJudgedOnTheRevisionAsAWholeReadSeesIt) {
  // The text holds a backslash followed by u00e9 as six plain characters, a four-byte emoji, a
  // line break, a tab and a DEL. Each can be written in JSON in more than one way, or needs an
  // escape of its own, so comparing raw file bytes would not do.
  const std::string text = "{\"kind\":\"tone\",\"text\":\"A/B \\u00e9 \xF0\x9F\x98\x80\"}\n\t\x7F";
  put_store(text);
  // The year 2099 makes this file the newest by name. Its size_bytes of 1 does not fit the text,
  // yet the cases marked true must count as unchanged: the content decides, not the recorded size.
  const std::string head = R"({"rev_id":"20990101T000000000000000-000000-00000000","client_id":"c1",)"
                           R"("store":"feed","created_at":"t","reason":"r","size_bytes":1,"entries":1,)";
  // The flag says whether a whole read accepts the file and finds exactly the store's text in it.
  // For "content first", the substr drops the opening brace and the trailing comma of head. The
  // raw control character is the unescaped line break, which JSON forbids inside a string; a raw
  // DEL is allowed.
  const struct {
    const char* label;
    std::string file;
    bool unchanged;
  } cases[] = {
      {"the writer's escapes", head + R"("content":)" + json::to_compact(text) + "}", true},
      {"other escapes", head +
           R"("content":"{\"kind\":\"tone\",\"text\":\"\u0041\/B \\u00e9 \ud83d\ude00\"}\n\u0009\u007f"})",
       true},
      {"white space around the close", head + R"("content":)" + json::to_compact(text) + " \n} \n", true},
      {"content first", R"({"content":)" + json::to_compact(text) + "," + head.substr(1, head.size() - 2) + "}",
       true},
      // Keys after the content: the end of the file is not the content's.
      {"a number after the content", head + R"("content":)" + json::to_compact(text) + R"(,"more":1})", true},
      {"a string after the content", head + R"("content":)" + json::to_compact(text) + R"(,"more":"x"})", true},
      {"another text", head + R"("content":"{}"})", false},
      {"a longer text", head + R"("content":)" + json::to_compact(text + "x") + "}", false},
      {"a raw control character", head + R"("content":"{\"kind\":\"tone\",\"text\":\"A/B \\u00e9 😀\"})" +
                                      "\n" + R"(\t)" + "\x7F\"}",
       false},
      {"a lone surrogate", head + R"("content":"\udc00"})", false},
      {"a missing key", R"({"rev_id":"x","content":)" + json::to_compact(text) + "}", false},
      {"a cut-off file", head + R"("content":)" + json::to_compact(text).substr(0, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(history());
    spit(history() / "20990101T000000000000000-000000-00000000.json", c.file);
    // The table is first checked against the whole read, then the snapshot is held to the same
    // answer. An absent revision in a successful result means that the store was judged unchanged.
    EXPECT_EQ(read_revision_file(history() / "20990101T000000000000000-000000-00000000.json").has_value() &&
                  read_revision_file(history() / "20990101T000000000000000-000000-00000000.json")->content ==
                      text,
              c.unchanged);
    const auto taken = snapshot_before_write_in(root(), "c1", kFeedStore, "distill");
    ASSERT_TRUE(taken);
    EXPECT_EQ(!taken->has_value(), c.unchanged);
  }
}

// The whole read is strict, as its result is meant to be complete: a missing key, a wrong type or
// a single byte too many or too few gives nullopt, not a partly filled revision. The replacements
// rely on the compact form without spaces and on "x" plus a line break being 2 bytes.
TEST_F(RevisionsTest, ReadingARevisionFileRefusesAnyDamage) {
  put_store("x\n");
  const auto good = snap();
  ASSERT_TRUE(good);
  const std::string whole = slurp(history() / (good->rev_id + ".json"));
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"cut off", whole.substr(0, whole.size() - 1)},
      {"trailing text", whole + "x"},
      {"missing entries", std::regex_replace(whole, std::regex(R"("entries":1,)"), "")},
      {"a number as text", std::regex_replace(whole, std::regex(R"("size_bytes":2)"), R"("size_bytes":"2")")},
      {"not JSON", "revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spit(root() / "r.json", c.text);
    EXPECT_EQ(read_revision_file(root() / "r.json"), std::nullopt);
  }
  EXPECT_EQ(read_revision_file(root() / "missing.json"), std::nullopt);
}

TEST_F(RevisionsTest, ListingSkipsFilesWhoseHeadOrEndIsDamaged) {
  put_store("kept\n");
  const auto kept = snap();
  ASSERT_TRUE(kept);
  // The part of a revision between its id and its content. The size of 4 does not fit the contents
  // used below, and the files are still listed: the listing reports the recorded figures without
  // measuring the content.
  const std::string body = R"("client_id":"c1","store":"feed","created_at":"t","reason":"r","size_bytes":4,"entries":1,)";
  auto file = [&](const std::string& id, const std::string& rest) {
    return R"({"rev_id":")" + id + "\"," + body + rest;
  };
  // Listed: a long reason (the head outgrows the first read), a content ending in an escaped
  // backslash, an unknown key before the content.
  const std::string long_reason(20'000, 'r');
  put_revision_text("a-long", std::regex_replace(file("a-long", R"("content":"x"})"), std::regex(R"("reason":"r")"),
                                                 "\"reason\":\"" + long_reason + "\""));
  put_revision_text("b-backslash", file("b-backslash", R"("content":"x\\\\"})"));
  put_revision_text("c-unknown", file("c-unknown", R"("extra":[1,{"a":2}],"content":"x"})"));
  // Skipped.
  put_revision_text("d-escaped-close", file("d-escaped-close", R"("content":"x\"})"));
  // The listing judges a file by its head and its end. A closing quote counts if an even number of
  // backslashes stands before it: four in b-backslash, so the string ends there; one in
  // d-escaped-close, so the quote belongs to the text and the string is never closed.
  put_revision_text("e-cut", file("e-cut", R"("content":"xxxx)"));
  put_revision_text("f-not-string", file("f-not-string", R"("content":4})"));
  put_revision_text("g-missing", R"({"rev_id":"g-missing","content":"x"})");
  put_revision_text("h-head", "{\"rev_id\":oops," + body + R"("content":"x"})");
  put_revision_text("i-duplicate", file("i-duplicate", R"("reason":"again","content":"x"})"));
  put_revision_text("j-after", file("j-after", R"("content":"x","more":1})"));
  put_revision_text("k-empty", "");
  fs::create_directories(history() / "l-folder.json");

  const std::vector<MemoryRevisionMeta> rows = list_revisions("c1", kFeedStore);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.rev_id);
  // The names starting with letters sort after the real id, so they come first here, in falling
  // order. The damaged files and the folder named like a revision are dropped without an error and
  // do not hide the good ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"c-unknown", "b-backslash", "a-long", kept->rev_id}));
  EXPECT_EQ(rows[2].reason, long_reason);
  EXPECT_EQ(rows.back(), kept->meta());
  // The restore's whole read agrees on the files the system writes.
  EXPECT_EQ(read_revision_file(history() / (kept->rev_id + ".json")), kept);
  EXPECT_EQ(read_revision_file(history() / "d-escaped-close.json"), std::nullopt);
  // The two ways of reading differ here on purpose of the test: a key after the content is fine
  // for the whole read, but the listing expects the file to end with the content.
  EXPECT_EQ(read_revision_file(history() / "j-after.json")->content, "x");

  // Unsafe and unknown entities list nothing and touch nothing.
  EXPECT_TRUE(list_revisions("../c1", kFeedStore).empty());
  EXPECT_TRUE(list_revisions("c1/.memory-history", kFeedStore).empty());
  EXPECT_TRUE(list_revisions("nobody", kFeedStore).empty());
  EXPECT_FALSE(fs::exists(root() / "clients/nobody"));
}

TEST_F(RevisionsTest, UnlockedSnapshotsRacingOnOneStoreAllSucceed) {
  // Fills the history to its cap, so that a snapshot in the rounds below has to rotate and both
  // threads may go for the same oldest file. New text in each round makes a snapshot due.
  for (int i = 0; i < 50; ++i) {
    put_store("seed " + std::to_string(i) + "\n");
    ASSERT_TRUE(snap());
  }
  for (int round = 0; round < 10; ++round) {
    put_store("round " + std::to_string(round) + "\n");
    std::atomic<bool> go{false};
    std::vector<std::expected<std::optional<MemoryRevision>, AppError>> results(2, std::optional<MemoryRevision>{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        results[t] = snapshot_before_write_in(root(), "c1", kFeedStore, "race");
      });
    go = true;
    for (auto& t : threads) t.join();
    // A result without a revision is fine here, since one thread may find the other's copy already
    // in place. What must not happen is an error from a file that the other thread deleted first.
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    EXPECT_LE(file_names().size(), kRevisionsKept);
  }
  EXPECT_EQ(list_revisions("c1", kFeedStore).front().reason, "race");
}

TEST_F(RevisionsTest, RotationCountsAFileAlreadyGoneAsDeleted) {
  // Another rotation of the same store removed a file first: each step of this one is told the
  // file is not there, and the rotation still succeeds.
  test::FaultSweep sweep;
  sweep.errors = {ENOENT};
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    for (int i = 0; i < 52; ++i) put_revision_text("r" + std::to_string(100 + i), "{}");
  };
  sweep.operation = [&] { test::ok_or_throw(rotate_revisions_in(root(), "c1", kFeedStore)); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE(at.step);
    EXPECT_FALSE(failure) << failure->message();
    EXPECT_LE(file_names().size(), kRevisionsKept + 1);
    if (at.completed) {
      EXPECT_EQ(file_names().front(), "r102.json");
    }
  };
  EXPECT_GE(test::run_fault_sweep(sweep), 2u);
  // A deletion that fails for another reason ends the rotation with its error.
  put_revision_text("a1", "{}");
  // A folder with something in it cannot be deleted as a file. Both a0 and a1 sort before the r
  // names, so they are the oldest, and a0 is tried first; a1 surviving shows that the rotation did
  // not carry on after the error.
  fs::create_directories(history() / "a0.json" / "inside");
  const auto failed = rotate_revisions_in(root(), "c1", kFeedStore);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<app_error::Io>());
  EXPECT_TRUE(fs::exists(history() / "a1.json")) << "the rotation stopped at the first failure";
}

// A snapshot killed before any of its steps leaves whole revisions only, at most one beyond the
// cap (between the write and the rotation), and never touches the store.
TEST_F(RevisionsTest, CrashAtAnyStepLeavesWholeRevisionsAndTheStoreUntouched) {
  const std::string text = "{\"id\":\"new\"}\n";
  test::CrashSweep sweep;
  // Starts each run with a full history of 50, whose contents all differ from the store, so the
  // snapshot must both write and rotate. The fields of the revision are given by position, in the
  // order of the keys in its file.
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    for (int i = 0; i < 50; ++i) {
      MemoryRevision r{new_rev_id(), "c1", "feed", "t", "seed", 2, 1, "v" + std::to_string(i)};
      put_revision_text(r.rev_id, json::to_compact(r));
    }
    put_store(text);
  };
  sweep.operation = [&] {
    auto taken = snapshot_before_write_in(root(), "c1", kFeedStore, "distill");
    if (!taken) throw taken.error();
  };
  // A killed write can leave its temporary folder behind. It is cleared first, so the check can
  // demand that each name left in the history ends in ".json".
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::sweep_write_folders(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    EXPECT_EQ(slurp(store_file()), text);
    const std::vector<std::string> names = file_names();
    // The write comes before the rotation, so a crash between them leaves 51 files. In the other
    // order it could leave 49, with an old state gone and the new one not yet kept.
    EXPECT_GE(names.size(), kRevisionsKept);
    EXPECT_LE(names.size(), kRevisionsKept + 1);
    for (const std::string& name : names) {
      ASSERT_TRUE(name.ends_with(".json")) << "left behind: " << name;
      EXPECT_TRUE(read_revision_file(history() / name)) << name;
    }
    if (at.completed) {
      EXPECT_EQ(names.size(), kRevisionsKept);
      EXPECT_EQ(read_revision_file(history() / names.back())->content, text);
    }
  };
  EXPECT_GE(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::memory
