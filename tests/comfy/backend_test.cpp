// Back-end selection on private data roots with secret files; the address normalisation; the
// status record's JSON.
#include "comfy/backend.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"

namespace zorv::comfy {
namespace {

class BackendSelection : public test::TempRootTest {
 protected:
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not the
  // test that called it.
  static void secret(std::string_view account, std::string_view value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }
};

// A flat form of a selection result, so one table can list chosen back ends and refusals side by
// side and compare them as text.
struct Chosen {
  std::string kind;  // "local", "cloud", "runpod" or "refused"
  std::string a;     // url, key or refusal text
  std::string b;     // label or endpoint id
};

// A refusal keeps its error kind in the first field, as in "refused:config", so a failure of
// another kind can't pass for a missing setting.
Chosen describe(const std::expected<RenderBackend, AppError>& r) {
  if (!r) return {std::string("refused:") + r.error().kind(), r.error().message(), ""};
  if (auto* l = std::get_if<RenderBackend::Local>(&r->kind))
    return {"local", l->url, std::string(l->label)};
  if (auto* c = std::get_if<RenderBackend::Cloud>(&r->kind)) return {"cloud", c->api_key, ""};
  // The other two kinds are ruled out above; std::get throws if the variant ever holds something
  // else.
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
  // The back-end word must match exactly: "Cloud" and " comfyui " count as unknown words. An
  // unknown word selects the local back end at the default address, ignores the configured one,
  // and gets the label "Local ComfyUI" instead of "ComfyUI". A blank key or endpoint counts as
  // missing, and the RunPod key is checked before the endpoint.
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
    // The cases share one data root, so a key left by an earlier case would turn an expected
    // refusal into a selection.
    ASSERT_TRUE(account::delete_secret_files(kCloudKeyAccount));
    ASSERT_TRUE(account::delete_secret_files(kRunPodKeyAccount));
    // No value means no stored key at all, which is a separate case from a key made of spaces.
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

TEST_F(BackendSelection, EndpointIdsThatCouldSteerAKeyedRequestAreRefused) {
  // Takes the id already in quotes, exactly as the message must show it.
  const auto invalid = [](const std::string& quoted) {
    return Chosen{"refused:config",
                  "RunPod is set as the render backend, but the RunPod endpoint ID " + quoted +
                      " is not valid. Configure RunPod credentials or switch the render backend.",
                  ""};
  };
  // The two sides of the length limit: an id of exactly the maximum length is accepted, and one
  // character more is refused.
  const std::string longest(kMaxEndpointIdLength, 'z');
  const std::string too_long(kMaxEndpointIdLength + 1, 'z');
  struct Case {
    std::optional<std::string> key;
    std::string id;
    Chosen want;
  };
  // The id is trimmed before it is checked, so " ../v2/other " is quoted without its outer spaces,
  // while the space inside "a b" is refused. A line break inside an id appears in the message as a
  // backslash and an n, not as a real break. In the last case the missing key is reported first,
  // so the bad id is never mentioned.
  const Case cases[] = {
      {"rp", "a/b", invalid(R"("a/b")")},
      {"rp", "x?y", invalid(R"("x?y")")},
      {"rp", "#", invalid(R"("#")")},
      {"rp", "..", invalid(R"("..")")},
      {"rp", " ../v2/other ", invalid(R"("../v2/other")")},
      {"rp", "a b", invalid(R"("a b")")},
      {"rp", "ep\n1", invalid(R"("ep\n1")")},
      {"rp", too_long, invalid('"' + too_long + '"')},
      {"rp", longest, {"runpod", "rp", longest}},
      {"rp", "\t abc_DEF-123 \n", {"runpod", "rp", "abc_DEF-123"}},
      {std::nullopt, "a/b", {"refused:config", std::string(kNoRunPodKey), ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The last case needs the key to be absent, and the cases before it stored one.
    ASSERT_TRUE(account::delete_secret_files(kRunPodKeyAccount));
    if (c.key) secret(kRunPodKeyAccount, *c.key);
    types::Settings s;
    s.render_backend = "runpod";
    s.runpod_endpoint_id = c.id;
    const Chosen got = describe(backend_from_settings(s));
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.a, c.want.a);
    EXPECT_EQ(got.b, c.want.b);
  }
}

// A key stored the way the front end stores it, then every outcome of the selection: no log line
// at any level and no error text carries its bytes.
TEST_F(BackendSelection, KeysAppearInNoLogOrError) {
  const char* dir = std::getenv("ZORV_TEST_BINARY_DIR");
  const std::filesystem::path bin = dir ? std::filesystem::path(dir) / "zorv" : "";
  // The test needs the built program, so it is skipped when the variable is unset or the file
  // isn't there.
  if (bin.empty() || !std::filesystem::exists(bin)) GTEST_SKIP() << "zorv is not built";
  const std::string key = "rp-7f3a9c-k3y-bytes";
  // Runs the program at trace level, so that its most detailed log output is among what gets
  // searched for the key. A run that fails is recorded and gives an empty result.
  const auto zorv = [&](std::vector<std::string> args) {
    process::Options o;
    o.args = std::move(args);
    o.env = {{"ZORV_LOG", "trace"}};
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(bin.string(), o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().message());
    return r ? *r : process::Result{};
  };
  // Has to run first: its output is inserted as the expected account generation in the command
  // that stores the key.
  const process::Result generation = zorv({"invoke", "account_generation_cmd"});
  const process::Result stored =
      zorv({"invoke", "set_render_secret_cmd",
            R"({"name":"runpod","value":")" + key + R"(","expectedAccountGeneration":)" +
                generation.out + "}"});
  EXPECT_EQ((stored.out + stored.err).find(key), std::string::npos);

  std::vector<std::unique_ptr<test::LogCapture>> logs;
  // Installed before the selections below and kept until their text has been searched, so the log
  // lines of the loop are caught.
  for (const char* logger : {"zorv_lib", "zorv_lib::workspace", "account_boundary", "fsutil"})
    logs.push_back(std::make_unique<test::LogCapture>(logger, spdlog::level::trace));
  std::string errors;
  // The first id is accepted and the other three are refused, so both the successful path and the
  // error texts are covered.
  for (const char* id : {"ep-1", "a/b", "", "x?y"}) {
    types::Settings s;
    s.render_backend = "runpod";
    s.runpod_endpoint_id = id;
    const auto r = backend_from_settings(s);
    // Shows that the selection really read the stored key. Without this, finding no key in the
    // logs would prove nothing.
    if (r) EXPECT_EQ(std::get<RenderBackend::RunPod>(r->kind).api_key, key);
    else errors += r.error().message() + r.error().to_json().dump();
  }
  EXPECT_EQ(errors.find(key), std::string::npos) << errors;
  // Guards the search above, which would pass trivially if no error had been collected.
  EXPECT_FALSE(errors.empty());
  for (auto& log : logs) EXPECT_EQ(log->text().find(key), std::string::npos) << log->text();
}

// Stands in for the secret store and fails on each read, whichever account is asked for.
std::expected<std::optional<std::string>, AppError> failing_read(std::string_view) {
  return std::unexpected(AppError::io(IoKind::Other, "secret store unavailable"));
}

TEST_F(BackendSelection, AFailingSecretReadComesBackAsItIs) {
  set_secret_reader_for_testing(&failing_read);
  types::Settings s;
  for (const char* backend : {"cloud", "runpod"}) {
    s.render_backend = backend;
    // A valid endpoint, so the failing read is the one thing that can stop the RunPod selection.
    s.runpod_endpoint_id = "ep";
    auto r = backend_from_settings(s);
    ASSERT_FALSE(r) << backend;
    // The store's own message must come through, not the text for a missing key, which would send
    // the user to enter a key that may already be there.
    EXPECT_EQ(r.error().message(), failing_read("").error().message()) << backend;
  }
  s.render_backend = "comfyui";
  EXPECT_TRUE(backend_from_settings(s)) << "the local back end reads no secret";
  // Ends the override, so tests that run later in this process don't get the failing reader.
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

TEST(ComfyRecords, StatusKeysInOrder) {
  // Compares the dumped text and not parsed JSON, because parsing would hide a change in key
  // order. An absent version is written as null, not left out.
  EXPECT_EQ(to_json(ComfyStatus{true, "0.3.1", {"a.safetensors"}, "ok"}).dump(),
            R"({"reachable":true,"version":"0.3.1","checkpoints":["a.safetensors"],)"
            R"("message":"ok"})");
  EXPECT_EQ(to_json(ComfyStatus{false, std::nullopt, {}, "down"}).dump(),
            R"({"reachable":false,"version":null,"checkpoints":[],"message":"down"})");
}

TEST(ComfyRecords, ProgressRecordHasNoPreview) {
  const RenderProgress p = RenderProgress::make("queued", "Connecting", 0.25f);
  EXPECT_EQ(p.phase, "queued");
  EXPECT_EQ(p.message, "Connecting");
  // 0.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(p.progress, 0.25f);
  EXPECT_FALSE(p.preview);
  // Without a third argument the progress is absent, which a reader can tell apart from a progress
  // of zero.
  EXPECT_FALSE(RenderProgress::make("a", "b").progress);
}

}  // namespace
}  // namespace zorv::comfy
