// The cut's intake: which blocks a Look assembles, and what each requested block becomes.

#include "cut/intake.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::cut {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Checks the two steps that come before planning a cut: resolve_assembly turns a Look or a list of
// ids into ordered node ids, and sources_from_nodes turns those ids into footage, one caption, one
// scratch track, skipped blocks and refusals. The intake tests use a temporary folder as the
// assets and a fake probe, so no media tool is needed. The helper below turns a result into text
// that can be compared: a resolved assembly gives a marker, and an error that is not a Stream
// fails the test but still returns its message.
std::string stream_text(const std::expected<Assembly, AppError>& r) {
  if (r) return "(resolved)";
  EXPECT_NE(r.error().get<app_error::Stream>(), nullptr) << r.error().message();
  const auto* s = r.error().get<app_error::Stream>();
  return s ? s->text : r.error().message();
}

// Each row gives a graph, an optional Look and explicit ids, and expects either node ids with a
// name or the exact refusal text.
TEST(CutAssembly, IdsLooksAndRefusals) {
  OJson ten = OJson::array();
  for (char c = 'A'; c <= 'J'; ++c) ten.push_back({{"name", std::string(1, c)}, {"node_ids", {"x"}}});
  // The entries are near misses of one another. Asking for "  Hero look " must pass over the
  // first, whose id differs in case, and take the second by its name, although the third has
  // exactly that id. The 7 in its node_ids is dropped because it is not a string, while " c "
  // keeps its spaces.
  const OJson graph = {{"selections",
                       {{{"id", "hero look"}, {"name", "Other"}, {"direction_id", "d0"}, {"node_ids", {"wrong"}}},
                        {{"id", "l1"}, {"name", "hero LOOK "}, {"node_ids", {"b", 7, "a", " c "}}},
                        {{"id", "Hero look"}, {"name", "Third"}, {"node_ids", {"third"}}},
                        {{"id", "l3"}, {"direction_id", " dir-9 "}}}}};
  const auto view = looks_graph::view(graph);
  struct Case {
    const char* what;
    OJson graph;
    std::optional<std::string> look;
    std::vector<std::string> ids;
    std::vector<std::string> expected_ids;
    std::string expected_name;  // or the refusal
    bool ok;
  };
  // Explicit ids take the fixed name "sequence" and leave the Look unread. A Look without node_ids
  // still resolves, to an empty list and an empty name. Of the ten Looks A to J the hint stops at
  // H, and a Look of blanks gets the same refusal as none at all.
  const std::vector<Case> cases = {
      {"ids win over a Look", graph, "l1", {"z", "y"}, {"z", "y"}, "sequence", true},
      {"a name in another case, trimmed; the other-case id does not match", graph, "  Hero look ",
       {}, {"b", "a", " c "}, "hero LOOK", true},
      {"a trimmed direction id, a Look without node_ids", graph, "dir-9", {}, {}, "", true},
      {"ten Looks, eight in the hint", OJson{{"selections", ten}}, "K", {}, {},
       "No Look called \"K\" on this canvas. Looks here: A, B, C, D, E, F, G, H.", false},
      {"no selections", OJson{{"nodes", OJson::array()}}, " x ", {}, {},
       "No Look called \"x\" on this canvas. This file has no Looks yet.", false},
      {"nothing asked", graph, "  ", {}, {},
       "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds).", false},
      {"no Look at all", graph, std::nullopt, {}, {},
       "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds).", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = looks_graph::view(c.graph);
    // The string_view points into the case's own string, which outlives the call.
    auto r = resolve_assembly(v, c.look ? std::optional<std::string_view>(*c.look) : std::nullopt, c.ids);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->node_ids, c.expected_ids);
      EXPECT_EQ(r->name, c.expected_name);
    } else {
      EXPECT_EQ(stream_text(r), c.expected_name);
    }
  }
  // Without the named Look, the exact id wins; the id of another letter case never matches.
  const OJson by_id = {{"selections", {graph["selections"][0], graph["selections"][2]}}};
  // With the name match gone, the same request reaches the entry whose id is "Hero look", while
  // "hero look" in front of it is still passed over.
  auto exact = resolve_assembly(looks_graph::view(by_id), "Hero look", {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->node_ids, std::vector<std::string>{"third"});
  EXPECT_EQ(exact->name, "Third");
  (void)view;
}

// Holds the folder that stands for the assets and the record of probe calls. Tests first put files
// in it, then call run with the nodes and the requested ids.
class CutIntakeTest : public ::testing::Test {
 protected:
  fs::path assets() const { return dir_.path(); }
  // One byte is enough for media, because the fake probe goes by file name and does not open the
  // file.
  void put(const std::string& name, const std::string& bytes = "x") { zorv::test::spit(dir_ / name, bytes); }
  // A probe that counts its calls and answers a fixed measure per file name.
  Probe probe() {
    // Names other than these two get a default VideoMeta, which is how b.mov becomes a clip that
    // exists but has no measured length. The lambda keeps a pointer to the fixture, so it must not
    // outlive the test.
    return [this](const fs::path& p) {
      probed_.push_back(p.filename().string());
      video::VideoMeta m;
      if (p.filename() == "a.mov") m = {.duration_s = 10.0, .width = 1920, .height = 1080, .fps = 25.0, .has_audio = true};
      if (p.filename() == "vo.wav") m = {.duration_s = 30.0, .has_audio = true};
      return m;
    };
  }
  // The record is cleared first, so probed_ describes the latest run alone when a test calls this
  // more than once.
  CutIntake run(const OJson& nodes, const std::vector<std::string>& ids) {
    probed_.clear();
    return sources_from_nodes(assets(), looks_graph::view(OJson{{"nodes", nodes}}).nodes, ids, probe());
  }

  zorv::testing::TempDir dir_;
  // File names in call order with repeats kept, so a test can check both which files were measured
  // and how often.
  std::vector<std::string> probed_;
};

// An empty kind leaves the key out altogether, which the intake reports as "unknown".
OJson block(const std::string& id, const std::string& kind, OJson data) {
  OJson b = {{"id", id}, {"data", std::move(data)}};
  if (!kind.empty()) b["kind"] = kind;
  return b;
}

// The blocks separate two questions, what the extension says and what the kind says. A caption or
// audio extension decides the role whatever the kind is: cap is a note and vo a video. Other files
// have to be in a video block to count as footage.
TEST_F(CutIntakeTest, EveryRequestedBlockInOrder) {
  put("a.mov");
  put("b.mov");
  put("cap.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  put("second.srt");
  put("vo.wav");
  put("vo2.mp3");
  const OJson nodes = OJson::array({
      block("a", "video", {{"asset", " a.mov "}, {"in_s", -2}, {"out_s", 0}}),
      block("b", "video", {{"asset", "b.mov"}, {"in_s", 1.5}}),
      block("cap", "note", {{"asset", "cap.srt"}}),
      block("cap2", "video", {{"asset", "second.srt"}}),
      block("cap3", "image", {{"asset", "missing.vtt"}}),
      block("vo", "video", {{"asset", "vo.wav"}}),
      block("vo2", "", {{"asset", "vo2.mp3"}}),
      block("img", "image", {{"asset", "photo.png"}}),
      block("img2", "image", {{"asset", "../clip.mov"}}),
      block("nokind", "", {{"asset", "a.mov"}}),
      block("empty", "video", {{"asset", "  "}}),
      block("up", "video", {{"asset", "../clip.mov"}}),
      block("sub", "video", {{"asset", "clips/a.mov"}}),
      block("back", "video", {{"asset", "clips\\a.mov"}}),
      block("gone", "video", {{"asset", "gone.mov"}}),
  });
  // The request order differs from the node order, repeats "a" and names a block that does not
  // exist. The three sources must come out as b, a, a.
  const CutIntake in = run(nodes, {"b", "a", "cap", "cap2", "cap3", "vo", "vo2", "img", "img2", "nokind",
                                   "empty", "up", "sub", "back", "gone", "nowhere", "a"});
  ASSERT_EQ(in.sources.size(), 3u);
  EXPECT_EQ(in.sources[0].node_id, "b");
  EXPECT_EQ(in.sources[0].in_s, 1.5);
  EXPECT_EQ(in.sources[0].path, assets() / "b.mov");
  EXPECT_FALSE(in.sources[0].duration_s) << "b.mov was not measured";
  EXPECT_EQ(in.sources[1].asset, "a.mov");
  // A negative point is dropped here but a zero is kept. It is build_cut that later treats zero as
  // unset, so out_s 0 does not make an empty clip.
  EXPECT_FALSE(in.sources[1].in_s) << "-2 is not set";
  EXPECT_EQ(in.sources[1].out_s, 0.0) << "0 reads as 0";
  EXPECT_EQ(in.sources[1].width, 1920u);
  EXPECT_EQ(in.sources[1].has_audio, true);
  EXPECT_EQ(in.sources[2].node_id, "a") << "an id asked twice is taken twice";

  // The first usable caption and the first audio file in request order win. Later ones are listed
  // as extras and also appear among the skipped blocks with a reason.
  ASSERT_TRUE(in.caption);
  EXPECT_EQ(in.caption->node_id, "cap");
  EXPECT_EQ(in.caption->text, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  EXPECT_EQ(in.extra_captions, std::vector<std::string>{"second.srt"});
  ASSERT_TRUE(in.scratch);
  EXPECT_EQ(in.scratch->asset, "vo.wav");
  EXPECT_EQ(in.scratch->duration_s, 30.0);
  EXPECT_EQ(in.extra_audio, std::vector<std::string>{"vo2.mp3"});

  // Skipped blocks are left out with an explanation, while refusals name things the request got
  // wrong. The kind is tested before the asset name, so img2 is skipped as an image although its
  // name is path-shaped. A missing caption is refused even when one is already taken, so cap3 is
  // not an extra.
  EXPECT_EQ(in.skipped, (std::vector<SkippedBlock>{
                            {"cap2", "video", "this Look already has a caption file; extra captions (second.srt) are not burned."},
                            {"vo2", "unknown", "this Look already has a scratch track; extra audio (vo2.mp3) is not mixed."},
                            {"img", "image", "a \"image\" block is not footage, so it has no in or out point to cut with."},
                            {"img2", "image", "a \"image\" block is not footage, so it has no in or out point to cut with."},
                            {"nokind", "unknown", "a \"unknown\" block is not footage, so it has no in or out point to cut with."},
                            {"empty", "video", "this video block has no source file yet."},
                        }));
  // Comparing the dumped text also pins the key order: nodeId, kind, reason.
  EXPECT_EQ(to_json(in.skipped[0]).dump(),
            R"({"nodeId":"cap2","kind":"video","reason":"this Look already has a caption file; extra captions (second.srt) are not burned."})");
  // Both slash styles count as a path, so clips\a.mov is refused on every platform. Refusals keep
  // the request order, and an id without a block is one of them.
  EXPECT_EQ(in.refusals, (std::vector<std::string>{
                             "cap3 (\"missing.vtt\" is not in this file's Assets)",
                             "up (\"../clip.mov\" is path-shaped, not an asset name)",
                             "sub (\"clips/a.mov\" is path-shaped, not an asset name)",
                             "back (\"clips\\a.mov\" is path-shaped, not an asset name)",
                             "gone (\"gone.mov\" is not in this file's Assets)",
                             "nowhere (no block with that id is on this canvas)",
                         }));
  // Once per footage block and once for the scratch track; never for captions.
  EXPECT_EQ(probed_, (std::vector<std::string>{"b.mov", "a.mov", "vo.wav", "a.mov"}));
}

TEST_F(CutIntakeTest, EmptyNodesRefuseEveryIdAndASecondMissingCaptionIsARefusal) {
  const CutIntake none = run(OJson::array(), {"a", "b"});
  EXPECT_EQ(none.refusals, (std::vector<std::string>{"a (no block with that id is on this canvas)",
                                                    "b (no block with that id is on this canvas)"}));
  EXPECT_TRUE(none.sources.empty());

  put("one.srt", "x");
  // The second caption would be an extra if it existed. Since two.srt was not put in the folder,
  // it must show up as a refusal and leave extra_captions empty.
  const CutIntake two = run(OJson::array({block("c1", "note", {{"asset", "one.srt"}}),
                                        block("c2", "note", {{"asset", "two.srt"}})}),
                            {"c1", "c2"});
  EXPECT_TRUE(two.caption);
  EXPECT_TRUE(two.extra_captions.empty());
  EXPECT_EQ(two.refusals, std::vector<std::string>{"c2 (\"two.srt\" is not in this file's Assets)"});
  EXPECT_TRUE(probed_.empty());
}

TEST_F(CutIntakeTest, CaptionFilesAreReadWholeUpTo16MiBAndAsUtf8) {
  const std::string cue = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
  std::string at_limit = cue;
  // Padding with spaces brings the file to exactly the limit, which must still be accepted. One
  // more space in over.srt crosses it, so the pair catches an off-by-one in the size check.
  at_limit.resize(kMaxCaptionBytes, ' ');
  put("limit.srt", at_limit);
  put("over.srt", at_limit + " ");
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence. The newline after it cannot
  // continue one, so the text is invalid.
  put("latin1.srt", cue + "caf\xE9\n");
  struct Case {
    const char* file;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"limit.srt", std::nullopt},
      {"over.srt", "c (couldn't read \"over.srt\": the file is larger than 16 MiB)"},
      {"latin1.srt", "c (couldn't read \"latin1.srt\": the file is not valid UTF-8 text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const CutIntake in = run(OJson::array({block("c", "note", {{"asset", c.file}})}), {"c"});
    if (c.refusal) {
      EXPECT_EQ(in.refusals, std::vector<std::string>{*c.refusal});
      EXPECT_FALSE(in.caption);
    } else {
      EXPECT_TRUE(in.refusals.empty());
      ASSERT_TRUE(in.caption);
      // The full size must come back, which shows that the text was neither cut short nor trimmed
      // of its padding.
      EXPECT_EQ(in.caption->text.size(), kMaxCaptionBytes);
    }
  }
}

// Three names are shown and the rest are counted, so the change comes at the fourth name: four
// give "and 1 more".
TEST(CutNames, NameListIsTheEdlOne) {
  EXPECT_EQ(name_list({"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(name_list({"a", "b", "c", "d"}), "a, b, c and 1 more");
  EXPECT_EQ(name_list({"a", "b", "c", "d", "e"}), "a, b, c and 2 more");
}

}  // namespace
}  // namespace zorv::cut
