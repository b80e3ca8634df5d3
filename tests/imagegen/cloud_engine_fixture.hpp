#pragma once
// The cloud image engines' set-up: one scripted API fake over TLS that stands for the fal queue
// host (its replacement) and for OpenAI and OpenRouter (their built-in bases replaced), a file
// server for fal's downloads admitted by a loopback address policy, reference images inside the
// data root, and the progress records of the last render.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/endpoints.hpp"
#include "comfy/render_records.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "imagegen/cloud_engines.hpp"
#include "imagegen_fixture.hpp"
#include "llm/provider.hpp"
#include "support/fake_http.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_tls.hpp"

namespace zorv::imagegen::test {

inline const zorv::test::TestCertificate& cloud_certificate() {
  static const zorv::test::TestCertificate cert = zorv::test::make_test_certificate({"localhost"});
  return cert;
}

inline const std::string& png_bytes() {
  static const std::string b = *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {});
  return b;
}
inline const std::string& jpeg_bytes() {
  static const std::string b = *zorv::testing::make_image(zorv::testing::FixtureFormat::Jpeg, {});
  return b;
}
inline const std::string& webp_bytes() {
  static const std::string b = *zorv::testing::make_image(zorv::testing::FixtureFormat::Webp, {});
  return b;
}

inline zorv::test::FakeResponse json_reply(const nlohmann::json& body, int status = 200) {
  zorv::test::FakeResponse r = zorv::test::FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// The text of a Stream error, or the kind and message of any other.
inline std::string error_text(const AppError& e) {
  if (const auto* s = e.get<app_error::Stream>()) return s->text;
  return std::string(e.kind()) + ": " + e.message();
}

class CloudEngineTest : public ImagegenTest {
 protected:
  void SetUp() override {
    ImagegenTest::SetUp();
    std::ofstream(ca_) << cloud_certificate().cert_pem;
    comfy::Endpoints e;
    e.ca_file = ca_.string();
    e.download_policy = web::AddressPolicy{
        [](const web::IpAddress& a) { return a == *web::parse_ip_literal("127.0.0.1"); },
        [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          return std::unexpected(std::string("no names in tests"));
        },
        ca_.string()};
    comfy::set_endpoints_for_testing(std::move(e));
    set_fal_queue_base_for_testing(api_.url(""));
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = api_.url("/v1");
    bases[llm::Provider::OpenRouter] = api_.url("/api/v1");
    llm::set_default_bases(bases);
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    set_fal_queue_base_for_testing(std::nullopt);
    comfy::set_endpoints_for_testing(std::nullopt);
    ImagegenTest::TearDown();
  }

  comfy::ProgressCallback recorder() {
    reports_.clear();
    return [this](const comfy::RenderProgress& p) { reports_.push_back(p.phase + ": " + p.message); };
  }

  // A reference image inside the data root.
  std::filesystem::path reference(const std::string& name, const std::string& bytes = png_bytes()) {
    const auto dir = root() / "projects" / "p1" / "assets";
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path ca_ = root() / "ca.pem";
  zorv::test::FakeHttpServer api_{cloud_certificate()};
  zorv::test::FakeHttpServer files_{cloud_certificate()};
  std::vector<std::string> reports_;
};

}  // namespace zorv::imagegen::test
