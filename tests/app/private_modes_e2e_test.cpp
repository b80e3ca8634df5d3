// The data root's modes through the running application: a day's work on a fresh data root (a
// chat turn against a model on loopback, a client's memory, a board note, an image imported from
// a granted folder and its thumbnail, a TIFF read, a deck and a carousel exported) leaves nothing
// that its group or others may read, as find(1) sees it; and an older data root whose files and
// folders are open to others is narrowed by one start.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "board/board.hpp"
#include "board_render/raster.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"
#include "store/fsutil.hpp"
#include "store/mode_narrowing.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::app::private_modes_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kKey = "sk-or-live-0000000000000000";

Json bytes_of(const std::string& bytes) {
  Json out = Json::array();
  for (const char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::string flat_png(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  board_render::Raster r;
  r.width = w;
  r.height = h;
  r.pixels.assign(static_cast<std::size_t>(w) * h * 4, grey);
  for (std::size_t i = 3; i < r.pixels.size(); i += 4) r.pixels[i] = 255;
  return r.to_png();
}

// Noise does not compress: a picture large enough to get a thumbnail of its own.
std::string noise_png(std::uint32_t w, std::uint32_t h) {
  board_render::Raster r;
  r.width = w;
  r.height = h;
  r.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < r.pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    r.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return r.to_png();
}

// A model that answers the key check's model list and every chat request with one short reply.
test::FakeResponse quick_model(const test::RecordedRequest& req) {
  if (req.method == "GET") {
    test::FakeResponse r = test::FakeResponse::text(200, R"({"data":[]})");
    r.content_type = "application/json";
    return r;
  }
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  r.body.push_back(test::BodyPiece{
      "data: " + Json{{"choices", Json::array({{{"delta", {{"content", "Warm light, then."}}}}})}}.dump() + "\n\n"});
  r.body.push_back(test::BodyPiece{"data: [DONE]\n\n"});
  return r;
}

class PrivateModesEndToEnd : public test::ExecutableTest {
 protected:
  Json ok(const std::string& name, const Json& args = Json::object()) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out.empty() ? "null" : r.out, nullptr, false);
  }
  Json tool(const std::string& server, const std::string& name, const Json& arguments) {
    const Json answer = ok("mcp_call_tool_cmd", {{"serverId", server},
                                                 {"name", name},
                                                 {"arguments", arguments},
                                                 {"expectedAccountGeneration", ok("account_generation_cmd")}});
    EXPECT_TRUE(answer.contains("content") && !answer.value("isError", false)) << name << ": " << answer;
    if (!answer.contains("content")) return Json();
    return Json::parse(answer["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  // What find(1) lists under the data root that is no link and grants its group or others
  // anything.
  std::string open_to_others() {
    process::Options o;
    o.args = {root_.string(), "!", "-type", "l", "-perm", "/077"};
    const auto found = process::run("find", o);
    EXPECT_TRUE(found && found->ok()) << (found ? found->err : found.error().message());
    return found ? found->out : "find did not run";
  }
  void write_settings(const std::function<void(Json&)>& change) {
    Json settings = ok("get_settings");
    change(settings);
    ok("save_settings", {{"settings", settings}, {"expectedAccountGeneration", ok("account_generation_cmd")}});
  }

  test::FakeHttpServer model_;
};

TEST_F(PrivateModesEndToEnd, ADaysWorkOnAFreshRootLeavesNothingOpenToOthers) {
  model_.set_fallback(&quick_model);
  // The provider on the model above, one organisation active and a project in it.
  write_settings([&](Json& s) {
    s["ai_provider"] = "openrouter";
    s["provider_base_urls"] = {{"openrouter", model_.url("/api/v1")}};
  });
  ok("test_provider_key_cmd",
     {{"provider", "openrouter"}, {"key", kKey}, {"expectedAccountGeneration", ok("account_generation_cmd")}});
  const std::string org = ok("create_org", {{"name", "Studio"}}).at("id");
  write_settings([&](Json& s) { s["active_org_id"] = org; });
  const Json project = ok("create_project", {{"title", "Chairs"}, {"orgId", org}});
  const std::string id = project.at("id");
  start_instance();

  // A chat turn.
  const Json request = {{"workspace_id", id}, {"turn_kind", "user"}, {"user_request", "Which light?"},
                        {"message", "Which light?"}, {"images", Json::array()}, {"model", "openai/gpt-6"},
                        {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
                        {"enable_planning", false}, {"request_id", "day-1"}, {"thread_id", "general"},
                        {"project_created_at", project.at("created_at")}, {"org_id", org}};
  ok("chat_stream", {{"request", request}});
  // A client's memory and a board note.
  const std::string client = ok("create_client", {{"name", "Acme"}, {"monogram", "A"}, {"color", "#223344"},
                                                  {"orgId", org}}).at("id");
  ok("upsert_profile_fact_cmd", {{"entityId", client}, {"key", "tone"}, {"value", "warm"}});
  ok("add_board_note_cmd", {{"projectId", id}, {"text", "Warm light on the chairs"}});

  // An image imported from a granted folder, its thumbnail, and a TIFF read from there.
  const fs::path shoot = fs::canonical(tmp_.path()) / "Shoot";
  test::spit(shoot / "chair.png", noise_png(320, 320));
  ok("fs_add_mount", {{"path", shoot.string()}});
  const Json chair = ok("save_image_from_path_cmd", {{"workspaceId", id}, {"path", (shoot / "chair.png").string()}});
  ok("get_thumbnail_cmd", {{"path", chair}, {"size", 128}});
  // A TIFF among the project's images (as a pull brings one), read for the window: it goes out
  // as a PNG made into the conversion cache.
  const fs::path scan = root_ / "projects" / id / "images" / "scan.tiff";
  test::spit(scan, *zorv::testing::make_image(zorv::testing::FixtureFormat::Tiff, {.width = 80, .height = 60}));
  ::chmod(scan.c_str(), 0600);
  ok("read_image_base64", {{"path", scan.string()}});

  // A deck and a carousel exported.
  for (const auto& [name, grey] : {std::pair{"dunes.png", 200}, std::pair{"forest.png", 90}})
    ok("add_board_photo_cmd", {{"projectId", id}, {"fileName", name}, {"data", bytes_of(flat_png(160, 90, grey))}});
  const board::Board board{{
      {.id = "dunes", .kind = "photo", .src = "dunes.png", .x = 400, .y = 0, .w = 160, .h = 90, .group_id = "refs"},
      {.id = "forest", .kind = "photo", .src = "forest.png", .x = 0, .y = 0, .w = 160, .h = 90, .group_id = "refs"},
  }};
  ok("save_board_cmd", {{"projectId", id}, {"boardData", json::to_value(board)}});
  const Json deck = tool("zorv-design", "export_deck", {{"fileId", id}, {"groupId", "refs"}, {"title", "Chairs"}});
  ok("add_board_photo_cmd", {{"projectId", id}, {"fileName", "square.png"}, {"data", bytes_of(flat_png(1080, 1080, 60))}});
  const Json carousel = tool("zorv-design", "create_carousel", {{"fileId", id}, {"title", "Swipe"}, {"aspect", "1:1"}});
  const std::string carousel_id = carousel.value("carouselId", "");
  tool("zorv-design", "add_carousel_slides",
       {{"fileId", id}, {"carousel_id", carousel_id}, {"slides", {{{"kind", "image"}, {"asset_filename", "square.png"}}}}});
  const Json frames = tool("zorv-design", "export_carousel", {{"fileId", id}, {"carousel_id", carousel_id}});

  // The day's files are all there, each the owner's alone.
  EXPECT_TRUE(fs::is_regular_file(deck.value("path", ""))) << deck;
  ASSERT_TRUE(frames.contains("exported")) << frames;
  EXPECT_TRUE(fs::is_regular_file(frames["exported"][0].value("path", ""))) << frames;
  for (const char* cache : {".cache/converted", ".cache/thumbs"})
    EXPECT_FALSE(fs::is_empty(root_ / cache)) << cache;
  EXPECT_GE(model_.requests().size(), 2u);
  EXPECT_EQ(open_to_others(), "");
}

TEST_F(PrivateModesEndToEnd, AnOlderRootIsNarrowedByOneStart) {
  // What an earlier version left: folders of 0755, files of 0644, a script of 0755, and links
  // into a folder of the user's, whose modes are the user's.
  ok("list_orgs");
  const fs::path user = tmp_.path() / "user";
  test::spit(user / "photo.jpg", "jpeg");
  ::chmod((user / "photo.jpg").c_str(), 0644);
  for (const char* file : {"projects/p1/exports/deck.pdf", ".cache/thumbs/a.jpg", "clients/c1/notes.md",
                           "explore/items.json"}) {
    test::spit(root_ / file, "old");
    ::chmod((root_ / file).c_str(), 0644);
  }
  test::spit(root_ / "projects" / "p1" / "run.sh", "#!/bin/sh\n");
  ::chmod((root_ / "projects" / "p1" / "run.sh").c_str(), 0755);
  for (const char* folder : {"projects", "projects/p1", "projects/p1/exports", ".cache", ".cache/thumbs", "clients",
                             "clients/c1", "explore"})
    ::chmod((root_ / folder).c_str(), 0755);
  fs::create_symlink(user / "photo.jpg", root_ / "projects" / "p1" / "linked.jpg");
  fs::create_directory_symlink(user, root_ / "clients" / "linked");
  ASSERT_NE(open_to_others(), "");

  start_instance();
  const fs::path mark = root_ / std::string(fsutil::kRepairMarksDir) / std::string(fsutil::kPrivateModesMark);
  EXPECT_TRUE(testutil::eventually([&] { return fs::exists(mark); }, 30s));
  EXPECT_EQ(open_to_others(), "");
  EXPECT_EQ(test::slurp(root_ / "projects" / "p1" / "exports" / "deck.pdf"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "projects" / "p1" / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((user / "photo.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(user.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace zorv::app::private_modes_e2e
