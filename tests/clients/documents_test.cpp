// The documents store of a brain entity: names, replacing, types, the listing, the walk, bytes
// and the text cache, classification, the trash with its audit rows, downloads, open and
// preview, and hostile files on disk.

#include "clients/documents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../workspace/workspace_test_util.hpp"
#include "clients/doc_ingest.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "doc_test_util.hpp"
#include "platform/shell.hpp"
#include "support/doc_fixtures.hpp"
#include "support/file_bytes.hpp"

namespace zorv::clients::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the document store through its public calls and then compares several views of the
// outcome: the returned listing, the JSON side files, the text cache, the trash, the audit rows
// and the recorded brain operations. Files written straight into the documents folder stand for
// ones that arrived without an add, so they have no cache or records until a store call makes
// them. Tests that add from a path first grant the folder, since a path outside a grant is
// refused. The downloads fixture builds on this one and redirects the home folder.
class DocumentsTest : public DocStoreTest {};

TEST_F(DocumentsTest, NamesAreSanitisedAndUnsafeOrHiddenNamesRefusedEverywhere) {
  // Characters that are unsuitable in file names each become one underscore, while the space after
  // the colon stays.
  EXPECT_EQ(document_file_name("Q1: plan?.pdf"), "Q1_ plan_.pdf");
  EXPECT_EQ(document_file_name(R"(a*b"c<d>e|f.txt)"), "a_b_c_d_e_f.txt");
  // Outer spaces and non-ASCII letters pass through, so callers must not expect the name to be
  // trimmed.
  EXPECT_EQ(document_file_name(" éclair .md "), " éclair .md ");
  EXPECT_EQ(names(add("Q1: plan?.pdf", "%PDF-broken")), std::vector<std::string>{"Q1_ plan_.pdf"});

  // Two kinds of refusal are told apart: separators, control characters, a leading tilde, an empty
  // name and ".." give an io error, and other names with a leading dot give a client error.
  const struct {
    std::string name;
    const char* kind;  // of the add's error
  } refused[] = {
      {"a/b.pdf", "io"},         {"a\\b.pdf", "io"},        {"~notes.txt", "io"},
      {"bell\x07.txt", "io"},    {"line\nbreak.txt", "io"}, {"..", "io"},
      {"", "io"},                {".doc-meta.json", "client"}, {".doc-ingest.json", "client"},
      {".doc-status.json", "client"}, {".doc-text", "client"}, {".trash", "client"},
      {".env", "client"},
  };
  const auto before = test::file_tree(root());
  for (const auto& c : refused) {
    auto added = add_client_document(kId, c.name, "x", std::nullopt);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().to_json()["kind"], c.kind) << c.name;
    if (std::string(c.kind) == "client") {
      EXPECT_EQ(added.error().message(), "request rejected (400): Document names cannot begin with a dot.");
    }
  }
  // A refused add must leave no trace, not even a new side file or an empty cache.
  EXPECT_EQ(test::file_tree(root()), before);

  // The other entry points refuse a hidden name too, and the readers give nothing for it.
  test::spit(docs() / ".doc-meta.json", R"({"Q1_ plan_.pdf":"Brief"})");
  // This name belongs to a file that exists, so the refusals below come from the name and not from
  // a missing file.
  const std::string dot = ".doc-meta.json";
  EXPECT_EQ(delete_client_documents(kId, {dot}).error().message(),
            "request rejected (400): Document names cannot begin with a dot.");
  EXPECT_FALSE(client_doc_path(kId, dot));
  EXPECT_EQ(open_client_document(kId, dot, nullptr).error().to_json()["kind"], "client");
  EXPECT_EQ(preview_client_document(kId, dot).error().to_json()["kind"], "client");
  EXPECT_FALSE(document_bytes(kId, dot));
  EXPECT_FALSE(document_text(kId, dot));
  // The entity id is checked as well as the name, so a valid document name does not help an id
  // that climbs out of its folder.
  EXPECT_FALSE(document_text("../c1", "Q1_ plan_.pdf"));
  EXPECT_EQ(test::slurp(docs() / ".doc-meta.json"), R"({"Q1_ plan_.pdf":"Brief"})");
  EXPECT_FALSE(trash_doc_in(root(), kId, dot, "remote-sync", std::nullopt));
}

TEST_F(DocumentsTest, ReplacingADocumentForgetsWhatWasLearnedFromTheOldOne) {
  add("zz.txt", "old words", "Brief");
  ASSERT_TRUE(mark_document_ingested(kId, "zz.txt", 3));
  note_doc_failure(kId, "zz.txt", "ingest_error");
  // Reading the text here makes sure there is an old result that the replacement could wrongly
  // return.
  ASSERT_EQ(document_text(kId, "zz.txt"), "old words");

  // No type is passed, which is how the test tells keeping the earlier type from setting it anew.
  const Documents listed = add("zz.txt", "new words");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ingest->state, types::DocIngestState::Pending);
  EXPECT_EQ(listed[0].doc_type, "Brief");  // a replacement without a type keeps the earlier one
  EXPECT_EQ(test::slurp(docs() / "zz.txt"), "new words");
  EXPECT_EQ(document_text(kId, "zz.txt"), "new words");
  EXPECT_EQ(side(kDocIngestFile), Json::object());
  EXPECT_EQ(side(kDocStatusFile), Json::parse(R"({"skipped":{},"failed":{}})"));
  // With its count gone the document is offered for ingestion again, as if it had never been
  // learned.
  EXPECT_EQ(uningested_documents(kId), std::vector<std::string>{"zz.txt"});

  // Replaced by a file without text: skipped, and its empty cache stands for "no text".
  const Documents blank = add("zz.txt", " \n\t ");
  // Whitespace alone counts as no text, so the state is skipped rather than pending.
  EXPECT_EQ(blank[0].ingest, types::DocIngest::with_reason(types::DocIngestState::Skipped, "nothing_to_read"));
  EXPECT_EQ(test::slurp(docs() / ".doc-text/zz.txt.txt"), "");
  EXPECT_FALSE(document_text(kId, "zz.txt"));
  // And with text again: the skip goes.
  EXPECT_EQ(add("zz.txt", "words again")[0].ingest->state, types::DocIngestState::Pending);

  const auto adds = ops_->calls();
  // Noting the failure and reading the text record no operation, which is why just five calls are
  // seen.
  ASSERT_EQ(adds.size(), 5u);  // four adds and the mark
  EXPECT_EQ(adds[0], (test::BrainOpCall{"doc_add", kId, "zz.txt:Brief"}));
  EXPECT_EQ(adds[1], (test::BrainOpCall{"ingest_mark", kId, "zz.txt=3"}));
  // The operation carries a type only when the caller gave one: the first add reads
  // "zz.txt:Brief", this one plain "zz.txt", although the stored type is still Brief.
  EXPECT_EQ(adds[2], (test::BrainOpCall{"doc_add", kId, "zz.txt"}));
}

TEST_F(DocumentsTest, TypesAreGivenTrimmedOrInferred) {
  // A blank type is treated like a missing one and the name decides: "logo.svg" with three spaces
  // becomes "Logo & marks". A given type is trimmed but otherwise free text, and a name that
  // suggests nothing leaves the document without a type.
  const struct {
    std::string name;
    std::optional<std::string_view> given;
    std::optional<std::string> stored;
  } cases[] = {
      {"logo.svg", "   ", "Logo & marks"},
      {"logo2.svg", "  Brand book ", "Brand book"},
      {"creative brief.pdf", std::nullopt, "Campaign brief"},
      {"notes.txt", std::nullopt, std::nullopt},
      {"notes2.txt", "Anything at all", "Anything at all"},
  };
  for (const auto& c : cases) {
    const Documents listed = add(c.name, "text", c.given);
    ASSERT_NE(row(listed, c.name), nullptr) << c.name;
    EXPECT_EQ(row(listed, c.name)->doc_type, c.stored) << c.name;
  }
  // notes.txt is absent because a document without a type gets no entry, rather than a null one.
  EXPECT_EQ(side(kDocMetaFile), Json::parse(R"({"logo.svg":"Logo & marks","logo2.svg":"Brand book",
      "creative brief.pdf":"Campaign brief","notes2.txt":"Anything at all"})"));
  EXPECT_EQ(test::slurp(docs() / kDocMetaFile).substr(0, 4), "{\n  ");  // two-space pretty JSON
}

TEST_F(DocumentsTest, TheListingShowsRegularVisibleFilesByLowerCasedName) {
  EXPECT_TRUE(listing().empty());  // no documents folder yet
  add("b.pdf", "%PDF-1");
  add("A.pdf", "%PDF-2");
  add("c.txt", "words");
  // Deleting and adding again leaves a trashed copy beside the new file; the listing must show the
  // name once.
  ASSERT_TRUE(delete_client_documents(kId, {"c.txt"}));
  add("c.txt", "words");
  fs::create_directories(docs() / "folder");
  fs::create_symlink(docs() / "c.txt", docs() / "link.txt");
  // Opening a pipe that has no writer would block, so a listing that tried to read this entry
  // would hang the test.
  ASSERT_EQ(::mkfifo((docs() / "pipe").c_str(), 0600), 0);

  const Documents listed = listing();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"A.pdf", "b.pdf", "c.txt"}));
  const types::ClientDocument& c = listed[2];
  EXPECT_EQ(c.path, (docs() / "c.txt").string());
  EXPECT_EQ(c.size_bytes, 5u);
  const auto now_ms = timefmt::unix_millis(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  // The time is compared with a window, a minute back and a second ahead, because the file
  // system's clock need not match the system clock to the millisecond.
  EXPECT_GT(c.modified_ms, now_ms - 60'000);
  EXPECT_LE(c.modified_ms, now_ms + 1'000);
  EXPECT_EQ(c.ingest->state, types::DocIngestState::Pending);
  EXPECT_EQ(listed[0].ingest->state, types::DocIngestState::Skipped);  // a PDF that does not parse
  EXPECT_EQ(listed[0].ingest->reason, "pdf_broken");
  // A talent's folder is the same kind of folder.
  EXPECT_FALSE(list_client_documents("../c1"));
}

TEST_F(DocumentsTest, AFolderIsWalkedSevenLevelsDeepWithoutHiddenEntries) {
  test::ScratchDir pick;
  fs::path level = pick.path();
  // Files go into nine levels, 0 to 8, two more than the walk visits. The chosen folder counts as
  // the first level, so level6.txt is the last one taken.
  for (int depth = 0; depth <= 8; ++depth) {
    test::spit(level / ("level" + std::to_string(depth) + ".txt"), "depth " + std::to_string(depth));
    level /= "sub";
  }
  test::spit(pick.path() / ".git" / "config.txt", "hidden folder");
  test::spit(pick.path() / ".DS_Store", "hidden file");
  test::spit(pick.path() / "sub" / "picture.png", "not a png");
  // Its name ends in .txt, so only a check of the file type keeps the walk from opening it and
  // blocking.
  ASSERT_EQ(::mkfifo((pick.path() / "unreadable.txt").c_str(), 0600), 0);
  grant(pick.path());

  auto added = add_client_document_from_path(kId, pick.path().string(), "Research");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(names(*added), (std::vector<std::string>{"level0.txt", "level1.txt", "level2.txt", "level3.txt",
                                                     "level4.txt", "level5.txt", "level6.txt", "picture.png"}));
  // A picture is still added as a document; having no text affects its ingest state, not whether
  // it is kept.
  EXPECT_EQ(row(*added, "picture.png")->ingest, types::DocIngest::with_reason(types::DocIngestState::Skipped, "image"));
  for (const auto& d : *added) EXPECT_EQ(d.doc_type, "Research") << d.name;
  EXPECT_EQ(document_text(kId, "level6.txt"), "depth 6");
  // One operation is recorded per added document: seven text files and the picture.
  EXPECT_EQ(ops_->ops().size(), 8u);
}

TEST_F(DocumentsTest, HostileFilesAreRefusedOrPassedOverWithoutReadingThem) {
  test::ScratchDir pick;
  const fs::path walked = pick.path() / "walked";
  test::spit(walked / "good.txt", "good");
  ASSERT_EQ(::mkfifo((walked / "fifo.txt").c_str(), 0600), 0);
  // The device behind this link never reaches an end, so reading it through the link would not
  // finish.
  fs::create_symlink("/dev/zero", walked / "zero.txt");
  // The two links point at each other, so resolving either one fails instead of reaching a file.
  fs::create_symlink(walked / "loop-b", walked / "loop-a");
  fs::create_symlink(walked / "loop-a", walked / "loop-b");
  // Following this link would take the walk out of the granted folder and over the whole file
  // system.
  fs::create_symlink("/", walked / "root");
  test::spit(pick.path() / "real.txt", "reached through a link");
  fs::create_symlink(pick.path() / "real.txt", walked / "linked.txt");
  {
    // The inner scope closes the empty file before it is resized.
    std::ofstream sparse(walked / "huge.txt");
  }
  // The size is 314,572,800 bytes, above the 256 MiB limit. Growing the file this way normally
  // takes almost no disk space, as the added range is a hole.
  fs::resize_file(walked / "huge.txt", 300ull << 20);

  // The documents folder is made before the snapshot, so that its parent folders appear in both
  // trees compared at the end.
  fs::create_directories(docs());
  grant(pick.path());
  const auto outside = test::file_tree(root());
  auto added = add_client_document_from_path(kId, walked.string(), std::nullopt);
  ASSERT_TRUE(added) << added.error().message();
  // linked.txt is left out too, although its target is a readable file within the grant: the walk
  // takes no links at all.
  EXPECT_EQ(names(*added), std::vector<std::string>{"good.txt"});

  // The expected text is searched for within the message, so an entry may give just its telling
  // part. A null message marks the one path that must succeed.
  const struct {
    fs::path chosen;
    const char* message;
  } refused[] = {
      {walked / "fifo.txt", "\"fifo.txt\" is not a file."},
      {walked / "zero.txt", "Only a file you picked"},  // a link out of the grant
      {"/dev/zero", "Only a file you picked"},
      {walked / "loop-a", "Only a file you picked"},
      {walked / "huge.txt", "request rejected (400): Documents are limited to 256 MiB."},
      {pick.path() / "missing.txt", "No such file"},
      {fs::path(walked.string() + "/"), nullptr},  // a folder again: walked, not refused
  };
  for (const auto& c : refused) {
    auto r = add_client_document_from_path(kId, c.chosen.string(), std::nullopt);
    if (!c.message) {
      EXPECT_TRUE(r) << c.chosen;
      continue;
    }
    ASSERT_FALSE(r) << c.chosen;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.chosen << ": " << r.error().message();
  }
  // This is one byte over the limit, 268,435,457 bytes, and shows that bytes handed over directly
  // meet the same bound as a file.
  auto too_big = add_client_document(kId, "big.bin", std::string((256u << 20) + 1, '\0'), std::nullopt);
  EXPECT_EQ(too_big.error().message(), "request rejected (400): Documents are limited to 256 MiB.");
  EXPECT_EQ(add_client_document_from_path(kId, "", std::nullopt).error().message(), "Not a file: ");

  // The chosen path itself may be a link to a file.
  auto linked = add_client_document_from_path(kId, (walked / "linked.txt").string(), std::nullopt);
  // The link is accepted because its target lies inside the granted folder, whereas zero.txt leads
  // out of it.
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(document_text(kId, "linked.txt"), "reached through a link");

  // Only the documents folder of the entity changed; the folder of the intents that recorded
  // the adds' side files while they were written is left empty.
  auto now = test::file_tree(root());
  if (!outside.contains("activity/")) now.erase("activity/");
  // Erasing invalidates the iterator, so the loop continues from the one that erase returns and
  // advances by hand otherwise.
  for (auto it = now.begin(); it != now.end();) {
    it = it->first.starts_with("clients/c1/documents") ? now.erase(it) : std::next(it);
  }
  auto was = outside;
  for (auto it = was.begin(); it != was.end();) {
    it = it->first.starts_with("clients/c1/documents") ? was.erase(it) : std::next(it);
  }
  EXPECT_EQ(now, was);
}

TEST_F(DocumentsTest, AWalkStopsAfterItsFileCap) {
  test::ScratchDir pick;
  // There have to be more files than the cap, or reaching the end of the folder would look the
  // same as stopping.
  for (int i = 0; i < 6000; ++i) test::spit(pick.path() / ("f" + std::to_string(i) + ".bin"), "");
  grant(pick.path());
  auto added = add_client_document_from_path(kId, pick.path().string(), std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->size(), kWalkFileCap);
  EXPECT_EQ(side(kDocStatusFile)["skipped"].size(), kWalkFileCap);  // one save for the whole walk
}

TEST_F(DocumentsTest, TheTextCacheIsReadBeforeAnyExtraction) {
  add("doc.txt", "real text");
  // The blank cache contradicts a document that does have text, so the result shows which of the
  // two is believed.
  test::spit(docs() / ".doc-text/doc.txt.txt", "  \n ");
  EXPECT_FALSE(document_text(kId, "doc.txt"));  // blank cache: no text, no new extraction
  EXPECT_EQ(test::slurp(docs() / ".doc-text/doc.txt.txt"), "  \n ");

  fs::remove(docs() / ".doc-text/doc.txt.txt");
  EXPECT_EQ(document_text(kId, "doc.txt"), "real text");  // extracted and cached again
  EXPECT_EQ(test::slurp(docs() / ".doc-text/doc.txt.txt"), "real text");

  // Writing the file directly skips the add, which would have filled the cache.
  test::spit(docs() / "photo.png", "png bytes");  // arrived without a cache (a sync)
  EXPECT_FALSE(document_text(kId, "photo.png"));
  // A cache file is made even when no text was found, so the next read can answer from it without
  // trying again.
  EXPECT_TRUE(fs::exists(docs() / ".doc-text/photo.png.txt"));
  EXPECT_EQ(document_bytes(kId, "photo.png"), "png bytes");
  EXPECT_FALSE(document_bytes(kId, "missing.png"));
  EXPECT_FALSE(document_text(kId, "missing.png"));
}

TEST_F(DocumentsTest, ClassificationSkipsWhatHasNoTextAndSelectionOffersFailures) {
  add("notes.txt", "words");
  add("retry.txt", "more words");
  add("done.txt", "learned");
  // These three are placed without an add, so none has a skip recorded until classification looks
  // at them.
  test::spit(docs() / "photo.png", "png");
  test::spit(docs() / "slides.key", "key");
  test::spit(docs() / "empty.md", "   ");
  note_doc_failure(kId, "retry.txt", "ingest_error");
  ASSERT_TRUE(mark_document_ingested(kId, "done.txt", 2));

  classify_documents(kId);
  EXPECT_EQ(side(kDocStatusFile)["skipped"],
            Json::parse(R"({"photo.png":"image","slides.key":"format","empty.md":"nothing_to_read"})"));
  // The learned document and the skipped ones are left out, but one that failed is offered again
  // along with the one never tried.
  EXPECT_EQ(uningested_documents(kId), (std::vector<std::string>{"notes.txt", "retry.txt"}));
  // Classification keeps a failure and never removes a skip.
  EXPECT_EQ(side(kDocStatusFile)["failed"], Json::parse(R"({"retry.txt":"ingest_error"})"));
  // New bytes under an old name do not lift the skip here; in the replacement test it is an add
  // that does.
  test::spit(docs() / "photo.png", "now it is text?");
  classify_documents(kId);
  EXPECT_EQ(side(kDocStatusFile)["skipped"]["photo.png"], "image");
}

TEST_F(DocumentsTest, DeletingMovesToATrashOfTwentyWithAnAuditRowEach) {
  // A fixed clock makes the time stamps in the trash names predictable.
  auto clock = std::make_shared<FakeClock>(timefmt::parse_rfc3339("2025-03-14T09:15:02Z").value());
  // The previous clock is put back by a destructor because a failed ASSERT returns from the test
  // early, and later tests would otherwise run on the fake time.
  struct Restore {
    std::shared_ptr<Clock> previous;
    ~Restore() { set_clock(previous); }
  } restore{set_clock(clock)};
  // The loop makes 21 deletions, one more than the trash holds, so exactly one entry has to be
  // pushed out.
  for (int i = 0; i < 21; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".txt";
    add(name, "content " + std::to_string(i), "Brief");
    ASSERT_TRUE(mark_document_ingested(kId, name, 1));
    auto left = delete_client_documents(kId, {name});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->empty());
    // One second per round gives each entry its own stamp: doc0 at 09:15:02, doc1 at 09:15:03 and
    // doc20 at 09:15:22. With equal stamps the name order would not show which is oldest.
    clock->advance(1s);
  }

  std::vector<std::string> trash;
  for (const auto& e : fs::directory_iterator(docs() / ".trash")) trash.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting by name is sorting by time here, because the stamp
  // comes first and has a fixed width.
  std::sort(trash.begin(), trash.end());
  ASSERT_EQ(trash.size(), 20u);
  EXPECT_TRUE(trash.front().starts_with("20250314T091503Z--")) << trash.front();  // doc0 went first
  EXPECT_TRUE(trash.front().ends_with("--doc1.txt")) << trash.front();
  // The eight characters in the middle are not known beforehand, so just the total length is
  // compared.
  EXPECT_EQ(trash.front().size(), std::string("20250314T091503Z--12345678--doc1.txt").size());

  const auto rows = audit_lines();
  // The row for doc0 outlives its trash entry: pruning the trash does not shorten the audit log.
  ASSERT_EQ(rows.size(), 21u);
  const Json first = Json::parse(rows[0]);
  EXPECT_EQ(first["op"], "doc_delete");
  EXPECT_EQ(first["origin"], "local");
  EXPECT_EQ(first["target"], "doc0.txt");
  // The row holds a hash of the deleted bytes, which lets a maintainer tie it to the content.
  EXPECT_EQ(first["payload_hash"], hash::sha256_hex(std::string_view("content 0")));
  EXPECT_TRUE(first["snapshot"].get<std::string>().starts_with(".trash/20250314T091502Z--"));
  EXPECT_EQ(side(kDocMetaFile), Json::object());
  EXPECT_EQ(side(kDocIngestFile), Json::object());
  EXPECT_FALSE(fs::exists(docs() / ".doc-text/doc0.txt.txt"));
  EXPECT_EQ(ops_->calls().back(), (test::BrainOpCall{"doc_remove", kId, "doc20.txt"}));
}

TEST_F(DocumentsTest, DeletingAMissingNameStillDropsItsRecords) {
  // ghost.pdf exists in the side files but has no file, and kept.pdf shows that other entries are
  // left alone.
  test::spit(docs() / kDocMetaFile, R"({"ghost.pdf":"Brief","kept.pdf":"Brief"})");
  test::spit(docs() / kDocIngestFile, R"({"ghost.pdf":4})");
  test::spit(docs() / kDocStatusFile, R"({"skipped":{"ghost.pdf":"image"},"failed":{"ghost.pdf":"no_api_key"}})");
  auto left = delete_client_documents(kId, {"ghost.pdf"});
  ASSERT_TRUE(left) << left.error().message();
  // Nothing was moved, so there is no row, yet the removal is still recorded as an operation
  // below.
  EXPECT_TRUE(audit_lines().empty());
  EXPECT_EQ(side(kDocMetaFile), Json::parse(R"({"kept.pdf":"Brief"})"));
  EXPECT_EQ(side(kDocIngestFile), Json::object());
  EXPECT_EQ(side(kDocStatusFile), Json::parse(R"({"skipped":{},"failed":{}})"));
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"doc_remove", kId, "ghost.pdf"}}));

  // A refused name among others ends the call before any side file is rewritten.
  add("a.txt", "a");
  const std::string meta = test::slurp(docs() / kDocMetaFile);
  // Names are handled in order, so the valid first one is already in the trash when "b/c" is
  // refused. Callers cannot take an error to mean that nothing happened.
  auto refused = delete_client_documents(kId, {"a.txt", "b/c"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(docs() / "a.txt"));  // moved before the refusal
  EXPECT_EQ(test::slurp(docs() / kDocMetaFile), meta);

  // A name as long as a file name can be: the trash keeps what fits.
  const std::string long_name = std::string(250, 'n') + ".txt";
  add(long_name, "long");
  // The name has 254 characters and the trash prefix, stamp, eight characters and separators, adds
  // 28. The sum of 282 exceeds the usual limit of 255, so the trash name must be cut.
  ASSERT_TRUE(delete_client_documents(kId, {long_name}));
  EXPECT_FALSE(fs::exists(docs() / long_name));
  // The audit row keeps the full name even though the trash name could not.
  EXPECT_EQ(Json::parse(audit_lines().back())["target"], long_name);
}

// Points the home and configuration folders into the test's root, so that copies land in a folder
// the test owns instead of the user's real Downloads.
class DownloadsTest : public DocumentsTest {
 protected:
  DownloadsTest()
      : home_(root() / "home"),
        env_home_("HOME", home_.string()),
        env_config_("XDG_CONFIG_HOME", (home_ / "config").string()) {
    // The folder is called Fetched so that a copy found there proves this file was read and its
    // $HOME expanded, rather than a default name used.
    test::spit(home_ / "config/user-dirs.dirs", "# user dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  }
  fs::path downloads() const { return home_ / "Fetched"; }
  // This has to be declared before the two environment members, since members are initialised in
  // declaration order and both take their values from it.
  fs::path home_;
  test::ScopedEnv env_home_;
  test::ScopedEnv env_config_;
};

TEST_F(DownloadsTest, CopiesTakeTheFirstFreeNameAndNeverReplaceAFile) {
  add("brief.pdf", "%PDF-x");
  add("README", "readme");
  add("notes.", "dot at the end");
  fs::create_directories(downloads());
  test::spit(downloads() / "brief.pdf", "the user's own file");
  // The link's target does not exist, so a check that follows links would call this name free and
  // a write could create the target.
  fs::create_symlink(root() / "not-here", downloads() / "brief (2).pdf");

  // The plain name and number 2 are taken, so the two requests for brief.pdf get 3 and 4. The
  // number goes before an extension; README has none, and the lone final dot of "notes." does not
  // count as one.
  auto saved = download_client_documents(kId, {"brief.pdf", "brief.pdf", "README", "README", "notes.", "notes."});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, (std::vector<std::string>{"brief (3).pdf", "brief (4).pdf", "README", "README (2)", "notes.",
                                              "notes. (2)"}));
  EXPECT_EQ(test::slurp(downloads() / "brief.pdf"), "the user's own file");
  EXPECT_FALSE(fs::exists(root() / "not-here"));  // the link was taken as a used name
  EXPECT_EQ(test::slurp(downloads() / "brief (4).pdf"), "%PDF-x");
  EXPECT_EQ(test::slurp(downloads() / "notes. (2)"), "dot at the end");

  // An empty request succeeds here, in contrast to the same request when there is no home folder.
  EXPECT_EQ(*download_client_documents(kId, {}), std::vector<std::string>{});
  auto missing = download_client_documents(kId, {"README", "gone.pdf"});
  EXPECT_EQ(missing.error().message(), "request rejected (404): Document gone.pdf not found");
  // README and README (2) exist from the call above, so this copy took number 3 before gone.pdf
  // failed.
  EXPECT_TRUE(fs::exists(downloads() / "README (3)"));  // copies before the failure stay
}

TEST_F(DownloadsTest, WithoutAHomeThereIsNoDownloadsFolder) {
  add("brief.pdf", "%PDF-x");
  ::unsetenv("HOME");
  // The empty list fails as well, which shows that the folder is looked up before the documents
  // are. The configured path is no help, because it is written in terms of $HOME.
  for (const std::vector<std::string>& asked : {std::vector<std::string>{}, std::vector<std::string>{"brief.pdf"}}) {
    auto r = download_client_documents(kId, asked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't find your Downloads folder.");
  }
}

// Takes the place of the desktop opener, so that no program starts and the tests can see what
// would have been opened.
class RecordingOpener : public shell::Opener {
 public:
  void open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    // The target is stored before the failure is thrown, so failed attempts are recorded too.
    opened.push_back(url);
    if (fail) throw AppError::io(IoKind::NotFound, "xdg-open is not installed");
  }
  void reveal_item(const fs::path&) override {}
  // The lock covers writes inside open_url; the tests read the list without it, after the call has
  // returned.
  std::mutex mu_;
  std::vector<std::string> opened;
  bool fail = false;
};

TEST_F(DocumentsTest, OpeningRefusesExecutablesAndReportsItsFailures) {
  RecordingOpener opener;
  add("brief.pdf", "%PDF-x");
  ASSERT_TRUE(open_client_document(kId, "brief.pdf", &opener));
  // The opener is given an absolute path, so the result does not depend on its working directory.
  EXPECT_EQ(opener.opened, std::vector<std::string>{fs::absolute(docs() / "brief.pdf").string()});

  // The extension is matched without regard to case, as install.SH shows, and the harmless first
  // type of name is not enough to pass.
  for (const char* name : {"run.command", "install.SH", "app.desktop", "Tool.app"}) {
    add(name, "#!/bin/sh\n");
    EXPECT_EQ(open_client_document(kId, name, &opener).error().message(),
              "request rejected (400): Executable documents are not opened; download them instead.")
        << name;
  }
  add("plain.txt", "text");
  // The name alone would be accepted here; it is the execute permission on the file that leads to
  // the refusal.
  fs::permissions(docs() / "plain.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(open_client_document(kId, "plain.txt", &opener).error().to_json()["kind"], "client");
  // The count is still one, so the refusals happened before the opener was called.
  EXPECT_EQ(opener.opened.size(), 1u);

  EXPECT_EQ(open_client_document(kId, "gone.pdf", &opener).error().message(),
            "request rejected (404): Document gone.pdf not found");
  // The opener's exception must not escape: it becomes an error result with a general message, the
  // same one a null opener gives.
  opener.fail = true;
  EXPECT_EQ(open_client_document(kId, "brief.pdf", &opener).error().message(), "Couldn't open that document.");
  EXPECT_EQ(open_client_document(kId, "brief.pdf", nullptr).error().message(), "Couldn't open that document.");
}

TEST_F(DocumentsTest, PreviewNeedsTheQuickLookProgram) {
  add("brief.pdf", "%PDF-x");
  auto r = preview_client_document(kId, "brief.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json()["kind"], "io");
  // The preview is expected to fail and name the program it needs, so this holds on systems where
  // qlmanage cannot be started.
  EXPECT_NE(r.error().message().find("qlmanage"), std::string::npos) << r.error().message();
  // A missing document is reported as a client error, so it is found out before the program is
  // tried.
  EXPECT_EQ(preview_client_document(kId, "gone.pdf").error().to_json()["kind"], "client");
}


TEST_F(DocumentsTest, FontFilesAreTheFirstEightValidFontsByName) {
  // Eleven fonts; byte order puts the upper-case names first.
  const std::vector<std::string> fonts = {"b.otf",  "Brand.TTF", "c.ttc",   "d.woff", "e.woff2",
                                          "f.Otf",  "g.ttf",     "h.ttf",   "i.ttf",  "j.ttf",
                                          "Accent.WOFF2"};
  // Each file's content repeats its name, so bytes paired with the wrong name would show up below.
  // The mixed-case endings check that extensions match in either case.
  for (const std::string& name : fonts) test::spit(docs() / name, "font:" + name);
  // Sorted in front of every valid font, so each would be kept if it were not left out.
  {
    std::ofstream sparse(docs() / "0big.ttf");
  }
  // At 9,437,184 bytes this has to lie above the size bound for the file to be left out.
  fs::resize_file(docs() / "0big.ttf", 9ull << 20);
  test::spit(docs() / "0empty.otf", "");
  test::spit(docs() / ".0hidden.ttf", "hidden");
  fs::create_directories(docs() / "0folder.ttf");
  test::spit(docs() / "0notes.txt", "not a font");
  test::spit(docs() / "0font.ttf.bak", "not a font");
  fs::create_symlink(docs() / "g.ttf", docs() / "0link.ttf");
  // This pipe has a font extension, so reading by name alone would block on it.
  ASSERT_EQ(::mkfifo((docs() / "0pipe.woff").c_str(), 0600), 0);

  const FontFiles got = font_files(kId);
  std::vector<std::string> got_names;
  for (const auto& [name, bytes] : got) {
    got_names.push_back(name);
    EXPECT_EQ(bytes, "font:" + name);
  }
  // Eleven fonts are valid and eight are kept, so h.ttf, i.ttf and j.ttf fall off the end.
  EXPECT_EQ(got_names, (std::vector<std::string>{"Accent.WOFF2", "Brand.TTF", "b.otf", "c.ttc",
                                                 "d.woff", "e.woff2", "f.Otf", "g.ttf"}));

  // The size bound is inclusive, and a font at it is read whole.
  fs::resize_file(docs() / "0big.ttf", kMaxFontFileBytes);
  const FontFiles at_cap = font_files(kId);
  ASSERT_EQ(at_cap.size(), kMaxFontFiles);
  EXPECT_EQ(at_cap[0].first, "0big.ttf");
  EXPECT_EQ(at_cap[0].second.size(), kMaxFontFileBytes);
  // The big font now takes one of the eight places, so g.ttf drops out and f.Otf is last.
  EXPECT_EQ(at_cap.back().first, "f.Otf");

  // A name that is not UTF-8 is shown lossily and still read under its own bytes.
  test::spit(root() / "clients" / "c2" / "documents" / "\xff.ttf", "raw-named");
  // The single byte 0xFF is not valid UTF-8 and appears as the replacement character U+FFFD, three
  // bytes long. No file has that shown name, so looking it up again by that name would find
  // nothing.
  EXPECT_EQ(font_files("c2"), (FontFiles{{"\xEF\xBF\xBD.ttf", "raw-named"}}));

  // Both a missing folder and a refused id give an empty list rather than an error, so callers
  // cannot tell them from a folder without fonts.
  EXPECT_TRUE(font_files("other").empty());  // no folder
  EXPECT_TRUE(font_files("../c1").empty());  // refused id
}

}  // namespace
}  // namespace zorv::clients::testing
