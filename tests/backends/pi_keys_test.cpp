// The Pi agent's key slots over a private data root.
#include "backends/pi_keys.hpp"

#include <string>

#include <gtest/gtest.h>

#include "account/secret_store.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::backends {
namespace {

constexpr std::string_view kKnownIds =
    "deepseek, moonshotai, openrouter, together, opencode, opencode-go, xai, fireworks, zai";

class PiKeys : public test::TempRootTest {
 protected:
  std::filesystem::path slot_file(std::string_view account) const {
    return root() / ".secrets/workspace" / account;
  }
};

TEST_F(PiKeys, EmptyListingHasNineRowsInTableOrderNamingTheKeyPage) {
  const auto slots = pi_key_slots();
  ASSERT_EQ(slots.size(), 9u);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].provider, kPiProviders[i].id);
    EXPECT_FALSE(slots[i].stored);
    EXPECT_EQ(slots[i].validity, "none");
    EXPECT_EQ(slots[i].detail, "no key saved \u2014 get one at " + slots[i].key_url);
  }
  EXPECT_EQ(slots[0].title, "Deepseek");
  EXPECT_EQ(slots[2].title, "Open Router");
  EXPECT_EQ(slots[6].key_url, "https://console.x.ai");
}

TEST_F(PiKeys, StoringTrimsAndUsesTheDashFreeAccountOfItsOwnSlot) {
  ASSERT_TRUE(set_pi_provider_key("opencode-go", "  sk-opencode-go-0123456789  "));
  EXPECT_EQ(test::slurp(slot_file("pi_opencode_go_api_key")), "sk-opencode-go-0123456789");
  const auto slots = pi_key_slots();
  EXPECT_FALSE(slots[4].stored);  // opencode shares the variable, not the slot
  EXPECT_TRUE(slots[5].stored);
  EXPECT_EQ(slots[5].validity, "unverified");
  EXPECT_EQ(slots[5].detail, "key in Zorv secret store (pi_opencode_go_api_key)");
}

TEST_F(PiKeys, PlaceholderShapedValueIsStoredAndGradedInvalid) {
  ASSERT_TRUE(set_pi_provider_key("zai", "changeme"));
  const auto slot = pi_key_slots()[8];
  EXPECT_TRUE(slot.stored);
  EXPECT_EQ(slot.validity, "invalid");
  EXPECT_EQ(slot.detail,
            "key in Zorv secret store (pi_zai_api_key) is placeholder-shaped \u2014 re-save it");
}

TEST_F(PiKeys, BlankValueIsRefusedAndKeepsTheEarlierKey) {
  ASSERT_TRUE(set_pi_provider_key("xai", "xai-0123456789abcdef"));
  auto r = set_pi_provider_key("xai", " \t\u00a0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request rejected (400): " + std::string(kPiEmptyKey));
  EXPECT_EQ(test::slurp(slot_file("pi_xai_api_key")), "xai-0123456789abcdef");
}

TEST_F(PiKeys, UnknownIdsAreRefusedBeforeAnythingElse) {
  for (std::string_view id : {"DeepSeek", " deepseek", "nope"}) {
    auto set = set_pi_provider_key(id, "");
    ASSERT_FALSE(set) << id;
    EXPECT_EQ(set.error().message(), "request rejected (404): Unknown Pi provider '" +
                                         std::string(id) + "'. Known providers: " +
                                         std::string(kKnownIds) + ".");
    auto del = delete_pi_provider_key(id);
    ASSERT_FALSE(del) << id;
    EXPECT_EQ(del.error().message(), set.error().message());
  }
}

TEST_F(PiKeys, DeletingEmptiesTheSlotAndAnEmptySlotDeletesCleanly) {
  ASSERT_TRUE(set_pi_provider_key("deepseek", "sk-deepseek-0123456789"));
  EXPECT_TRUE(delete_pi_provider_key("deepseek"));
  EXPECT_FALSE(pi_key_slots()[0].stored);
  EXPECT_TRUE(delete_pi_provider_key("deepseek"));
}

}  // namespace
}  // namespace zorv::backends
