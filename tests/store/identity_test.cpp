/*
 * Checks how the account owner's id is kept in a file under the data root, how the current user is
 * derived from settings fields, and when a user id gets assigned. The owner tests work on a real
 * file in a temporary root. The user tests pass settings in directly or install lambdas as the
 * settings access, which outlives a single test and so is cleared by the fixture.
 */
#include "store/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::identity {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// ---------------------------------------------------------------------------------------------
// The owner file

class OwnerFile : public test::TempRootTest {
 protected:
  fs::path file() const { return root() / ".account-owner"; }
};

// The raw bytes are compared as well as the value read back, so trimming only on read would fail
// here.
TEST_F(OwnerFile, StoresTheTrimmedIdWithoutALineEnd) {
  ASSERT_TRUE(set_local_account_owner("  user-1 \n"));
  EXPECT_EQ(slurp(file()), "user-1");
  EXPECT_EQ(local_account_owner(), "user-1");
  EXPECT_EQ(local_account_owner_in(root()), "user-1");
}

TEST_F(OwnerFile, ContentThatIsNotAnIdMeansNoOwner) {
  // The first three are blank once trimmed; the last holds bytes that never occur in valid UTF-8.
  for (const std::string content : {"", "\n", " \t\n", "\xff\xfe"}) {
    spit(file(), content);
    EXPECT_EQ(local_account_owner(), std::nullopt) << content;
  }
  // Trimming happens on read too, so an id surrounded by line ends in the file is still found.
  spit(file(), "\n owner-2 \n");
  EXPECT_EQ(local_account_owner(), "owner-2");
}

TEST_F(OwnerFile, AnEmptyIdRemovesTheFile) {
  ASSERT_TRUE(set_local_account_owner(" \n"));  // nothing to remove
  ASSERT_TRUE(set_local_account_owner("user-1"));
  ASSERT_TRUE(set_local_account_owner(""));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(local_account_owner(), std::nullopt);

  // A removal that fails is reported.
  fs::create_directories(file() / "x");
  // The path is now a folder with an entry in it, which removing a single file cannot delete. The
  // call must tell this apart from an absent file, which counts as success.
  auto removed = set_local_account_owner("");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is<app_error::Io>());
}

// ---------------------------------------------------------------------------------------------
// The current user

using O = std::optional<std::string>;
// Arguments follow the member order of the aggregate. `{}` leaves a field absent, while "" makes
// it present but empty.
UserSettings fields(O id, O name, O first, O role, O avatar, O orb) {
  return UserSettings{std::move(id),   std::move(name),   std::move(first),
                      std::move(role), std::move(avatar), std::move(orb)};
}

// The name is chosen in order: a user name that is not blank, then the first name with the role
// added if there is one, then "You". A role alone is ignored. An orb that is not blank beats the
// avatar, and both keep their spaces: " 7 " becomes "orb: 7 ".
TEST(CurrentUser, IsBuiltFromTheSettingsFields) {
  // A middle dot in UTF-8 with a space on each side.
  const std::string dot = " \xC2\xB7 ";
  struct Case {
    const char* name;
    UserSettings in;
    User want;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {"local", "You", std::nullopt, "#f59e0b"}},
      {"user name trimmed wins",
       fields({}, "  Ada L ", "X", "R", {}, {}),
       {"local", "Ada L", std::nullopt, "#f59e0b"}},
      {"first name and role",
       fields({}, "  ", " Ada ", " Lead ", {}, {}),
       {"local", "Ada" + dot + "Lead", std::nullopt, "#f59e0b"}},
      {"blank role",
       fields({}, {}, "Ada", "   ", {}, {}),
       {"local", "Ada", std::nullopt, "#f59e0b"}},
      {"role without first name",
       fields({}, {}, {}, "Lead", {}, {}),
       {"local", "You", std::nullopt, "#f59e0b"}},
      // The colour counts every byte of the id as stored, the leading space too (32 + 97).
      {"id kept as stored",
       fields(" a", {}, {}, {}, {}, {}),
       {" a", "You", std::nullopt, "#8b5cf6"}},
      {"empty id", fields("", {}, {}, {}, {}, {}), {"local", "You", std::nullopt, "#f59e0b"}},
      {"orb wins over avatar",
       fields({}, {}, {}, {}, "a.png", " 7 "),
       {"local", "You", "orb: 7 ", "#f59e0b"}},
      {"blank orb", fields({}, {}, {}, {}, " a.png", "  "), {"local", "You", " a.png", "#f59e0b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_from_settings(c.in), c.want);
  }
  EXPECT_EQ(user_color("local"), "#f59e0b");
  // An empty id in the settings becomes "local" before its colour is picked, so this colour
  // appears only when the function is called directly.
  EXPECT_EQ(user_color(""), "#6366f1");
}

// Compared as text, so the key order counts, and a missing avatar must be written as null, not
// left out.
TEST(CurrentUser, JsonForm) {
  EXPECT_EQ(json::to_compact(user_from_settings({})),
            R"({"id":"local","name":"You","avatar":null,"color":"#f59e0b"})");
}

class IdentityAccess : public ::testing::Test {
 protected:
  // Some tests install lambdas that capture their locals by reference; left installed, these would
  // dangle once the test returns.
  void TearDown() override { set_settings_access({}); }
};

TEST_F(IdentityAccess, UnreadableSettingsGiveTheDefaultUser) {
  EXPECT_EQ(current_user(), user_from_settings({}));  // nothing installed
  SettingsAccess broken;
  broken.read = [] {
    return std::expected<UserSettings, AppError>(std::unexpected(AppError::json("broken")));
  };
  set_settings_access(broken);
  EXPECT_EQ(current_user(), user_from_settings({}));
  // Shows that an installed reader is really used, so the defaults above come from the fallback.
  SettingsAccess named;
  named.read = [] {
    return std::expected<UserSettings, AppError>(fields("u1", "N", {}, {}, {}, {}));
  };
  set_settings_access(named);
  EXPECT_EQ(current_user().name, "N");
}

// An absent or empty id is assigned, but " x" counts as present because it is not trimmed.
// Unreadable settings assign nothing, since an id may exist that could not be read.
TEST_F(IdentityAccess, EnsureIdentityAssignsOnlyWhenThereIsNoId) {
  struct Case {
    const char* name;
    std::expected<UserSettings, AppError> read;
    bool assigns;
  };
  const std::vector<Case> cases = {
      {"absent", UserSettings{}, true},
      {"empty", fields("", {}, {}, {}, {}, {}), true},
      {"present", fields(" x", {}, {}, {}, {}, {}), false},
      {"unreadable", std::unexpected(AppError::io(IoKind::InvalidData, "bad")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> assigned;
    SettingsAccess access;
    // Only the retrying reader is set here, whereas the current_user test sets `read`;
    // ensure_identity must get its answer from this one.
    access.read_retrying = [&] { return c.read; };
    access.assign_user_id = [&](const std::string& id) -> std::expected<void, AppError> {
      assigned.push_back(id);
      return std::unexpected(AppError::config("save failed is ignored"));
    };
    set_settings_access(access);
    ensure_identity();
    // The save fails each time, so a count of 1 also shows that the assignment is not repeated.
    ASSERT_EQ(assigned.size(), c.assigns ? 1u : 0u);
    if (c.assigns) {
      EXPECT_EQ(assigned[0].size(), 8u);
      EXPECT_EQ(assigned[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zorv::identity
