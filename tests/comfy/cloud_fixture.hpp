#pragma once
// The Comfy Cloud tests' set-up: the scripted MCP fake over TLS in place of the built-in
// endpoint, trusted through the test certificate, and an image server beside it that downloads
// may reach (a loopback address admitted by the injected address policy).

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "comfy/endpoints.hpp"
#include "core/error.hpp"
#include "support/fake_http.hpp"
#include "support/fake_mcp.hpp"
#include "support/temp_root.hpp"
#include "support/test_tls.hpp"

namespace zorv::comfy::cloud_test {

inline constexpr const char* kKey = "ck-Secret-7f3a9";

inline const test::TestCertificate& certificate() {
  static const test::TestCertificate cert = test::make_test_certificate({"localhost"});
  return cert;
}

// The text of a Stream error, or the kind and the message of any other.
inline std::string stream_text(const AppError& e) {
  if (const auto* s = e.get<app_error::Stream>()) return s->text;
  return std::string(e.kind()) + ": " + e.message();
}

// 127.0.0.1 only, no names: where the fakes listen.
inline web::AddressPolicy loopback_policy(std::optional<std::string> ca_file) {
  return web::AddressPolicy{
      [](const web::IpAddress& a) { return a == *web::parse_ip_literal("127.0.0.1"); },
      [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
        return std::unexpected(std::string("no names in tests"));
      },
      std::move(ca_file)};
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(ca_) << certificate().cert_pem;
    use(mcp_.url());
  }
  void TearDown() override { set_endpoints_for_testing(std::nullopt); }

  // The endpoints with the MCP endpoint at `mcp_url`, downloads admitted to the image server.
  Endpoints endpoints_at(const std::string& mcp_url) const {
    Endpoints e;
    e.cloud_mcp_url = mcp_url;
    e.ca_file = ca_.string();
    e.download_policy = loopback_policy(ca_.string());
    return e;
  }
  void use(const std::string& mcp_url) { set_endpoints_for_testing(endpoints_at(mcp_url)); }

  test::TempRoot root_;
  std::filesystem::path ca_ = root_.path() / "ca.pem";
  test::FakeMcpServer mcp_{certificate()};
  test::FakeHttpServer images_{certificate()};
};

}  // namespace zorv::comfy::cloud_test
