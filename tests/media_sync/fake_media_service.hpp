#pragma once
// A media service on 127.0.0.1 that speaks the upload protocol the client uses: a create names
// its upload by the intent header (a second create of a whole upload answers it as complete),
// PATCHes must carry the offset the service holds, HEAD answers that offset, DELETE of
// "/media/<id>" records a retirement, GET "/workspaces" answers `workspaces`. `script` may
// answer any request first (its index counts every request from 0); answers are checked
// against what the service holds, so an offset the client gets wrong fails the PATCH.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "support/fake_http.hpp"

namespace zorv::media_sync::test_support {

inline std::map<std::string, std::string> decode_metadata(std::string_view value) {
  std::map<std::string, std::string> out;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::string_view part : parts) {
    const auto sp = part.find(' ');
    const std::string key(part.substr(0, sp));
    std::string decoded;
    if (sp != std::string_view::npos) {
      if (auto bytes = hash::base64_decode(part.substr(sp + 1))) decoded.assign(bytes->begin(), bytes->end());
    }
    out[key] = decoded;
  }
  return out;
}

class FakeMediaService {
 public:
  struct Upload {
    std::uint64_t length = 0;
    std::string bytes;
    std::string media_id;
  };
  using Script = std::function<std::optional<test::FakeResponse>(const test::RecordedRequest&, int index)>;

  FakeMediaService() {
    server_.set_fallback([this](const test::RecordedRequest& r) { return answer(r); });
  }

  std::string base() const { return server_.url(""); }
  test::FakeHttpServer& server() { return server_; }
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }
  std::vector<test::RecordedRequest> requests(std::string_view method) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  void set_script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  void set_workspaces(nlohmann::json list) {
    std::lock_guard lk(mu_);
    workspaces_ = std::move(list);
  }
  std::map<std::string, Upload> uploads() const {
    std::lock_guard lk(mu_);
    return uploads_;
  }
  // Forgets every upload and retirement (the recorded requests stay).
  void reset() {
    std::lock_guard lk(mu_);
    uploads_.clear();
    retired_.clear();
  }
  // The nth PATCH from now (1: the next) keeps the first half of its body, as a service does
  // whose client vanished in the middle of it, and its connection is cut without an answer.
  void cut_patch(int n) {
    std::lock_guard lk(mu_);
    cut_patch_ = patches_ + n;
  }
  // From now on a create of an upload held in part answers it as it stands, its bytes kept (as a
  // service that resumes the intent), instead of starting it again.
  void keep_partial_uploads() {
    std::lock_guard lk(mu_);
    keep_partial_ = true;
  }
  std::vector<std::string> retired() const {
    std::lock_guard lk(mu_);
    return retired_;
  }

 private:
  static test::FakeResponse empty(int status) {
    test::FakeResponse r = test::FakeResponse::text(status, "");
    return r;
  }

  test::FakeResponse answer(const test::RecordedRequest& r) {
    std::lock_guard lk(mu_);
    const int index = count_++;
    if (script_) {
      if (auto scripted = script_(r, index)) return *scripted;
    }
    if (r.method == "POST" && r.path == "/upload/v2") {
      const std::string intent = r.header("x-zorv-upload-intent");
      auto& up = uploads_[intent];
      up.length = std::stoull(r.header("Upload-Length"));
      // As a tus store does: a create of an id it holds starts that upload again.
      if (up.bytes.size() != up.length && !keep_partial_) up.bytes.clear();
      if (up.media_id.empty()) up.media_id = "m-" + intent.substr(0, 8);
      test::FakeResponse res = empty(201);
      const auto meta = decode_metadata(r.header("Upload-Metadata"));
      if (auto it = meta.find("scope_owner_created_at"); it != meta.end()) {
        res.headers.emplace_back("X-Zorv-Scope-Owner-Created-At", it->second);
      }
      if (r.has_header("X-Zorv-Expected-Workspace-Incarnation")) {
        res.headers.emplace_back("X-Zorv-Scope-Workspace-Incarnation",
                                 r.header("X-Zorv-Expected-Workspace-Incarnation"));
      }
      res.headers.emplace_back("X-Zorv-Media-Id", up.media_id);
      res.headers.emplace_back("X-Zorv-Upload-Complete", up.bytes.size() == up.length ? "true" : "false");
      res.headers.emplace_back("Location", base() + "/upload/" + intent);
      return res;
    }
    if (r.path.starts_with("/upload/") && (r.method == "PATCH" || r.method == "HEAD")) {
      auto it = uploads_.find(r.path.substr(8));
      if (it == uploads_.end()) return empty(404);
      Upload& up = it->second;
      if (r.method == "PATCH") {
        if (r.header("Upload-Offset") != std::to_string(up.bytes.size())) return empty(409);
        if (++patches_ == cut_patch_) {
          up.bytes += r.body.substr(0, r.body.size() / 2);
          test::FakeResponse cut;
          cut.cut_connection = true;
          return cut;
        }
        up.bytes += r.body;
      }
      test::FakeResponse res = empty(r.method == "PATCH" ? 204 : 200);
      res.headers.emplace_back("Upload-Offset", std::to_string(up.bytes.size()));
      return res;
    }
    if (r.method == "DELETE" && r.path.starts_with("/media/")) {
      retired_.push_back(r.path.substr(7));
      return empty(204);
    }
    if (r.method == "GET" && r.path == "/workspaces") {
      return test::FakeResponse::text(200, workspaces_.dump());
    }
    return empty(404);
  }

  mutable std::mutex mu_;
  Script script_;
  int count_ = 0;
  int patches_ = 0;     // PATCHes that reached an upload at its offset
  int cut_patch_ = 0;   // the one of them to cut (0: none)
  bool keep_partial_ = false;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> retired_;
  nlohmann::json workspaces_ = nlohmann::json::array();
  test::FakeHttpServer server_;  // last: its threads stop before the state above goes
};

}  // namespace zorv::media_sync::test_support
