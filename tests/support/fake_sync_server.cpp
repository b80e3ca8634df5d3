/*
 * Answers POST /push, GET /pull and GET /media/ from memory, behind a bearer token. Pushes and
 * add_change number changes per workspace and append them to the same log, which pulls read back
 * by cursor, in pages or after a snapshot. Tests script failures, raw bodies, tampered replies,
 * holds and stalls beforehand, then read the recorded pushes, pulls and overlap peaks. One mutex
 * guards this state. Both handlers release it while they hold or stall a request and run hooks, so
 * requests can truly overlap, then take it again to number the request and settle its answer.
 */
#include "support/fake_sync_server.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

namespace zorv::test {

using Json = nlohmann::json;

namespace {

FakeResponse json_answer(int status, const Json& body) {
  FakeResponse r = FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// %XX escapes decoded (no '+' for space: the client encodes a space as %20); none for a
// malformed escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + i + 1;
    const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops at the first non-hex character without an error, so "%4G" is caught only by
    // `end` falling short of two digits.
    if (ec != std::errc() || end != first + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own ++i passes the '%'.
    i += 2;
  }
  return out;
}

// A query parameter: absent, malformed (a bad escape) or its decoded value.
struct QueryValue {
  // True with an empty `value` means the key was there but its escape was malformed, which
  // answer_pull refuses even for an optional parameter.
  bool present = false;
  std::optional<std::string> value;
};

// The first pair whose key matches wins. Keys are compared undecoded, and a key without '=' counts
// as absent.
QueryValue query_value(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key)
      return {true, percent_decoded(pair.substr(eq + 1))};
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A change as the log keeps it: the given members, the missing ones filled.
Json filled_change(std::string_view workspace_id, Json change) {
  // Anything but an object becomes an empty one, since the members below are set by name.
  if (!change.is_object()) change = Json::object();
  if (!change.contains("workspace_id")) change["workspace_id"] = workspace_id;
  if (!change.contains("op")) change["op"] = "upsert";
  if (!change.contains("actor_id")) change["actor_id"] = "u-remote";
  if (!change.contains("actor_name")) change["actor_name"] = "Remote";
  return change;
}

}  // namespace

FakeSyncServer::FakeSyncServer(std::string token) : token_(std::move(token)) {
  http_.set_fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeSyncServer::~FakeSyncServer() {
  // Stalled pulls must end before the server joins the threads that answer them.
  release_pulls();
  // Stopped here in the body, because the fallback handler captures `this` and uses the mutex,
  // maps and condition variable, which are destroyed only after it.
  http_.stop();
}

std::string FakeSyncServer::base_url() const {
  // Trailing slashes go, so that a path such as "/push" can be appended without doubling one.
  std::string url = http_.url("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Failures are keyed by absolute push number, counted from 0. With 3 pushes seen, after = 1 and
// count = 2 mark pushes 4 and 5, so push 3 still succeeds. A second call for the same number
// replaces the first.
void FakeSyncServer::fail_next(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::size_t count, std::size_t after) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i)
    failures_[pushes_seen_ + after + i] = Failure{status, headers};
}

// answer_push copies the hook under the lock and calls it after unlocking, so a hook may itself
// call methods that take `mu_`.
void FakeSyncServer::on_push(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeSyncServer::on_push_body(std::function<void(const nlohmann::json& body)> hook) {
  std::lock_guard lock(mu_);
  body_hook_ = std::move(hook);
}

// Scripts go together with the counters, because their keys are absolute request numbers. The
// in-flight counts and `held_` stay: requests in progress still lower them, and zeroing them here
// would drive them negative. The token, the hooks and the push hold also stay.
void FakeSyncServer::reset() {
  std::lock_guard lock(mu_);
  logs_.clear();
  sequences_.clear();
  failures_.clear();
  forbidden_.clear();
  media_.clear();
  tampers_.clear();
  pushes_.clear();
  pushes_seen_ = 0;
  snapshots_.clear();
  page_size_ = 0;
  pull_scripts_.clear();
  pulls_.clear();
  pulls_seen_ = 0;
  max_overlap_ = max_pull_overlap_ = max_request_overlap_ = 0;
  stalled_ = false;
  stall_cv_.notify_all();
}

void FakeSyncServer::add_media(std::string media_id, std::string bytes) {
  std::lock_guard lock(mu_);
  media_[std::move(media_id)] = std::move(bytes);
}

// Any "seq" in the given change is overwritten. A workspace's first change gets 1, as its counter
// starts at 0.
std::int64_t FakeSyncServer::add_change(std::string_view workspace_id, Json change) {
  std::lock_guard lock(mu_);
  Json stored = filled_change(workspace_id, std::move(change));
  const std::int64_t seq = ++sequences_[std::string(workspace_id)];
  stored["seq"] = seq;
  logs_[std::string(workspace_id)].push_back(std::move(stored));
  return seq;
}

// Leaves a gap: after seq 2, a skip of 3 makes the next change 6. Until then a full pull already
// answers cursor 5, with no change behind it.
void FakeSyncServer::skip_sequence(std::string_view workspace_id, std::int64_t count) {
  std::lock_guard lock(mu_);
  sequences_[std::string(workspace_id)] += count;
}

void FakeSyncServer::set_page_size(std::size_t size) {
  std::lock_guard lock(mu_);
  page_size_ = size;
}

// Neither the log nor the sequence moves, and the changes get no "seq" of their own; a new
// snapshot replaces the workspace's earlier one.
void FakeSyncServer::set_snapshot(std::string_view workspace_id, std::int64_t cursor,
                                  std::vector<Json> changes, Offer offer) {
  for (Json& change : changes) change = filled_change(workspace_id, std::move(change));
  std::lock_guard lock(mu_);
  snapshots_.insert_or_assign(std::string(workspace_id), Snapshot{cursor, std::move(changes), offer});
}

void FakeSyncServer::clear_snapshot(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  if (const auto it = snapshots_.find(workspace_id); it != snapshots_.end()) snapshots_.erase(it);
}

// Works like fail_next, but on the pull counter, which runs apart from the push counter.
void FakeSyncServer::fail_next_pulls(int status,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     std::size_t count, std::size_t after) {
  FakeResponse r = json_answer(status, Json{{"error", "refused"}});
  r.headers = std::move(headers);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) pull_scripts_.insert_or_assign(pulls_seen_ + after + i, r);
}

// The body is sent as given under a JSON content type, even when it does not parse. It shares the
// script table with fail_next_pulls, so the later call wins for a pull number.
void FakeSyncServer::raw_next_pulls(std::string body, int status, std::size_t count) {
  FakeResponse r = FakeResponse::text(status, std::move(body));
  r.content_type = "application/json";
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) pull_scripts_.insert_or_assign(pulls_seen_ + i, r);
}

void FakeSyncServer::stall_pulls() {
  std::lock_guard lock(mu_);
  stalled_ = true;
}

void FakeSyncServer::release_pulls() {
  std::lock_guard lock(mu_);
  stalled_ = false;
  stall_cv_.notify_all();
}

// Returns false on timeout. A pull that meets no stall raises and lowers `held_` without giving up
// the lock, so it is never counted here.
bool FakeSyncServer::wait_for_stalled_pulls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return stall_cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

void FakeSyncServer::on_pull(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  pull_hook_ = std::move(hook);
}

void FakeSyncServer::forbid_entity(std::string entity_id, std::string reason) {
  std::lock_guard lock(mu_);
  forbidden_[std::move(entity_id)] = std::move(reason);
}

// Tampers queue up, one for each accepted push; a refused push leaves the queue untouched.
void FakeSyncServer::tamper_next(Tamper tamper, std::size_t count) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < count; ++i) tampers_.push_back(tamper);
}

// Each push copies the hold as it arrives, so a change does not affect pushes already sleeping.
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

std::vector<FakeSyncServer::Pull> FakeSyncServer::pulls() const {
  std::lock_guard lock(mu_);
  return pulls_;
}

int FakeSyncServer::max_overlap() const {
  std::lock_guard lock(mu_);
  return max_overlap_;
}

int FakeSyncServer::max_pull_overlap() const {
  std::lock_guard lock(mu_);
  return max_pull_overlap_;
}

int FakeSyncServer::max_request_overlap() const {
  std::lock_guard lock(mu_);
  return max_request_overlap_;
}

FakeResponse FakeSyncServer::answer(const RecordedRequest& request) {
  // Checked before anything is counted, so an unauthorized request uses up no scripted failure and
  // does not appear in pushes() or pulls().
  if (request.header("Authorization") != "Bearer " + token_)
    return json_answer(401, Json{{"error", "unauthorized"}});
  if (request.method == "POST" && request.path == "/push") return answer_push(request);
  if (request.method == "GET" && request.path == "/pull") return answer_pull(request);
  if (request.method == "GET" && request.path.starts_with("/media/")) {
    const std::optional<std::string> id = percent_decoded(request.path.substr(7));
    std::lock_guard lock(mu_);
    // A malformed escape in the id takes the same way as an unknown id, to the 404 below.
    if (const auto it = id ? media_.find(*id) : media_.end(); it != media_.end()) {
      FakeResponse r = FakeResponse::text(200, it->second);
      r.content_type = "application/octet-stream";
      return r;
    }
  }
  return json_answer(404, Json{{"error", "not found"}});
}

FakeResponse FakeSyncServer::answer_push(const RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  // A malformed body is answered before the push is numbered or recorded, so it does not shift the
  // failures scripted by number.
  if (!body.is_object() || !body.contains("workspace_id") || !body["workspace_id"].is_string() ||
      !body.contains("changes") || !body["changes"].is_array())
    return json_answer(400, Json{{"error", "bad push body"}});
  const std::string workspace = body["workspace_id"];
  Push push{workspace, {}, 200};
  for (const Json& change : body["changes"])
    push.entity_ids.push_back(change.value("entity_id", std::string()));

  std::chrono::milliseconds hold{0};
  std::function<void()> hook;
  std::function<void(const Json&)> body_hook;
  {
    std::lock_guard lock(mu_);
    // Counted before the hold, so a lone push gives 1 and two pushes of one workspace held
    // together give 2. Workspaces are counted apart.
    max_overlap_ = std::max(max_overlap_, ++in_flight_[workspace]);
    max_request_overlap_ = std::max(max_request_overlap_, ++requests_in_flight_[workspace]);
    hold = hold_;
    hook = hook_;
    body_hook = body_hook_;
  }
  // The sleep and the hooks run unlocked; under the lock, a second request could not enter and no
  // overlap would ever be measured.
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  if (hook) hook();
  if (body_hook) body_hook(body);

  std::lock_guard lock(mu_);
  --in_flight_[workspace];
  --requests_in_flight_[workspace];
  // Numbers are given after the hold and hooks, so overlapping pushes are numbered in the order
  // they get here, not the order they arrived.
  const std::size_t number = pushes_seen_++;
  // Records the push with its refusal status; it runs before the log is touched, so a refused push
  // stores nothing.
  const auto refuse = [&](int status, std::vector<std::pair<std::string, std::string>> headers) {
    push.status = status;
    pushes_.push_back(push);
    FakeResponse r = json_answer(status, Json{{"error", "refused"}});
    r.headers = std::move(headers);
    return r;
  };
  // A scripted failure comes before the forbidden check and is used once.
  if (const auto failure = failures_.find(number); failure != failures_.end()) {
    Failure scripted = std::move(failure->second);
    failures_.erase(failure);
    return refuse(scripted.status, std::move(scripted.headers));
  }
  // One forbidden entity refuses the whole push, including its permitted changes.
  for (const std::string& id : push.entity_ids)
    if (const auto it = forbidden_.find(id); it != forbidden_.end())
      return refuse(403, {{"x-zorv-forbidden-reason", it->second}});

  std::vector<Json>& log = logs_[workspace];
  std::int64_t& seq = sequences_[workspace];
  Json applied = Json::array();
  for (const Json& change : body["changes"]) {
    Json stored = change;
    // The server's number replaces any the client sent. With the sequence at 4, two changes become
    // 5 and 6 and the reply's cursor is 6.
    stored["seq"] = ++seq;
    log.push_back(stored);
    applied.push_back(std::move(stored));
  }
  pushes_.push_back(push);
  Json reply = {{"applied", applied}, {"cursor", seq}};

  // From here only the reply is altered: the log keeps the changes as applied and the push stays
  // recorded as 200. A tamper is used up even when the list is too short for it to change
  // anything.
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
      // Puts the cursor one below the last applied change: seq 6 comes with cursor 5.
      reply["cursor"] = seq - 1;
      break;
    case Tamper::OtherWorkspace:
      if (!list.empty()) list[0]["workspace_id"] = "someone-else";
      break;
    case Tamper::NotJson:
      return FakeResponse::text(200, "<html>gateway</html>");
    case Tamper::OverCap: {
      // The padding alone is 16 * 1048576 + 1 = 16777217 bytes, one more than 16 MiB.
      reply["padding"] = std::string((std::size_t{16} << 20) + 1, 'x');
      break;
    }
  }
  return json_answer(200, reply);
}

FakeResponse FakeSyncServer::answer_pull(const RecordedRequest& request) {
  const QueryValue workspace_param = query_value(request.target, "workspace_id");
  const QueryValue since_param = query_value(request.target, "since");
  const QueryValue snapshot_param = query_value(request.target, "snapshot_v1");
  // -1 stands for every unusable value: absent, badly escaped, out of range or, like "12x",
  // followed by other text. A negative number sent by the client is refused by the same check.
  std::int64_t since = -1;
  if (since_param.value) {
    const std::string& text = *since_param.value;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
    if (ec != std::errc() || end != text.data() + text.size()) since = -1;
  }
  if (!workspace_param.value || workspace_param.value->empty() || since < 0 ||
      (snapshot_param.present && snapshot_param.value != "true" && snapshot_param.value != "false"))
    return json_answer(400, Json{{"error", "bad pull query"}});

  const std::string& workspace = *workspace_param.value;
  Pull pull{workspace, since, snapshot_param.value == "true", request.target, 200, false, 0};
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    // Takes the count before this pull is added, pushes included, so it is 0 when the pull starts
    // alone in its workspace.
    pull.overlapped = requests_in_flight_[workspace]++;
    max_request_overlap_ = std::max(max_request_overlap_, requests_in_flight_[workspace]);
    max_pull_overlap_ = std::max(max_pull_overlap_, ++pulls_in_flight_[workspace]);
    // Raised and announced before the wait, so wait_for_stalled_pulls wakes once this pull is
    // held. The wait gives up the lock, which lets other requests and release_pulls proceed.
    ++held_;
    stall_cv_.notify_all();
    stall_cv_.wait(lock, [&] { return !stalled_; });
    --held_;
    hook = pull_hook_;
  }
  if (hook) hook();

  std::lock_guard lock(mu_);
  --requests_in_flight_[workspace];
  --pulls_in_flight_[workspace];
  const std::size_t number = pulls_seen_++;
  // A scripted answer replaces the whole reply: log and snapshot are not consulted, and the script
  // is used once.
  if (auto script = pull_scripts_.find(number); script != pull_scripts_.end()) {
    FakeResponse scripted = std::move(script->second);
    pull_scripts_.erase(script);
    pull.status = scripted.status;
    pulls_.push_back(std::move(pull));
    return scripted;
  }

  Json reply = Json::object();
  // Only changes above `floor` are sent, so `since` itself is excluded.
  std::int64_t floor = since;
  if (const auto snap = snapshots_.find(workspace);
      snap != snapshots_.end() &&
      (snap->second.offer == Offer::Always || (since == 0 && pull.snapshot_v1))) {
    reply["snapshot"] = Json{{"cursor", snap->second.cursor}, {"changes", snap->second.changes}};
    // The snapshot covers changes up to its cursor, so the log resumes after it. With
    // Offer::Always a client may already be further: since 10 and snapshot cursor 7 keep the floor
    // at 10.
    floor = std::max(floor, snap->second.cursor);
    pull.snapshot = true;
  }
  Json changes = Json::array();
  const auto seq = sequences_.find(workspace);
  // Without a page cut the cursor is the workspace's latest number, skipped ones included.
  std::int64_t cursor = seq == sequences_.end() ? 0 : seq->second;
  if (const auto it = logs_.find(workspace); it != logs_.end()) {
    for (const Json& change : it->second) {
      if (change["seq"].get<std::int64_t>() <= floor) continue;
      // Tested only when a further change waits, so a page that exactly fits is not cut. With page
      // size 2 and changes 1, 2, 3, since 0 gives 1 and 2 with cursor 2; since 2 then gives 3 with
      // cursor 3. This relies on the log being in ascending seq order.
      if (page_size_ != 0 && changes.size() == page_size_) {
        cursor = changes.back()["seq"].get<std::int64_t>();
        break;
      }
      changes.push_back(change);
    }
  }
  reply["changes"] = std::move(changes);
  // A snapshot's reply never answers a cursor below the snapshot's own.
  reply["cursor"] = pull.snapshot ? std::max(cursor, floor) : cursor;
  pulls_.push_back(std::move(pull));
  return json_answer(200, reply);
}

}  // namespace zorv::test
