#pragma once
// Media sync tests that talk to a fake media service: the fixture's session points at it, and
// every "media-upload" event is kept.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_media_service.hpp"
#include "media_fixture.hpp"
#include "media_sync/context.hpp"

namespace zorv::media_sync::test_support {

class UploadTest : public MediaSyncTest {
 protected:
  void SetUp() override {
    MediaSyncTest::SetUp();
    base_url = service.base();
    Services s = services();
    s.emit_app = [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lk(events_mu);
      if (event == "media-upload") events.push_back(payload);
    };
    (void)install_services(std::move(s));
  }

  MediaSyncContext context(std::string_view workspace = "w1") {
    auto ctx = MediaSyncContext::from_config(
        SyncConfig{base_url, token, account_boundary::generation()}, workspace);
    if (!ctx) throw ctx.error();
    return std::move(*ctx);
  }

  std::vector<std::string> states() {
    std::lock_guard lk(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["state"].get<std::string>());
    return out;
  }

  std::string token = "tok-secret-4711";
  std::mutex events_mu;
  std::vector<nlohmann::json> events;
  FakeMediaService service;  // after what its handler reaches
};

// The error's own text, without the prefix its display form gives the variant.
inline std::string own_text(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  if (const auto* n = e.get<app_error::Network>()) return n->text;
  if (const auto* c = e.get<app_error::Config>()) return c->text;
  return e.message();
}

inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zorv::media_sync::test_support
