#include "web/grounding.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "support/temp_root.hpp"

namespace zorv::web {
namespace {

class GroundingTest : public test::TempRootTest {
 protected:
  void TearDown() override { ::unsetenv("BRAVE_SEARCH_API_KEY"); }
};

TEST_F(GroundingTest, ProvidersFromStoreThenEnvironment) {
  ::unsetenv("BRAVE_SEARCH_API_KEY");
  GroundingCtx none = available_ctx("turn-key");
  EXPECT_FALSE(none.any());
  EXPECT_EQ(search_in("q", none, "", "", 8).error().display(), "no web grounding provider configured");

  ::setenv("BRAVE_SEARCH_API_KEY", "  env-key \n", 1);
  EXPECT_EQ(available_ctx("turn-key").brave_key, "env-key");

  ASSERT_TRUE(account::set_secret(account::kBraveSearchAccount, "  stored-key "));
  GroundingCtx stored = available_ctx("turn-key");
  EXPECT_EQ(stored.brave_key, "stored-key");
  EXPECT_FALSE(stored.openrouter_key) << "a key that is not the machine's own is never used";
  EXPECT_EQ(search_in("q", stored, "", "", 8).error().display(), "web grounding failed: not available yet");

  ASSERT_TRUE(account::set_secret(account::kBraveSearchAccount, "   "));
  ::setenv("BRAVE_SEARCH_API_KEY", "   ", 1);
  EXPECT_FALSE(available_ctx("turn-key").any());
}

}  // namespace
}  // namespace zorv::web
