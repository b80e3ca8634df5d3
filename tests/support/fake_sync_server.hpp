#pragma once
// A stateful stand-in for the sync server on FakeHttpServer's fallback (127.0.0.1): a sequence
// and a change log per workspace. POST /push stores the pushed changes and acknowledges them in
// order with the new cursor; GET /pull?workspace_id=&since= answers the logged changes after
// `since`. Scripts bend the next answers: a status with headers for the next N pushes, a 403
// with a forbidden reason for every batch that holds an entity id, and tamperers that spoil the
// next acknowledgements (the changes are stored all the same: the server kept them).
// A request without the expected bearer token is answered 401. Thread-safe.

#include <atomic>
#include <chrono>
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

  explicit FakeSyncServer(std::string token = "sync-test-token");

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
  // Forgets the logs, sequences, scripts and recorded pushes.
  void reset();

  // The stored changes of a workspace, in seq order (each a RemoteChange object).
  std::vector<nlohmann::json> log(std::string_view workspace_id) const;
  std::vector<Push> pushes() const;
  // The most pushes of one workspace that were being answered at once.
  int max_overlap() const;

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
  std::map<std::string, std::string> forbidden_;
  std::vector<Tamper> tampers_;
  std::chrono::milliseconds hold_{0};
  std::vector<Push> pushes_;
  std::map<std::string, int, std::less<>> in_flight_;
  int max_overlap_ = 0;
  // Declared last: its threads run answer() until it stops, before the state above goes.
  FakeHttpServer http_;
};

}  // namespace zorv::test
