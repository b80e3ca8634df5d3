/*
 * Tests the client functions against a registry on disk: merging social handles into a row,
 * building the map by id and finding the picture file. The fixture seeds one client and signs in,
 * so that saves of a row also reach the organisation's outbox, whose line count shows whether a
 * call queued anything.
 */
#include "registry/clients.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "memory/entity_files.hpp"
#include "registry_test_util.hpp"
#include "support/signed_in.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;
using clients::BrandSocials;

class ClientsTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    r.orgs.push_back(org("o1"));
    r.clients.push_back(client("c1", "Acme", "o1"));
    put(r);
    zorv::test::sign_in_for_sync();  // saved rows are queued only while signed in
  }
  // Reads the file anew on each call, so a count reflects what has been written so far.
  std::vector<nlohmann::json> outbox() { return read_lines(activity() / "o1.outbox.jsonl"); }
};

TEST_F(ClientsTest, BrandSocialsStoreOnlyGivenNonBlankHandlesTrimmed) {
  {
    // Existing values are needed to tell "kept" from "never set". This direct write queues
    // nothing, which is why the outbox holds one line after the call below.
    Registry r = load_registry();
    r.clients[0].tiktok = "@old";
    r.clients[0].youtube = "old-channel";
    put(r);
  }
  const types::Client got = clients::apply_brand_socials(
      "c1", BrandSocials{.instagram = "  @acme\t", .tiktok = std::nullopt, .twitter = "   ",
                         .youtube = " acme tv "});
  EXPECT_EQ(got.instagram, "@acme");
  EXPECT_EQ(got.tiktok, "@old");  // not given
  EXPECT_EQ(got.twitter, std::nullopt);  // blank
  EXPECT_EQ(got.youtube, "acme tv");
  EXPECT_EQ(load_registry().clients[0], got);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0]["op"], "upsert");

  // Nothing to change: still saved and queued.
  const types::Client same = clients::apply_brand_socials("c1", BrandSocials{.twitter = " "});
  EXPECT_EQ(same, got);
  EXPECT_EQ(outbox().size(), 2u);

  // The inner catch checks the message and throws again, so that the outer macro still sees the
  // exception.
  EXPECT_THROW(
      {
        try {
          clients::apply_brand_socials("ghost", BrandSocials{.instagram = "@x"});
        } catch (const AppError& e) {
          EXPECT_EQ(e.message(), "request rejected (404): Client ghost not found");
          throw;
        }
      },
      AppError);
  // The refused call queued nothing: the count is still two.
  EXPECT_EQ(outbox().size(), 2u);
}

// Three rows with two ids give a map of two entries, and the later c1 replaces "Acme".
TEST_F(ClientsTest, ClientsMapKeepsTheLastRowOfAnId) {
  Registry r = load_registry();
  r.clients.push_back(client("c2", "Beta", "o1"));
  r.clients.push_back(client("c1", "Acme again", "o1"));
  put(r);
  const auto by_id = clients::load_clients_map();
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at("c1").name, "Acme again");
  EXPECT_EQ(by_id.at("c2").name, "Beta");
}

// Files are added from the lowest rank upwards, so each new winner must displace one that is still
// there: gif, then webp, then jpg, then png.
TEST_F(ClientsTest, PictureFollowsTheExtensionOrder) {
  const fs::path dir = root() / "clients" / "c1";
  EXPECT_EQ(clients::find_client_picture("c1"), std::nullopt);
  EXPECT_FALSE(clients::has_client_picture("c1"));
  fs::create_directories(dir / "picture.png");  // a folder is no picture
  write_text(dir / "picture.gif", "g");
  EXPECT_EQ(clients::find_client_picture("c1"), (dir / "picture.gif").string());
  write_text(dir / "picture.webp", "w");
  EXPECT_EQ(clients::find_client_picture("c1"), (dir / "picture.webp").string());
  write_text(dir / "picture.jpeg", "j");
  write_text(dir / "picture.jpg", "j");
  EXPECT_EQ(clients::find_client_picture("c1"), (dir / "picture.jpg").string());
  // The folder has to go first, since a file of the same name cannot be written over it.
  fs::remove(dir / "picture.png");
  write_text(dir / "picture.png", "p");
  EXPECT_EQ(clients::find_client_picture("c1"), (dir / "picture.png").string());
  EXPECT_TRUE(clients::has_client_picture("c1"));

  // An id that is no folder name never looks outside the entity folders.
  write_text(root() / "picture.png", "outside");
  // From the clients folder, ".." leads to the root, where a picture.png now exists; joining the
  // id unchecked would find it.
  for (const char* bad : {"..", "../c1", "", "c1/x"}) {
    EXPECT_EQ(clients::find_client_picture(bad), std::nullopt) << bad;
    EXPECT_FALSE(clients::has_client_picture(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::registry
