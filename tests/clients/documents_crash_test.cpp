// Crashes at every durable step of adding, trashing and deleting documents, and side files kept
// whole while many threads add, delete and mark at once.

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "doc_test_util.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::clients::testing {
namespace {

using Json = nlohmann::json;

// Runs store calls under a crash harness and judges the files left behind. Each sweep has a setup
// that puts known files in place, an operation that makes one store call, and a check of the
// folder for a given crash point; two sweeps also clean up in a recover step first. Checks have to
// accept the old state as well as the new one, and ask for the full result just when the operation
// completed. The last test uses no crashes: threads share one entity, and the side files are
// compared with what the loop indexes predict.
class DocumentsCrashTest : public DocStoreTest {
 protected:
  void reset() {
    fs::remove_all(root() / "clients");
    fs::remove_all(root() / ".quarantine");
  }
  // Nothing a killed write left behind survives the start-up sweep of these folders.
  void sweep_and_check_no_temporaries() {
    (void)fsutil::sweep_write_folders(root());
    // The text cache sits in its own subfolder, so both folders are searched. Either may be
    // absent, because a crash can come before it was created.
    for (const fs::path& dir : {docs(), docs() / kDocTextDir}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(fsutil::is_atomic_write_temp(e.path().filename().string())) << e.path();
      }
    }
  }
  bool audited(const std::string& name) const {
    for (const std::string& line : audit_lines()) {
      // An empty line is passed over because parsing it would throw. A row counts by its target
      // alone.
      if (!line.empty() && Json::parse(line)["target"] == name) return true;
    }
    return false;
  }
};

TEST_F(DocumentsCrashTest, AReplacedDocumentNeverKeepsTheRecordsOfTheOldOne) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // The old document starts with a cached text, an ingest count and a failure, so each kind of
    // record has something that could wrongly outlive it.
    reset();
    test::spit(docs() / "zz.txt", "old words");
    test::spit(docs() / ".doc-text/zz.txt.txt", "old words");
    test::spit(docs() / kDocIngestFile, R"({"zz.txt":3})");
    test::spit(docs() / kDocStatusFile, R"({"skipped":{},"failed":{"zz.txt":"ingest_error"}})");
  };
  sweep.operation = [&] {
    auto added = add_client_document(kId, "zz.txt", "new words", "Brief");
    // The operation returns nothing, so an error result would be lost unless it is thrown.
    if (!added) throw added.error();
  };
  sweep.recover = [&](const test::CrashPoint&) { sweep_and_check_no_temporaries(); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string content = test::slurp(docs() / "zz.txt");
    ASSERT_TRUE(content == "old words" || content == "new words") << at.step;
    // While the old text is still there its records may be present or already dropped; both are
    // consistent, so nothing more is asked.
    if (content != "new words") return;
    EXPECT_FALSE(load_doc_ingest(kId).contains("zz.txt")) << at.step;
    EXPECT_FALSE(load_doc_status(docs()).failed.contains("zz.txt")) << at.step;
    const fs::path cache = docs() / ".doc-text/zz.txt.txt";
    // A missing cache is fine because the text can be extracted again, but one that exists must
    // already hold the new words.
    if (fs::exists(cache)) EXPECT_EQ(test::slurp(cache), "new words") << at.step;
    EXPECT_EQ(document_text(kId, "zz.txt"), "new words") << at.step;
    // A crash may come after the new text is in place and before its type is saved, so the type is
    // checked on completed runs alone.
    if (at.completed) EXPECT_EQ(load_doc_meta(docs()).at("zz.txt"), "Brief");
  };
  // The lower bound keeps the test from passing on a sweep that met hardly any crash points.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

TEST_F(DocumentsCrashTest, ATrashedDocumentAlwaysHasItsAuditRow) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reset();
    test::spit(docs() / "brief.pdf", "%PDF");
  };
  sweep.operation = [&] {
    auto moved = trash_doc_in(root(), kId, "brief.pdf", "local", "Tester <u1>");
    if (!moved) throw moved.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // The rule runs one way: a document that is gone needs its row and exactly one trash entry,
    // while a row for a document still in place is accepted.
    if (!fs::exists(docs() / "brief.pdf")) {
      EXPECT_TRUE(audited("brief.pdf")) << at.step;
      ASSERT_TRUE(fs::exists(docs() / kDocTrashDir)) << at.step;
      EXPECT_EQ(std::distance(fs::directory_iterator(docs() / kDocTrashDir), fs::directory_iterator()), 1) << at.step;
    }
    if (at.completed) EXPECT_FALSE(fs::exists(docs() / "brief.pdf"));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

TEST_F(DocumentsCrashTest, ADeletionLeavesReadableRecordsAndAnAuditRowPerMovedDocument) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reset();
    test::spit(docs() / "a.txt", "a");
    test::spit(docs() / "b.txt", "b");
    // c.txt has a type but no file and is not deleted, so its entry must outlast the call.
    test::spit(docs() / kDocMetaFile, R"({"a.txt":"Brief","b.txt":"Brief","c.txt":"Brief"})");
    test::spit(docs() / kDocIngestFile, R"({"a.txt":1,"b.txt":2})");
  };
  sweep.operation = [&] {
    auto left = delete_client_documents(kId, {"a.txt", "b.txt"});
    if (!left) throw left.error();
  };
  sweep.recover = [&](const test::CrashPoint&) { sweep_and_check_no_temporaries(); };
  sweep.check = [&](const test::CrashPoint& at) {
    for (const char* name : {"a.txt", "b.txt"}) {
      // Each name is judged alone, since a crash between the two moves leaves a.txt gone and b.txt
      // in place.
      if (!fs::exists(docs() / name)) EXPECT_TRUE(audited(name)) << name << " at " << at.step;
    }
    // Each side file is the old or the new one, never a mix or a broken one.
    const Json meta = Json::parse(test::slurp(docs() / kDocMetaFile));
    // Three entries are the untouched file and c.txt alone is the finished one. Two entries would
    // mean the names were dropped in separate saves, which fails here.
    EXPECT_TRUE(meta.size() == 3 || meta == Json::parse(R"({"c.txt":"Brief"})")) << meta.dump();
    const Json counts = Json::parse(test::slurp(docs() / kDocIngestFile));
    EXPECT_TRUE(counts.size() == 2 || counts.empty()) << counts.dump();
    if (at.completed) {
      EXPECT_TRUE(counts.empty());
      EXPECT_EQ(meta, Json::parse(R"({"c.txt":"Brief"})"));
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 6u);
}

TEST_F(DocumentsCrashTest, ConcurrentAddsDeletesAndMarksKeepEveryEntryThatBelongs) {
  constexpr int kThreads = 8;
  constexpr int kDocs = 50;
  // Names carry the thread number, so no two threads touch the same document and the 400 documents
  // contend just for the shared side files.
  auto name = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i) + ".txt"; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string type = "Type " + std::to_string(t);
      for (int i = 0; i < kDocs; ++i) {
        const std::string n = name(t, i);
        EXPECT_TRUE(add_client_document(kId, n, "words of " + n, type));
        // The failure comes before the mark on purpose: for i = 6 both happen, and the mark must
        // clear the failure and leave the count 6.
        if (i % 5 == 1) note_doc_failure(kId, n, "ingest_error");
        if (i % 3 == 0) {
          EXPECT_TRUE(mark_document_ingested(kId, n, static_cast<std::uint32_t>(i)));
        }
        // Deletion comes last in a round, so i = 3 is first marked and then has to lose its count
        // along with its type.
        if (i % 4 == 3) {
          EXPECT_TRUE(delete_client_documents(kId, {n}));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const DocNameMap types = load_doc_meta(docs());
  const DocIngestMap counts = load_doc_ingest(kId);
  const DocStatusFile status = load_doc_status(docs());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kDocs; ++i) {
      const std::string n = name(t, i);
      const bool deleted = i % 4 == 3;
      EXPECT_EQ(fs::exists(docs() / n), !deleted) << n;
      EXPECT_EQ(types.contains(n), !deleted) << n;
      EXPECT_EQ(counts.contains(n), !deleted && i % 3 == 0) << n;
      if (counts.contains(n)) EXPECT_EQ(counts.at(n), static_cast<std::uint32_t>(i));
      // A failure stays for i = 1, but not for i = 6, which was marked afterwards, nor for i = 11,
      // which was deleted.
      EXPECT_EQ(status.failed.contains(n), !deleted && i % 5 == 1 && i % 3 != 0) << n;
    }
  }
}

}  // namespace
}  // namespace zorv::clients::testing
