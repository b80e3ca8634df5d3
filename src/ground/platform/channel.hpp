#pragma once
// The command channel: a Unix domain socket per data root between the running instance and its
// clients (the front-end stand-in, `zorv invoke`, a second start). One JSON message per line:
//   client -> server  {"id":N,"cmd":"name","args":{...},"dialog":ANSWER}   (args, dialog optional)
//                     {"forward":{"argv":[...],"cwd":"..."}}               (a second start)
//   server -> client  {"id":N,"ok":VALUE} | {"id":N,"err":REASON} | {"event":"name","payload":P}
// ANSWER is what the call's first dialog answers: a path, a list of paths, or null (cancelled).
// A malformed line is answered {"id":null,"err":"..."} (with the id when it could be read) and the
// connection goes on: it is read by the strict JSON reader (its nesting limit, no byte-order
// mark, nothing after the value, no key given twice at the top). An answer is sent from the one
// buffer it was written into, in as many writes as the client's pace needs; a client that takes
// nothing for ServerOptions::stall_timeout is dropped. Only peers of this process's user are
// served, and none that runs in a pid namespace of its own below ours (a local command's private
// view; see platform/peer_namespace): such a connection is closed unread. When the process has
// no descriptor left for a new connection, the waiting
// connection is closed at once (a spare descriptor is kept for that) and accepting pauses for a
// moment instead of spinning; idle connections are closed after a time-out.
//
// The socket lives in $XDG_RUNTIME_DIR/zorv/ or /tmp/zorv-<uid>/ (mode 0700), named by a hash of the
// canonical data root; the socket is 0600. A lock file next to it marks the live instance.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/call.hpp"

namespace zorv::runtime { class Executor; }

namespace zorv::channel {

struct Endpoint {
  std::filesystem::path dir;     // the private folder
  std::filesystem::path socket;  // <dir>/<hash>.sock
  std::filesystem::path lock;    // <dir>/<hash>.lock, held by the serving process
};

// Where the channel of `data_root` lives. Computes only; creates nothing.
Endpoint endpoint_for(const std::filesystem::path& data_root);

// Every folder where this user's instances keep their sockets and locks, whether it exists or
// not, preferred first. Computes only; creates nothing.
std::vector<std::filesystem::path> runtime_folders();

// What a second start hands over.
struct Forward {
  std::vector<std::string> argv;
  std::string cwd;
};

// How long a client may take no byte of the output waiting for it before the server drops it. A
// client that keeps reading gets every answer whole, however long that takes.
inline constexpr std::chrono::seconds kReaderStallLimit{30};

struct ServerOptions {
  std::size_t max_line_bytes = std::size_t{64} << 20;  // a longer request line is refused
  // An answer whose value is longer is not sent: the caller gets an "answer too large" error.
  std::size_t max_answer_bytes = std::size_t{1} << 30;
  // Unsent output that drops a client: one asking for answers far faster than it reads them.
  // Above max_answer_bytes, so that one answer never reaches it.
  std::size_t max_pending_bytes = std::size_t{3} << 30;
  // A client with output waiting that takes none of it for this long is dropped.
  std::chrono::milliseconds stall_timeout = kReaderStallLimit;
  // A connection with no call in flight, no output waiting and nothing received for this long
  // is closed. A client that only listens for events keeps its connection by sending a blank
  // line now and then.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // How long accepting pauses when the process has run out of descriptors.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(200);
};

class Server {
 public:
  struct Handlers {
    shell::CommandHandler on_call;              // every call, in arrival order
    std::function<void(Forward)> on_forward;    // every forward message
  };
  enum class StartResult { Started, AlreadyRunning };

  // Calls and forwards are posted to `deliver` (the event loop), which must outlive the server.
  Server(std::filesystem::path data_root, runtime::Executor& deliver, Handlers handlers,
         ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the data root's instance lock, removes a stale socket, listens and starts the I/O thread.
  // AlreadyRunning when another live process serves this data root. Throws AppError otherwise.
  StartResult start();
  // Closes every connection, removes the socket and joins the I/O thread. Idempotent.
  void stop();

  // Sends {"event":...,"payload":...} to every connected client. Any thread; the lines that one
  // thread sends keep their order, also relative to the answers it gives.
  void broadcast(std::string_view event, std::string_view payload_json);

  std::size_t client_count() const;
  const Endpoint& endpoint() const;

  // Waits up to `limit` until every call received has been answered and every answer sent (the
  // closing of the application lets the callers of stopped work read their answers). Answers
  // whether that happened. Any thread but the I/O thread.
  bool wait_for_answers(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A blocking client connection. Not thread-safe; one thread uses it.
class Client {
 public:
  // Connects to the instance serving `data_root`; nullopt when none runs (no socket, or a socket
  // that refuses while no process holds the instance lock: that stale socket file is removed).
  // Waits up to two seconds for an instance that holds the lock but is not listening yet.
  // Throws AppError on other failures.
  static std::optional<Client> connect(const std::filesystem::path& data_root);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Writes `line` and a line break. Throws AppError.
  void send_line(std::string_view line);
  // The next line without its line break; nullopt at the end of the stream. Throws AppError (kind
  // io, TimedOut) when `timeout` passes first, (UnexpectedEof) when the stream ends inside a line
  // (the server cut the line off: it dropped this client or stopped), and on read failures.
  std::optional<std::string> read_line(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Tells the server that nothing more comes (it closes once it has answered everything).
  void shutdown_write();

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buf_;
};

}  // namespace zorv::channel
