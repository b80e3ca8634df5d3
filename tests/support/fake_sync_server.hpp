#pragma once
// A stateful stand-in for the sync server on FakeHttpServer's fallback (127.0.0.1): a sequence
// and a change log per workspace. POST /push stores the pushed changes and acknowledges them in
// order with the new cursor; GET /pull?workspace_id=&since=&snapshot_v1= answers the logged
// changes after `since` (query values percent-decoded; a missing or malformed one is a 400).
// Changes can also be logged directly, as another device's pushes would be.
// Scripts bend the answers: for pushes, a status with headers for the next N, a 403 with a
// forbidden reason for every batch that holds an entity id, and tamperers that spoil the next
// acknowledgements (the changes are stored all the same: the server kept them); for pulls, a
// page size, a replay snapshot per workspace, a status with headers or raw bytes for the next N,
// a stall that holds every pull until released, and a hook run before each answer. Stored media
// bodies are answered on GET /media/<id> (404 for another id), as the media service would.
// Every push and pull is recorded, with how many requests of its workspace were being answered
// when it arrived. A request without the expected bearer token is answered 401. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.hpp"

namespace zorv::test {

class FakeSyncServer {
 public:
  enum class Tamper : std::uint8_t {
    OneShort,        // the last entry left out
    Reordered,       // the first two entries swapped
    RepeatedSeq,     // the second entry carries the first one's seq
    SeqAboveCursor,  // the cursor one below the last seq
    OtherWorkspace,  // the first entry names another workspace
    NotJson,         // a body that is not JSON
    OverCap,         // a valid reply padded past 16 MiB
  };

  // One push as the server saw it.
  struct Push {
    std::string workspace_id;
    std::vector<std::string> entity_ids;
    int status = 200;
  };

  // One pull as the server saw it.
  struct Pull {
    std::string workspace_id;  // decoded
    std::int64_t since = 0;
    bool snapshot_v1 = false;  // false when the parameter is absent
    std::string target;        // path and query as sent
    int status = 200;
    bool snapshot = false;     // the answer carried a replay snapshot
    int overlapped = 0;        // other requests of the workspace in flight when it arrived
  };

  // When a scripted snapshot is answered.
  enum class Offer : std::uint8_t {
    WhenAsked,  // a pull from 0 with snapshot_v1=true
    Always,     // every pull, asked or not (a misbehaving server)
  };

  explicit FakeSyncServer(std::string token = "sync-test-token");
  ~FakeSyncServer();
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  FakeHttpServer& http() { return http_; }

  // The `count` pushes after the next `after` answer `status` with these headers (nothing is
  // stored).
  void fail_next(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::size_t count = 1, std::size_t after = 0);
  // Every push holding `entity_id` answers 403 with x-zorv-forbidden-reason `reason`.
  void forbid_entity(std::string entity_id, std::string reason);
  // The next `count` acknowledged pushes are spoiled so.
  void tamper_next(Tamper tamper, std::size_t count = 1);
  // Each push is held this long before it is answered (to make overlapping pushes visible).
  void hold_pushes(std::chrono::milliseconds hold);
  // Runs on the server's thread before each push is answered (no lock of the fake held).
  void on_push(std::function<void()> hook);
  // The same with the pushed body (workspace_id and changes as sent), run after `on_push`'s hook.
  void on_push_body(std::function<void(const nlohmann::json& body)> hook);
  // Logs `change` for the workspace with its next seq (any seq in `change` is replaced) and
  // answers that seq. Members it lacks are filled: workspace_id (the workspace), op "upsert",
  // actor_id "u-remote", actor_name "Remote". A workspace_id naming another workspace is kept: the
  // change is then a foreign one inside this workspace's pages.
  std::int64_t add_change(std::string_view workspace_id, nlohmann::json change);
  // Moves the workspace's sequence `count` past its last change without logging one, so that its
  // pulls answer a cursor above every seq.
  void skip_sequence(std::string_view workspace_id, std::int64_t count);
  // At most `size` changes per pull (0, the default: all); a cut page's cursor is its last seq.
  void set_page_size(std::size_t size);
  // The replay snapshot the workspace's pulls answer, as `offer` says, until cleared. The changes
  // are sent as given (seq included); the reply's own changes are then those logged above the
  // snapshot's cursor (and above `since`).
  void set_snapshot(std::string_view workspace_id, std::int64_t cursor,
                    std::vector<nlohmann::json> changes, Offer offer = Offer::WhenAsked);
  void clear_snapshot(std::string_view workspace_id);
  // The `count` pulls after the next `after` answer `status` with these headers and a small JSON
  // error body.
  void fail_next_pulls(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::size_t count = 1, std::size_t after = 0);
  // The next `count` pulls answer these bytes as application/json with `status`.
  void raw_next_pulls(std::string body, int status = 200, std::size_t count = 1);
  // From now on every pull waits, counted as in flight, until release_pulls() (or the fake's end).
  void stall_pulls();
  void release_pulls();
  // Waits until `n` pulls are held by the stall; false on time-out.
  bool wait_for_stalled_pulls(std::size_t n, std::chrono::milliseconds timeout) const;
  // Runs on the server's thread before each pull is answered, after the stall (no lock of the
  // fake held): the moment between a client's request and its reading of the reply.
  void on_pull(std::function<void()> hook);
  // GET /media/<media_id> answers these bytes from now on.
  void add_media(std::string media_id, std::string bytes);
  // Forgets the logs, sequences, media, scripts, recorded pushes and pulls and the overlap maxima (a
  // stall is released).
  void reset();

  // The stored changes of a workspace, in seq order (each a RemoteChange object).
  std::vector<nlohmann::json> log(std::string_view workspace_id) const;
  std::vector<Push> pushes() const;
  std::vector<Pull> pulls() const;
  // The most pushes of one workspace that were being answered at once.
  int max_overlap() const;
  // The most pulls of one workspace that were being answered at once.
  int max_pull_overlap() const;
  // The most requests (pushes and pulls together) of one workspace answered at once.
  int max_request_overlap() const;

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse answer_push(const RecordedRequest& request);
  FakeResponse answer_pull(const RecordedRequest& request);

  std::string token_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> logs_;
  std::map<std::string, std::int64_t, std::less<>> sequences_;
  struct Failure {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::size_t, Failure> failures_;  // by the number of the push they answer
  std::size_t pushes_seen_ = 0;
  std::function<void()> hook_;
  std::function<void(const nlohmann::json&)> body_hook_;
  std::map<std::string, std::string> forbidden_;
  std::map<std::string, std::string, std::less<>> media_;
  std::vector<Tamper> tampers_;
  std::chrono::milliseconds hold_{0};
  std::vector<Push> pushes_;
  std::map<std::string, int, std::less<>> in_flight_;
  int max_overlap_ = 0;
  // Requests of both kinds in flight per workspace, and pulls alone.
  std::map<std::string, int, std::less<>> requests_in_flight_;
  std::map<std::string, int, std::less<>> pulls_in_flight_;
  int max_pull_overlap_ = 0;
  int max_request_overlap_ = 0;
  struct Snapshot {
    std::int64_t cursor;
    std::vector<nlohmann::json> changes;
    Offer offer;
  };
  std::map<std::string, Snapshot, std::less<>> snapshots_;
  std::size_t page_size_ = 0;
  std::map<std::size_t, FakeResponse> pull_scripts_;  // by the number of the pull they answer
  std::size_t pulls_seen_ = 0;
  std::vector<Pull> pulls_;
  std::function<void()> pull_hook_;
  bool stalled_ = false;
  std::size_t held_ = 0;
  mutable std::condition_variable stall_cv_;
  // Declared last: its threads run answer() until it stops, before the state above goes.
  FakeHttpServer http_;
};

}  // namespace zorv::test
