// The internal-asset list: the first registration creates the file, a repeat keeps one entry and
// still writes, refused names change nothing, first-registration order, a stored bad name failing
// both operations, recovery, and a crash sweep over a registration.
#include "carousel/internal_assets.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel/carousel_fixture.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::carousel {
namespace {

namespace fs = std::filesystem;
using testing::CarouselTest;
using testing::refusal_of;

using InternalAssetsTest = CarouselTest;

TEST_F(InternalAssetsTest, RegisterCreatesKeepsOrderAndWritesEvenARepeat) {
  // Reading a list that does not exist gives an empty one and must not create the file.
  EXPECT_TRUE(internal_asset_filenames("p1").empty());
  EXPECT_FALSE(fs::exists(assets_file()));
  register_internal_asset("p1", "carousel-cutout-1.png");
  EXPECT_EQ(test::slurp(assets_file()), R"(["carousel-cutout-1.png"])");
  register_internal_asset("p1", "carousel-source-2.png");
  // The leading space is part of the name and is neither trimmed nor refused.
  register_internal_asset("p1", " spaced.png");

  // A repeat keeps one entry, and the file is written again (its content put back).
  test::spit(assets_file(), "[\n\"carousel-cutout-1.png\", \"carousel-source-2.png\", \" spaced.png\"]");
  register_internal_asset("p1", "carousel-cutout-1.png");
  EXPECT_EQ(test::slurp(assets_file()), R"(["carousel-cutout-1.png","carousel-source-2.png"," spaced.png"])");
  EXPECT_EQ(internal_asset_filenames("p1"),
            (std::vector<std::string>{"carousel-cutout-1.png", "carousel-source-2.png", " spaced.png"}));
}

TEST_F(InternalAssetsTest, RefusedNamesAndABadStoredNameChangeNothing) {
  register_internal_asset("p1", "a.png");
  const std::string stored = test::slurp(assets_file());
  // Two dots are refused anywhere in a name, as in "x..y.png", and not only as a whole path part.
  // Both kinds of slash, a leading tilde and a control character are refused too.
  for (const char* name : {"", "a/b.png", "x..y.png", "..", ".", "a\\b.png", "~a.png", "a\tb.png"}) {
    SCOPED_TRACE(name);
    const auto r = refusal_of([&] { register_internal_asset("p1", name); });
    // Status 0 marks an error that is not a client error, so only the message says what was wrong.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.message.find("Invalid name: ") != std::string::npos) << r;
    EXPECT_EQ(test::slurp(assets_file()), stored);
  }
  // Checked before the project id is.
  EXPECT_TRUE(refusal_of([] { register_internal_asset("no/such", "a/b"); }).message.find("\"a/b\"") !=
              std::string::npos);

  // One bad entry fails the whole list; "good.png" is not returned alone.
  test::spit(assets_file(), R"(["good.png","../evil.png"])");
  const auto list_refusal = refusal_of([] { (void)internal_asset_filenames("p1"); });
  EXPECT_TRUE(list_refusal.message.find("Invalid name: ") != std::string::npos) << list_refusal;
  // The new name is a valid one. Getting the same refusal as the listing shows that the stored
  // name stops the registration, and the file stays as it was.
  EXPECT_EQ(refusal_of([] { register_internal_asset("p1", "new.png"); }), list_refusal);
  EXPECT_EQ(test::slurp(assets_file()), R"(["good.png","../evil.png"])");
}

TEST_F(InternalAssetsTest, BrokenListsRecoverFromABackupOrReadAsEmpty) {
  // The JSON is cut off and there is no backup yet, so the list reads as empty instead of failing.
  test::spit(assets_file(), "[\"a.png\",");
  EXPECT_TRUE(internal_asset_filenames("p1").empty());
  test::spit(folder() / (std::string(kInternalAssetsFile) + ".bak.20260101T000000000"), R"(["kept.png"])");
  EXPECT_EQ(internal_asset_filenames("p1"), std::vector<std::string>{"kept.png"});
  // Valid JSON of the wrong shape counts as broken too. The registration builds on the backup's
  // list, so "kept.png" survives and comes before the new name.
  test::spit(assets_file(), R"({"not":"a list"})");
  register_internal_asset("p1", "b.png");
  EXPECT_EQ(internal_asset_filenames("p1"), (std::vector<std::string>{"kept.png", "b.png"}));
}

TEST_F(InternalAssetsTest, CrashDuringARegistrationLeavesTheOldOrTheNewList) {
  // The first pass crashes while the file is being created, the second while an existing list is
  // being replaced.
  for (const bool first : {true, false}) {
    test::CrashSweep sweep;
    sweep.setup = [&] {
      // Removing the whole folder also clears backups and temporaries, from which a later run
      // could otherwise recover.
      fs::remove_all(folder());
      fs::create_directories(folder());
      if (!first) register_internal_asset("p1", "old.png");
    };
    sweep.operation = [] { register_internal_asset("p1", "new.png"); };
    // There is no separate repair step: the next read of the list is the recovery.
    sweep.recover = [](const test::CrashPoint&) { (void)internal_asset_filenames("p1"); };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::vector<std::string> now = internal_asset_filenames("p1");
      std::vector<std::string> old_list, new_list = {"new.png"};
      if (!first) {
        old_list = {"old.png"};
        new_list = {"old.png", "new.png"};
      }
      if (at.completed) {
        EXPECT_EQ(now, new_list);
      } else {
        // A list that lost "old.png" or holds only a part of the new one would match neither side.
        EXPECT_TRUE(now == old_list || now == new_list) << "step " << at.step;
      }
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 1u);
  }
}

}  // namespace
}  // namespace zorv::carousel
