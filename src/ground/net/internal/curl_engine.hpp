#pragma once
// The transfer thread behind http::Client: one curl multi handle driven by one thread, which
// owns every easy handle while it is in flight. Other threads talk to it through a command
// queue and see a transfer's progress only through Transfer's mutex-guarded fields.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace zorv::http::internal {

struct CurlState;

// Shared by the engine thread (writer) and the Response (reader).
struct Transfer {
  Transfer();
  ~Transfer();
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;  // status, headers and url below are final
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;     // received and not yet taken by the reader
  bool paused = false;  // the engine stopped reading until the reader drains `body`
  bool done = false;
  std::optional<HttpError> error;

  // Engine-thread state (the easy handle and what it points into). Set up by start() on the
  // caller's thread before the engine ever sees the transfer.
  std::unique_ptr<CurlState> curl;
};

// Bytes buffered per transfer before the engine pauses it until the reader catches up.
inline constexpr std::size_t kMaxBuffered = std::size_t{1} << 20;

class Engine {
 public:
  explicit Engine(ClientOptions options);
  ~Engine();  // aborts what is still in flight and joins the thread
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ClientOptions& options() const { return options_; }

  // Prepares `req` and hands it to the engine thread. Invalid requests come back as a
  // transfer that is already done with its error.
  std::shared_ptr<Transfer> start(const Request& req);
  // Ends the transfer now with `why` (unless it already ended) and lets the engine drop it.
  void abort(const std::shared_ptr<Transfer>& t, HttpError why);
  // The reader drained a paused transfer's buffer: let the engine read again.
  void resume(const std::shared_ptr<Transfer>& t);

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::http::internal
