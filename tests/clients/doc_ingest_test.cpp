// Ingest counts and skip and failure records: the state each listing derives from them, what
// reads as empty, what a save writes, the quarantine of a damaged file and the mark's order.

#include "clients/doc_ingest.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/documents.hpp"
#include "doc_test_util.hpp"
#include "support/file_bytes.hpp"

namespace zorv::clients::testing {
namespace {

using Json = nlohmann::json;
using types::DocIngest;
using types::DocIngestState;

// Each test puts the documents folder of one entity into a known state, by writing raw side files
// or by calling the note and mark functions, then reads it back through the listing, the loaders
// or the bytes on disk. The counts file and the status file are separate, and a row's state is
// worked out from both. Inode numbers show whether a call replaced a file, and the recording
// `ops_` shows whether a mark got as far as brain sync.
class DocIngestTest : public DocStoreTest {};

TEST_F(DocIngestTest, TheListingStateFollowsTheRecordsInPrecedence) {
  for (const char* name : {"counted.txt", "zero.txt", "both.txt", "skipped.txt", "failed.txt", "new.txt"}) {
    test::spit(docs() / name, "words");
  }
  test::spit(docs() / kDocIngestFile, R"({"counted.txt":5,"zero.txt":0,"both.txt":2})");
  test::spit(docs() / kDocStatusFile,
             R"({"skipped":{"both.txt":"image","skipped.txt":"format"},"failed":{"failed.txt":"no_api_key","skipped.txt":"ingest_error"}})");
  // Rows are compared by index, so this table has to stay in the order the listing returns, which
  // here is by name.
  const struct {
    const char* name;
    DocIngest state;
  } expected[] = {
      {"both.txt", {DocIngestState::Ingested, 2, std::nullopt}},
      {"counted.txt", {DocIngestState::Ingested, 5, std::nullopt}},
      {"failed.txt", DocIngest::with_reason(DocIngestState::Failed, "no_api_key")},
      {"new.txt", {}},
      {"skipped.txt", DocIngest::with_reason(DocIngestState::Skipped, "format")},
      {"zero.txt", {DocIngestState::Empty, 0, std::nullopt}},
  };
  const Documents listed = listing();
  // The folder holds six documents and two side files, so six rows also show that the side files
  // are not listed. Stopping here keeps the loop inside the table.
  ASSERT_EQ(listed.size(), std::size(expected));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, expected[i].name);
    EXPECT_EQ(listed[i].ingest, expected[i].state) << listed[i].name;
  }
  // Marking a document with no items, then with five.
  ASSERT_TRUE(mark_document_ingested(kId, "new.txt", 0));
  EXPECT_EQ(row(listing(), "new.txt")->ingest, (DocIngest{DocIngestState::Empty, 0, std::nullopt}));
  ASSERT_TRUE(mark_document_ingested(kId, "new.txt", 5));
  EXPECT_EQ(row(listing(), "new.txt")->ingest, (DocIngest{DocIngestState::Ingested, 5, std::nullopt}));
}

// One bad value empties the whole map: with b.pdf at -1, the good count of a.pdf is dropped too.
// 4294967295 is the largest 32-bit value and is kept, while one more is refused.
TEST_F(DocIngestTest, CountsThatAreNotUnsignedThirtyTwoBitIntegersReadAsEmpty) {
  const struct {
    const char* text;
    DocIngestMap read;
  } cases[] = {
      {R"({"a.pdf":3,"b.pdf":0})", {{"a.pdf", 3}, {"b.pdf", 0}}},
      {R"({"a.pdf":4294967295})", {{"a.pdf", 4294967295u}}},
      {R"({"a.pdf":3,"b.pdf":-1})", {}},
      {R"({"a.pdf":1.5})", {}},
      {R"({"a.pdf":4294967296})", {}},
      {R"({"a.pdf":"3"})", {}},
      {R"({"a.pdf":null})", {}},
      {R"(["a.pdf"])", {}},
      {R"({"a.pdf":3)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test::spit(docs() / kDocIngestFile, c.text);
    EXPECT_EQ(load_doc_ingest(kId), c.read) << c.text;
  }
  fs::remove(docs() / kDocIngestFile);
  EXPECT_TRUE(load_doc_ingest(kId).empty());
  EXPECT_TRUE(load_doc_ingest("../c1").empty());
  EXPECT_FALSE(doc_ingest_path("a/b"));
}

// A missing member reads as empty and an unknown one is ignored, but a reason that is not a
// string, such as 7, leaves nothing.
TEST_F(DocIngestTest, TheStatusFileReadsEitherMemberAloneAndWritesBoth) {
  const struct {
    const char* text;
    DocStatusFile read;
  } cases[] = {
      {R"({"failed":{"a.pdf":"ingest_error"}})", {{}, {{"a.pdf", "ingest_error"}}}},
      {R"({"skipped":{"a.png":"image"},"other":1})", {{{"a.png", "image"}}, {}}},
      {R"({"skipped":{"a.png":7}})", {}},
      {R"({"skipped":[]})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    test::spit(docs() / kDocStatusFile, c.text);
    EXPECT_EQ(load_doc_status(docs()), c.read) << c.text;
  }
  save_doc_status(docs(), {{}, {{"a.pdf", "ingest_error"}}});
  EXPECT_EQ(test::slurp(docs() / kDocStatusFile),
            "{\n  \"skipped\": {},\n  \"failed\": {\n    \"a.pdf\": \"ingest_error\"\n  }\n}");
}

TEST_F(DocIngestTest, NotesWriteOnlyWhatChanges) {
  test::spit(docs() / "scan.pdf", "%PDF");
  note_doc_skip(kId, "scan.pdf", "pdf_broken");
  // An unchanged inode shows that the file was not replaced. This works because a real save puts a
  // new file in place, which the later check for a different inode confirms.
  const ino_t first = inode(docs() / kDocStatusFile);
  note_doc_skip(kId, "scan.pdf", "pdf_broken");
  EXPECT_EQ(inode(docs() / kDocStatusFile), first);  // the same reason again: not written
  note_doc_failure(kId, "scan.pdf", "no_api_key");
  const ino_t second = inode(docs() / kDocStatusFile);
  EXPECT_NE(second, first);
  note_doc_failure(kId, "scan.pdf", "no_api_key");
  clear_doc_failure(kId, "other.pdf");
  note_doc_skip(kId, "other.pdf", std::nullopt);
  EXPECT_EQ(inode(docs() / kDocStatusFile), second);
  // The skip and the failure of one name are held apart, so noting the failure left the skip's
  // reason in place.
  EXPECT_EQ(load_doc_status(docs()), (DocStatusFile{{{"scan.pdf", "pdf_broken"}}, {{"scan.pdf", "no_api_key"}}}));

  // Refused names and entities change nothing.
  note_doc_skip(kId, ".doc-meta.json", "image");
  note_doc_failure("../c1", "scan.pdf", "ingest_error");
  note_doc_failure(kId, "a/b", "ingest_error");
  EXPECT_EQ(inode(docs() / kDocStatusFile), second);
  EXPECT_FALSE(mark_document_ingested(kId, ".doc-status.json", 1));

  // The mark clears the failure, keeps the skip, then reaches brain sync.
  ASSERT_TRUE(mark_document_ingested(kId, "scan.pdf", 4));
  EXPECT_EQ(load_doc_status(docs()), (DocStatusFile{{{"scan.pdf", "pdf_broken"}}, {}}));
  // A single call is recorded, so the mark refused above for the status file's own name never
  // reached brain sync.
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"ingest_mark", kId, "scan.pdf=4"}}));
  EXPECT_EQ(row(listing(), "scan.pdf")->ingest, (DocIngest{DocIngestState::Ingested, 4, std::nullopt}));
}

TEST_F(DocIngestTest, AFailedMarkChangesNothingElse) {
  // No scan.pdf exists in the folder, so a failure is recorded by name alone.
  note_doc_failure(kId, "scan.pdf", "ingest_error");
  fs::create_directories(docs() / kDocIngestFile);  // the map's name taken by a folder
  // The count cannot be stored over a folder, and the mark has to fail before it clears the
  // failure or calls brain sync.
  auto marked = mark_document_ingested(kId, "scan.pdf", 2);
  ASSERT_FALSE(marked);
  EXPECT_EQ(load_doc_status(docs()).failed, (DocNameMap{{"scan.pdf", "ingest_error"}}));
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(DocIngestTest, ADamagedSideFileIsSetAsideBeforeTheNextSaveReplacesIt) {
  // Two kinds of damage are covered: JSON cut off midway here, and valid JSON of the wrong shape,
  // an array, in the metadata file.
  const std::string damaged = R"({"a.pdf":3,"b.pdf":)";
  test::spit(docs() / kDocIngestFile, damaged);
  test::spit(docs() / kDocMetaFile, "[1,2]");
  EXPECT_TRUE(load_doc_ingest(kId).empty());
  ASSERT_TRUE(mark_document_ingested(kId, "c.pdf", 1));
  add("d.txt", "text", "Brief");
  EXPECT_EQ(side(kDocIngestFile), Json::parse(R"({"c.pdf":1})"));
  EXPECT_EQ(side(kDocMetaFile), Json::parse(R"({"d.txt":"Brief"})"));
  std::vector<std::string> kept;
  // The `.error.txt` files in the quarantine are passed over, so that only the kept originals are
  // compared, byte for byte.
  for (const auto& e : fs::recursive_directory_iterator(root() / ".quarantine")) {
    if (e.is_regular_file() && !e.path().string().ends_with(".error.txt")) kept.push_back(test::slurp(e.path()));
  }
  // Directory iteration has no set order. After sorting, the text starting with `[` comes before
  // the one starting with `{`.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[1,2]", damaged}));
}

}  // namespace
}  // namespace zorv::clients::testing
