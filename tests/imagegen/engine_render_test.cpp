// engine_render's choice of path: the ComfyUI back end gets the raw prompts and only the first
// reference; the cloud engines get the API prompt and every reference, and only OpenRouter
// reports a cost.
#include "imagegen/engine_render.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_engine_fixture.hpp"
#include "comfy/backend.hpp"
#include "comfy/server.hpp"
#include "support/fake_comfy.hpp"

namespace zorv::imagegen::test {
namespace engine_render_tests {

using Json = nlohmann::json;
using zorv::test::FakeResponse;

// The fixture adds nothing to CloudEngineTest: one test sends the render to a fake ComfyUI of its
// own, the other to the base's scripted api_ and files_. Both check what the caller gets back and
// what went over the wire.
class EngineRender : public CloudEngineTest {};

TEST_F(EngineRender, ComfyTakesOnlyTheFirstReference) {
  zorv::test::FakeComfyServer local;
  int jobs = 0;
  std::string prompt_sent;
  // Replies are chosen by path, not by a queue, so the order and number of the render's requests
  // do not matter. Each submit gets a new id, p-1, p-2 and so on.
  local.set_fallback([&](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kPromptPath) {
      prompt_sent = r.body;
      return json_reply({{"prompt_id", "p-" + std::to_string(++jobs)}});
    }
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      // The id is what follows the history prefix, so a question about p-1 is answered with the
      // single output p-1.png.
      const std::string id = r.path.substr(comfy::server::kHistoryPath.size());
      Json images = Json::array({{{"filename", id + ".png"}, {"type", "output"}}});
      return json_reply({{id, {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    if (r.path == comfy::server::kViewPath) return FakeResponse::text(200, png_bytes());
    if (r.path == comfy::server::kUploadImagePath)
      return json_reply({{"name", "first.png"}, {"subfolder", "in"}});
    return FakeResponse::text(404, "");
  });
  const std::vector<std::filesystem::path> refs = {reference("first.png"), reference("second.png"),
                                                   reference("third.png")};
  // The graph has one text placeholder and one image placeholder. The search for "a cat" in the
  // submitted body later shows that the prompt took the place of the first.
  const Json workflow = {
      {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}, {"text", "{{PROMPT}}"}}}}},
      {"10", {{"class_type", "LoadImage"}, {"inputs", {{"image", "{{REF_IMAGE}}"}}}}}};
  const ImageEngine engine{ImageEngine::Comfy{
      comfy::RenderBackend{comfy::RenderBackend::Local{local.base(), comfy::kLocalConfiguredLabel}}}};
  comfy::RenderOpts opts;
  opts.seed = 1;
  const EngineOutput out = engine_render(engine, "a cat", "blurry", opts, refs, &workflow, recorder());
  EXPECT_EQ(out.outputs.size(), 1U);
  EXPECT_EQ(out.references, std::vector<std::string>{"first.png"});
  EXPECT_FALSE(out.cost);
  EXPECT_NE(prompt_sent.find("a cat"), std::string::npos);
  std::vector<std::string> uploads;
  // An upload is multipart, and only its file parts carry a filename, so plain form fields are
  // skipped here.
  for (const auto& req : local.requests())
    if (req.path == comfy::server::kUploadImagePath)
      for (const auto& part : req.parts)
        if (!part.filename.empty()) uploads.push_back(part.filename);
  EXPECT_EQ(uploads.size(), 1U);
  for (const auto& name : uploads) EXPECT_EQ(name.find("second"), std::string::npos);
}

TEST_F(EngineRender, CloudEnginesNameEveryReference) {
  own_openrouter_key("sk-or-v1-own0123456789");
  const std::vector<std::filesystem::path> refs = {reference("a.png"), reference("b.png")};
  // Kept as Json for the OpenAI reply; the OpenRouter row needs get<std::string>() to join it to
  // the data URL prefix.
  const Json png64 = hash::base64_encode(png_bytes());
  // The class name "Anything" is a marker: finding it in a request would show that the workflow
  // had reached a cloud engine.
  const Json ignored_workflow = {{"1", {{"class_type", "Anything"}}}};
  // Each row pairs an engine with its own reply shape: bare base64, a data URL inside a chat
  // message, or a link to fetch.
  const struct {
    const char* name;
    ImageEngine engine;
    FakeResponse reply;
    std::optional<double> cost;
  } cases[] = {
      {"OpenAI", {ImageEngine::OpenAi{"sk-proj-abcdefghijkl", "gpt-image-2"}},
       json_reply({{"data", {{{"b64_json", png64}}}}}), std::nullopt},
      {"OpenRouter", {ImageEngine::OpenRouter{"sk-or-v1-own0123456789", "google/img"}},
       json_reply({{"choices", {{{"message", {{"images", {{{"image_url", {{"url", "data:image/png;base64," + png64.get<std::string>()}}}}}}}}}}},
                   {"usage", {{"cost", 0.25}}}}),
       0.25},
      {"fal", {ImageEngine::Fal{"fal-key-0123456789", "fal-ai/flux"}},
       json_reply({{"images", {{{"url", files_.url("/a.png")}}}}}), std::nullopt},
  };
  comfy::RenderOpts opts;
  opts.aspect = "16:9";
  for (const auto& c : cases) {
    api_.push(c.reply);
    // Only the fal reply links to files_. A file is queued in each pass all the same, and as the
    // bytes are equal it does not matter which copy fal gets.
    files_.push(FakeResponse::text(200, png_bytes()));
    const EngineOutput out =
        engine_render(c.engine, "a cat", "blurry", opts, refs, &ignored_workflow, recorder());
    EXPECT_EQ(out.outputs.size(), 1U) << c.name;
    EXPECT_EQ(out.references, (std::vector<std::string>{"a.png", "b.png"})) << c.name;
    EXPECT_EQ(out.cost, c.cost) << c.name;
    // Each pass scripts a single API reply, so the last recorded request belongs to this engine.
    const auto sent = api_.requests().back();
    // The prompt may travel in a JSON body or in a multipart part, so both are joined before the
    // search.
    std::string all = sent.body;
    for (const auto& part : sent.parts) all += part.content;
    EXPECT_NE(all.find("AVOID: blurry"), std::string::npos) << c.name;
    EXPECT_NE(all.find("Aspect ratio: 16:9."), std::string::npos) << c.name;
    EXPECT_EQ(all.find("Anything"), std::string::npos) << c.name;
  }
}

}  // namespace engine_render_tests
}  // namespace zorv::imagegen::test
