// Back-end selection on private data roots with secret files; the address normalisation; the
// status record's JSON.
#include "comfy/backend.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"

namespace zorv::comfy {
namespace {

class BackendSelection : public test::TempRootTest {
 protected:
  static void secret(std::string_view account, std::string_view value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }
};

struct Chosen {
  std::string kind;  // "local", "cloud", "runpod" or "refused"
  std::string a;     // url, key or refusal text
  std::string b;     // label or endpoint id
};

Chosen describe(const std::expected<RenderBackend, AppError>& r) {
  if (!r) return {std::string("refused:") + r.error().kind(), r.error().message(), ""};
  if (auto* l = std::get_if<RenderBackend::Local>(&r->kind))
    return {"local", l->url, std::string(l->label)};
  if (auto* c = std::get_if<RenderBackend::Cloud>(&r->kind)) return {"cloud", c->api_key, ""};
  const auto& p = std::get<RenderBackend::RunPod>(r->kind);
  return {"runpod", p.api_key, p.endpoint_id};
}

TEST_F(BackendSelection, TheSettingsChooseTheBackEnd) {
  struct Case {
    const char* name;
    std::string backend;
    std::string url;
    std::optional<std::string> endpoint;
    std::optional<std::string> cloud_key, runpod_key;
    Chosen want;
  };
  const std::string local(kDefaultLocalUrl);
  const Case cases[] = {
      {"default record without a cloud key", types::default_settings().render_backend, "", {}, {},
       {}, {"refused:config", std::string(kNoCloudSignIn), ""}},
      {"cloud with its key", "cloud", "", {}, "cc-key", {}, {"cloud", "cc-key", ""}},
      {"cloud with a blank key", "cloud", "", {}, "   ", {},
       {"refused:config", std::string(kNoCloudSignIn), ""}},
      {"runpod without key or endpoint", "runpod", "", {}, {}, {},
       {"refused:config", std::string(kNoRunPodKey), ""}},
      {"runpod without an endpoint", "runpod", "", {}, {}, "rp",
       {"refused:config", std::string(kNoRunPodEndpoint), ""}},
      {"runpod with a blank endpoint", "runpod", "", "   ", {}, "rp",
       {"refused:config", std::string(kNoRunPodEndpoint), ""}},
      {"runpod endpoint trimmed", "runpod", "", "  ep-1 ", {}, "rp", {"runpod", "rp", "ep-1"}},
      {"comfyui with an empty url", "comfyui", "", {}, {}, {}, {"local", local, "ComfyUI"}},
      {"comfyui url trimmed, slashes dropped", "comfyui", "  https://gpu.lan:8188/// ", {}, {}, {},
       {"local", "https://gpu.lan:8188", "ComfyUI"}},
      {"comfyui url without a scheme", "comfyui", "127.0.0.1:8188/", {}, {}, {},
       {"local", "http://127.0.0.1:8188", "ComfyUI"}},
      {"comfyui url with a capital scheme", "comfyui", "HTTP://box", {}, {}, {},
       {"local", "http://HTTP://box", "ComfyUI"}},
      {"another word", "remote", "http://ignored", {}, {}, {}, {"local", local, "Local ComfyUI"}},
      {"letter case", "Cloud", "http://ignored", {}, {}, {}, {"local", local, "Local ComfyUI"}},
      {"surrounding spaces", " comfyui ", "http://ignored", {}, {}, {},
       {"local", local, "Local ComfyUI"}},
      {"empty", "", "http://ignored", {}, {}, {}, {"local", local, "Local ComfyUI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(account::delete_secret_files(kCloudKeyAccount));
    ASSERT_TRUE(account::delete_secret_files(kRunPodKeyAccount));
    if (c.cloud_key) secret(kCloudKeyAccount, *c.cloud_key);
    if (c.runpod_key) secret(kRunPodKeyAccount, *c.runpod_key);
    types::Settings s;
    s.render_backend = c.backend;
    s.comfyui_url = c.url;
    s.runpod_endpoint_id = c.endpoint;
    const Chosen got = describe(backend_from_settings(s));
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.a, c.want.a);
    EXPECT_EQ(got.b, c.want.b);
  }
}

std::expected<std::optional<std::string>, AppError> failing_read(std::string_view) {
  return std::unexpected(AppError::io(IoKind::Other, "secret store unavailable"));
}

TEST_F(BackendSelection, AFailingSecretReadComesBackAsItIs) {
  set_secret_reader_for_testing(&failing_read);
  types::Settings s;
  for (const char* backend : {"cloud", "runpod"}) {
    s.render_backend = backend;
    s.runpod_endpoint_id = "ep";
    auto r = backend_from_settings(s);
    ASSERT_FALSE(r) << backend;
    EXPECT_EQ(r.error().message(), failing_read("").error().message()) << backend;
  }
  s.render_backend = "comfyui";
  EXPECT_TRUE(backend_from_settings(s)) << "the local back end reads no secret";
  set_secret_reader_for_testing(nullptr);
}

TEST(ComfyNorm, Addresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "http://127.0.0.1:8188"},          {" / ", "http://127.0.0.1:8188"},
      {"http://a:1//", "http://a:1"},          {"https://a", "https://a"},
      {"a.lan:8188", "http://a.lan:8188"},     {"Https://a", "http://Https://a"},
      {"httpbin.lan", "httpbin.lan"},          {"\t http://a/ \n", "http://a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm(in), want) << '"' << in << '"';
}

TEST(ComfyRecords, StatusKeysInOrderAndTheSeamAnswer) {
  EXPECT_EQ(to_json(ComfyStatus{true, "0.3.1", {"a.safetensors"}, "ok"}).dump(),
            R"({"reachable":true,"version":"0.3.1","checkpoints":["a.safetensors"],)"
            R"("message":"ok"})");
  const ComfyStatus seam = backend_status(RenderBackend{RenderBackend::Cloud{"secret-key"}});
  const std::string text = to_json(seam).dump();
  EXPECT_EQ(text, R"({"reachable":false,"version":null,"checkpoints":[],)"
                  R"("message":"ComfyUI status is not available yet"})");
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
}

TEST(ComfyRecords, ProgressRecordHasNoPreview) {
  const RenderProgress p = RenderProgress::make("queued", "Connecting", 0.25f);
  EXPECT_EQ(p.phase, "queued");
  EXPECT_EQ(p.message, "Connecting");
  EXPECT_EQ(p.progress, 0.25f);
  EXPECT_FALSE(p.preview);
  EXPECT_FALSE(RenderProgress::make("a", "b").progress);
}

}  // namespace
}  // namespace zorv::comfy
