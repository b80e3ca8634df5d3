#include "support/fake_sync_server.hpp"

#include <algorithm>
#include <thread>

namespace zorv::test {

using Json = nlohmann::json;

namespace {

FakeResponse json_answer(int status, const Json& body) {
  FakeResponse r = FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

std::string query_value(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos)
      return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

FakeSyncServer::FakeSyncServer(std::string token) : token_(std::move(token)) {
  http_.set_fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeSyncServer::base_url() const {
  std::string url = http_.url("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void FakeSyncServer::fail_next(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::size_t count, std::size_t after) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i)
    failures_[pushes_seen_ + after + i] = Failure{status, headers};
}

void FakeSyncServer::on_push(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeSyncServer::reset() {
  std::lock_guard lock(mu_);
  logs_.clear();
  sequences_.clear();
  failures_.clear();
  forbidden_.clear();
  tampers_.clear();
  pushes_.clear();
  pushes_seen_ = 0;
}

void FakeSyncServer::forbid_entity(std::string entity_id, std::string reason) {
  std::lock_guard lock(mu_);
  forbidden_[std::move(entity_id)] = std::move(reason);
}

void FakeSyncServer::tamper_next(Tamper tamper, std::size_t count) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) tampers_.push_back(tamper);
}

void FakeSyncServer::hold_pushes(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::vector<Json> FakeSyncServer::log(std::string_view workspace_id) const {
  std::lock_guard lock(mu_);
  const auto it = logs_.find(workspace_id);
  return it == logs_.end() ? std::vector<Json>{} : it->second;
}

std::vector<FakeSyncServer::Push> FakeSyncServer::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

int FakeSyncServer::max_overlap() const {
  std::lock_guard lock(mu_);
  return max_overlap_;
}

FakeResponse FakeSyncServer::answer(const RecordedRequest& request) {
  if (request.header("Authorization") != "Bearer " + token_)
    return json_answer(401, Json{{"error", "unauthorized"}});
  if (request.method == "POST" && request.path == "/push") return answer_push(request);
  if (request.method == "GET" && request.path == "/pull") return answer_pull(request);
  return json_answer(404, Json{{"error", "not found"}});
}

FakeResponse FakeSyncServer::answer_push(const RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("workspace_id") || !body["workspace_id"].is_string() ||
      !body.contains("changes") || !body["changes"].is_array())
    return json_answer(400, Json{{"error", "bad push body"}});
  const std::string workspace = body["workspace_id"];
  Push push{workspace, {}, 200};
  for (const Json& change : body["changes"])
    push.entity_ids.push_back(change.value("entity_id", std::string()));

  std::chrono::milliseconds hold{0};
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    max_overlap_ = std::max(max_overlap_, ++in_flight_[workspace]);
    hold = hold_;
    hook = hook_;
  }
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  if (hook) hook();

  std::lock_guard lock(mu_);
  --in_flight_[workspace];
  const std::size_t number = pushes_seen_++;
  const auto refuse = [&](int status, std::vector<std::pair<std::string, std::string>> headers) {
    push.status = status;
    pushes_.push_back(push);
    FakeResponse r = json_answer(status, Json{{"error", "refused"}});
    r.headers = std::move(headers);
    return r;
  };
  if (const auto failure = failures_.find(number); failure != failures_.end()) {
    Failure scripted = std::move(failure->second);
    failures_.erase(failure);
    return refuse(scripted.status, std::move(scripted.headers));
  }
  for (const std::string& id : push.entity_ids)
    if (const auto it = forbidden_.find(id); it != forbidden_.end())
      return refuse(403, {{"x-zorv-forbidden-reason", it->second}});

  std::vector<Json>& log = logs_[workspace];
  std::int64_t& seq = sequences_[workspace];
  Json applied = Json::array();
  for (const Json& change : body["changes"]) {
    Json stored = change;
    stored["seq"] = ++seq;
    log.push_back(stored);
    applied.push_back(std::move(stored));
  }
  pushes_.push_back(push);
  Json reply = {{"applied", applied}, {"cursor", seq}};

  if (tampers_.empty()) return json_answer(200, reply);
  const Tamper tamper = tampers_.front();
  tampers_.erase(tampers_.begin());
  Json& list = reply["applied"];
  switch (tamper) {
    case Tamper::OneShort:
      if (!list.empty()) list.erase(list.size() - 1);
      break;
    case Tamper::Reordered:
      if (list.size() > 1) std::swap(list[0], list[1]);
      break;
    case Tamper::RepeatedSeq:
      if (list.size() > 1) list[1]["seq"] = list[0]["seq"];
      break;
    case Tamper::SeqAboveCursor:
      reply["cursor"] = seq - 1;
      break;
    case Tamper::OtherWorkspace:
      if (!list.empty()) list[0]["workspace_id"] = "someone-else";
      break;
    case Tamper::NotJson:
      return FakeResponse::text(200, "<html>gateway</html>");
    case Tamper::OverCap: {
      reply["padding"] = std::string((std::size_t{16} << 20) + 1, 'x');
      break;
    }
  }
  return json_answer(200, reply);
}

FakeResponse FakeSyncServer::answer_pull(const RecordedRequest& request) {
  const std::string workspace = query_value(request.target, "workspace_id");
  const std::string since_text = query_value(request.target, "since");
  const std::int64_t since = since_text.empty() ? 0 : std::stoll(since_text);
  std::lock_guard lock(mu_);
  Json changes = Json::array();
  if (const auto it = logs_.find(workspace); it != logs_.end())
    for (const Json& change : it->second)
      if (change["seq"].get<std::int64_t>() > since) changes.push_back(change);
  const auto seq = sequences_.find(workspace);
  return json_answer(200, Json{{"changes", changes},
                               {"cursor", seq == sequences_.end() ? 0 : seq->second}});
}

}  // namespace zorv::test
