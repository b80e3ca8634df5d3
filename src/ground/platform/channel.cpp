#include "platform/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "json/member_text.hpp"
#include "platform/peer_namespace.hpp"
#include "platform/runtime.hpp"

namespace zorv::channel::channel_detail {

// One message line, read by the strict reader: its nesting limit, no byte-order mark, nothing but
// white space after the value, and a key given twice at the top is refused rather than letting
// the last one win. Deeper values keep the reader's rules (a repeated key keeps its last value).
struct Envelope {
  nlohmann::json value;
};

}  // namespace zorv::channel::channel_detail

template <> struct zorv::json::Describe<zorv::channel::channel_detail::Envelope> {
  static void read_json(Reader& r, zorv::channel::channel_detail::Envelope& out) {
    if (r.peek() != Reader::Kind::Object) {
      r.read_any(out.value);  // answered as "not a JSON object"
      return;
    }
    out.value = nlohmann::json::object();
    r.read_map("a message object", [&](Map& m) {
      std::string_view k;
      while (m.next_key(k)) {
        std::string key(k);
        if (out.value.contains(key)) fail(msg::duplicate_field(key));
        m.value().read_any(out.value[key]);
      }
    });
  }
};

namespace zorv::channel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// What one read of a client asks for: at least kMinRead, and as much as it holds already up to
// kMaxRead, so that a long line takes few reads.
constexpr std::size_t kMinRead = std::size_t{64} << 10;
constexpr std::size_t kMaxRead = std::size_t{4} << 20;
// The send buffer asked for on every client's socket.
constexpr int kSendBufferBytes = 4 << 20;
// Buffers handed to one write.
constexpr std::size_t kMaxWriteParts = 16;

constexpr std::size_t kSunPathMax = sizeof(sockaddr_un{}.sun_path) - 1;

std::shared_ptr<spdlog::logger> lg() { return log::logger("channel"); }

AppError os_error(const std::string& what, int err) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, what + ": " + os_error_text(err)});
}

using zorv::Fd;

std::string hash_hex16(const std::string& text) {
  const hash::Digest256 md = hash::sha256(text);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

fs::path canonical_root(const fs::path& data_root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(data_root, ec), ec);
  if (ec) p = fs::absolute(data_root).lexically_normal();
  return p;
}

Endpoint make_endpoint(const fs::path& dir, const std::string& key) {
  return Endpoint{dir, dir / (key + ".sock"), dir / (key + ".lock")};
}

fs::path tmp_dir() { return fs::path("/tmp") / ("zorv-" + std::to_string(::geteuid())); }

std::optional<fs::path> xdg_dir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (!x || x[0] != '/') return std::nullopt;
  struct stat st {};
  if (::stat(x, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return fs::path(x) / "zorv";
}

// The places a socket may be, preferred first. A client searches all of them so that a shell without
// XDG_RUNTIME_DIR still finds an instance started with it.
std::vector<Endpoint> candidates(const fs::path& data_root) {
  std::string key = hash_hex16(canonical_root(data_root).string());
  std::vector<Endpoint> out;
  if (auto x = xdg_dir()) {
    Endpoint e = make_endpoint(*x, key);
    if (e.socket.string().size() <= kSunPathMax) out.push_back(std::move(e));
  }
  out.push_back(make_endpoint(tmp_dir(), key));
  return out;
}

// True when `dir` is a real folder of this user that nobody else can write.
bool is_private_dir(const fs::path& dir, bool fix_mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0) {
    if (!fix_mode || ::chmod(dir.c_str(), 0700) != 0) return false;
  }
  return true;
}

void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw os_error("cannot create the channel folder " + dir.string(), errno);
  if (!is_private_dir(dir, true))
    throw AppError::io(IoKind::PermissionDenied,
                       "the channel folder " + dir.string() +
                           " is not a private folder of this user");
}

sockaddr_un unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() > kSunPathMax)
    throw AppError::io(IoKind::InvalidInput, "socket path too long: " + s);
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// The instance lock is an open-file-description write lock over the whole file: a client can ask
// whether it is held without taking it (F_OFD_GETLK), so looking never makes a starting instance
// find the lock taken. It is released when the descriptor closes, also when the process dies.
struct flock whole_file_lock(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Takes the instance lock on `fd` without waiting; false with errno EAGAIN when it is held.
bool try_take_instance_lock(int fd) {
  struct flock fl = whole_file_lock(F_WRLCK);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EACCES) errno = EAGAIN;  // some file systems answer a held lock so
    return false;
  }
}

enum class LockProbe { Free, Held, Missing };

// Whether a process holds the instance lock. Only asks: the lock is never taken here.
LockProbe probe_lock(const fs::path& lock) {
  Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT ? LockProbe::Missing : LockProbe::Held;
  struct flock fl = whole_file_lock(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return LockProbe::Held;
  return fl.l_type == F_UNLCK ? LockProbe::Free : LockProbe::Held;
}

enum class ConnectOutcome { Connected, Refused, Missing };

ConnectOutcome try_connect(const fs::path& socket, Fd& out) {
  sockaddr_un addr = unix_address(socket);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw os_error("cannot create a socket", errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    out = std::move(fd);
    return ConnectOutcome::Connected;
  }
  if (errno == ECONNREFUSED) return ConnectOutcome::Refused;
  if (errno == ENOENT) return ConnectOutcome::Missing;
  throw os_error("cannot connect to " + socket.string(), errno);
}

std::string error_line(const Json& id, const std::string& text) {
  Json j = Json::object();
  j["id"] = id;
  j["err"] = text;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Endpoint endpoint_for(const fs::path& data_root) { return candidates(data_root).front(); }

std::vector<fs::path> runtime_folders() {
  std::vector<fs::path> out;
  if (auto x = xdg_dir()) out.push_back(std::move(*x));
  out.push_back(tmp_dir());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace channel_detail {

struct Session {
  explicit Session(int f, std::uint64_t n) : fd(f), number(n) {}
  // Guarded by mu: the socket (closed only under mu, so no writer uses a reused number) and the
  // unsent output.
  std::mutex mu;
  int fd;
  bool closed = false;
  bool broken = false;  // a write failed or the output grew too large: the I/O thread closes it
  // The unsent output: whole buffers in sending order, the front one sent up to out_off. An
  // answer's value waits in the buffer it was written into; nothing copies it.
  std::deque<std::string> out;
  std::size_t out_off = 0;
  std::size_t out_bytes = 0;  // unsent bytes in `out`
  // When the client last took a byte of its output, or when output began to wait for it.
  std::chrono::steady_clock::time_point last_taken;
  // I/O thread only.
  std::string in;
  bool discarding = false;  // skipping the rest of an over-long line
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  // Any thread.
  std::atomic<bool> read_eof{false};
  std::atomic<int> inflight{0};
  const std::uint64_t number;

  std::size_t pending_locked() const { return out_bytes; }

  // Forgets the first `n` unsent bytes, which the socket took.
  void taken_locked(std::size_t n) {
    out_bytes -= n;
    while (n > 0) {
      const std::size_t left = out.front().size() - out_off;
      if (n < left) {
        out_off += n;
        return;
      }
      n -= left;
      out.pop_front();  // frees the buffer, an answer's included, as soon as it is sent
      out_off = 0;
    }
  }
};

// A piece of one run of output. An owned piece the socket does not take at once moves into the
// send queue; a borrowed one is copied there.
struct Piece {
  std::string_view text;
  std::string* owned = nullptr;  // when set, `text` is all of *owned
};

}  // namespace channel_detail

using channel_detail::Piece;
using channel_detail::Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(fs::path root, runtime::Executor& d, Handlers h, ServerOptions o)
      : data_root(std::move(root)),
        ep(endpoint_for(data_root)),
        deliver(d),
        handlers(std::make_shared<Handlers>(std::move(h))),
        opt(o) {}

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  fs::path data_root;
  Endpoint ep;
  runtime::Executor& deliver;
  std::shared_ptr<Handlers> handlers;
  ServerOptions opt;

  Fd listen_fd;
  Fd lock_fd;
  // Kept open so that, out of descriptors, a waiting connection can still be taken and closed
  // rather than left to wake the poll again and again.
  Fd spare_fd;
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until;
  int wake_fd = -1;  // lives as long as Impl: responders on other threads may still poke it
  std::thread io;
  std::atomic<bool> stopping{false};
  bool started = false;

  mutable std::mutex sessions_mu;
  std::vector<std::shared_ptr<Session>> sessions;
  std::uint64_t next_session = 0;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Sends from any thread: straight to the socket when nothing waits before it, the rest through
  // the I/O thread.
  bool send(Session& s, std::string_view line) {
    Piece p{line};
    return send_pieces(s, {&p, 1});
  }
  bool send(Session& s, std::string&& line) {
    Piece p{line, &line};
    return send_pieces(s, {&p, 1});
  }

  // Sends `pieces` as one run: no other output comes between them.
  bool send_pieces(Session& s, std::span<Piece> pieces) {
    bool poke = false;
    {
      std::lock_guard lk(s.mu);
      if (s.closed || s.broken) return false;
      std::size_t total = 0;
      for (const Piece& p : pieces) total += p.text.size();
      std::size_t done = 0;
      if (s.out_bytes == 0) {
        iovec iov[kMaxWriteParts];
        std::size_t n = 0;
        for (const Piece& p : pieces)
          if (!p.text.empty() && n < kMaxWriteParts)
            iov[n++] = {const_cast<char*>(p.text.data()), p.text.size()};
        const ssize_t w = write_some(s.fd, iov, n);
        if (w < 0) {
          s.broken = true;
          poke = true;
        } else {
          done = static_cast<std::size_t>(w);
        }
      }
      if (!s.broken && done < total) {
        if (s.out_bytes == 0) s.last_taken = std::chrono::steady_clock::now();
        for (Piece& p : pieces) {
          if (done >= p.text.size()) {
            done -= p.text.size();
            continue;
          }
          // Only a run written straight to the socket is part-sent, and then the queue was empty.
          if (p.owned) {
            s.out.push_back(std::move(*p.owned));
            if (done > 0) s.out_off = done;
          } else {
            s.out.emplace_back(p.text.substr(done));
          }
          s.out_bytes += p.text.size() - done;
          done = 0;
        }
        if (s.out_bytes > opt.max_pending_bytes) {
          lg()->warn("client {} asks for output far faster than it reads; dropping it", s.number);
          s.broken = true;
        }
        poke = true;
      }
    }
    if (poke) wake();
    return true;
  }

  // One non-blocking write of the buffers in order: the bytes the socket took (0 when full), or
  // -1 when the connection failed.
  static ssize_t write_some(int fd, iovec* iov, std::size_t n) {
    if (n == 0) return 0;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    for (;;) {
      const ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) return w;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  void broadcast(std::string_view line) {
    std::vector<std::shared_ptr<Session>> snapshot;
    {
      std::lock_guard lk(sessions_mu);
      snapshot = sessions;
    }
    for (auto& s : snapshot) send(*s, line);
  }

  void answer_error(Session& s, const Json& id, const std::string& text) {
    send(s, error_line(id, "invalid message: " + text));
  }

  shell::Responder make_responder(const std::shared_ptr<Session>& s, std::string id_text,
                                  std::string command) {
    s->inflight.fetch_add(1);
    std::weak_ptr<Impl> wimpl = weak_from_this();
    std::weak_ptr<Session> wsess = s;
    // The refusal's own copy of the name, made before the responder takes `command`: the order
    // in which a call's arguments are evaluated is unspecified.
    std::string refused = command;
    return shell::Responder(
        [wimpl, wsess, id_text = std::move(id_text), command = std::move(refused)](bool ok, std::string body) {
          auto impl = wimpl.lock();
          auto sess = wsess.lock();
          if (!impl || !sess) return;
          if (body.size() > impl->opt.max_answer_bytes) {
            lg()->warn("the answer of {} to client {} is {} bytes; refusing it", command,
                       sess->number, body.size());
            body = AppError::io(IoKind::InvalidData,
                                "answer too large: the answer of " + command + " is " +
                                    std::to_string(body.size()) + " bytes, over the limit of " +
                                    std::to_string(impl->opt.max_answer_bytes) +
                                    " bytes that the command channel carries")
                       .to_json()
                       .dump(-1, ' ', false, Json::error_handler_t::replace);
            ok = false;
          }
          // The answer's value goes out of the buffer it was written into (a vault's answer runs
          // to hundreds of megabytes), between a head and a tail of its own.
          std::string head = "{\"id\":";
          head += id_text;
          head += ok ? ",\"ok\":" : ",\"err\":";
          Piece pieces[] = {{head, &head}, {body, &body}, {"}\n"}};
          if (!impl->send_pieces(*sess, pieces))
            lg()->debug("client {} left before its answer", sess->number);
          if (sess->inflight.fetch_sub(1) == 1 && sess->read_eof.load()) impl->wake();
        },
        std::move(command));
  }

  void handle_forward(Session& s, const Json& f) {
    Forward fw;
    bool ok = f.is_object() && f.contains("argv") && f["argv"].is_array() && f.contains("cwd") &&
              f["cwd"].is_string();
    if (ok) {
      for (const auto& a : f["argv"]) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        fw.argv.push_back(a.get<std::string>());
      }
    }
    if (!ok) {
      answer_error(s, nullptr,
                   "\"forward\" needs \"argv\" (a list of strings) and \"cwd\" (a string)");
      return;
    }
    fw.cwd = f["cwd"].get<std::string>();
    deliver.post([h = handlers, fw = std::move(fw)]() mutable {
      if (h->on_forward) h->on_forward(std::move(fw));
    });
  }

  static std::optional<std::shared_ptr<shell::DialogScript>> read_dialog(const Json& msg) {
    auto it = msg.find("dialog");
    if (it == msg.end()) return std::shared_ptr<shell::DialogScript>();
    const Json& d = *it;
    shell::DialogAnswer answer;
    if (d.is_string()) {
      answer = std::vector<std::string>{d.get<std::string>()};
    } else if (d.is_array()) {
      std::vector<std::string> paths;
      for (const auto& p : d) {
        if (!p.is_string()) return std::nullopt;
        paths.push_back(p.get<std::string>());
      }
      answer = std::move(paths);
    } else if (!d.is_null()) {
      return std::nullopt;
    }
    return std::make_shared<shell::DialogScript>(std::vector<shell::DialogAnswer>{std::move(answer)});
  }

  void handle_line(const std::shared_ptr<Session>& sp, std::string_view line) {
    Session& s = *sp;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // The message's members as text, checked as a whole: the arguments are read into values
    // only as the command asks for them, so that one that is a whole board can be read straight
    // into its record. A line that is no object, or fails, is read again the old way for the
    // answer, which then says what it always said.
    auto members = zorv::json::member_texts(line, zorv::json::Repeated::Refused);
    if (!members) {
      auto read = zorv::json::from_text<channel_detail::Envelope>(line);
      if (!read) {
        answer_error(s, nullptr, "not JSON: " + read.error().message());
      } else {
        answer_error(s, nullptr, "not a JSON object");
      }
      return;
    }
    Json msg = Json::object();
    std::optional<std::string_view> args_text;
    for (const zorv::json::MemberText& m : *members) {
      if (m.key == "args") {
        args_text = m.text;
        continue;
      }
      msg[m.key] = zorv::json::parse_value(m.text).value_or(Json());
    }
    if (auto f = msg.find("forward"); f != msg.end()) {
      handle_forward(s, *f);
      return;
    }
    auto id = msg.find("id");
    if (id == msg.end()) {
      answer_error(s, nullptr, "\"id\" is missing");
      return;
    }
    if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
      answer_error(s, nullptr, "\"id\" must be a non-negative integer");
      return;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
      answer_error(s, *id, "\"cmd\" must be a non-empty string");
      return;
    }
    std::vector<shell::ArgText> args;
    if (args_text && *args_text != "null") {
      auto split = shell::arg_texts_in(line, *args_text, /*checked=*/true);
      if (!split) {
        answer_error(s, *id, "\"args\" must be a JSON object");
        return;
      }
      args = std::move(*split);
    }
    auto dialogs = read_dialog(msg);
    if (!dialogs) {
      answer_error(s, *id, "\"dialog\" must be a path, a list of paths or null");
      return;
    }
    std::string name = cmd->get<std::string>();
    // The line goes with the call: the arguments are read from it, and a handler that stores an
    // argument as given reads the key order from it.
    shell::Call call(name, shell::SentText{std::string(line), shell::SentText::Form::Message},
                     std::move(args), make_responder(sp, id->dump(), name), std::move(*dialogs));
    // A refused post destroys the call, whose responder then answers for it.
    deliver.post([h = handlers, call = std::move(call)]() mutable {
      if (h->on_call) h->on_call(std::move(call));
    });
  }

  void too_long(Session& s) {
    answer_error(s, nullptr, "line longer than " + std::to_string(opt.max_line_bytes) + " bytes");
  }

  void on_data(const std::shared_ptr<Session>& sp, const char* data, std::size_t n) {
    Session& s = *sp;
    std::size_t pos = 0;
    while (pos < n) {
      const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', n - pos));
      if (!nl) {
        if (!s.discarding) {
          s.in.append(data + pos, n - pos);
          if (s.in.size() > opt.max_line_bytes) {
            too_long(s);
            s.in.clear();
            s.in.shrink_to_fit();
            s.discarding = true;
          }
        }
        return;
      }
      std::size_t len = static_cast<std::size_t>(nl - (data + pos));
      if (s.discarding) {
        s.discarding = false;
      } else if (s.in.empty()) {
        if (len > opt.max_line_bytes) too_long(s);
        else handle_line(sp, std::string_view(data + pos, len));
      } else {
        s.in.append(data + pos, len);
        if (s.in.size() > opt.max_line_bytes) too_long(s);
        else handle_line(sp, s.in);
        s.in.clear();
      }
      pos += len + 1;
    }
  }

  // I/O thread: writes what the socket takes.
  void flush(Session& s) {
    std::lock_guard lk(s.mu);
    while (!s.closed && !s.broken && s.out_bytes > 0) {
      iovec iov[kMaxWriteParts];
      std::size_t n = 0;
      std::size_t off = s.out_off;
      for (const std::string& b : s.out) {
        if (n == kMaxWriteParts) break;
        iov[n++] = {const_cast<char*>(b.data()) + off, b.size() - off};
        off = 0;
      }
      const ssize_t w = write_some(s.fd, iov, n);
      if (w < 0) s.broken = true;
      if (w <= 0) return;
      s.taken_locked(static_cast<std::size_t>(w));
      s.last_taken = std::chrono::steady_clock::now();
    }
  }

  void close_session(Session& s) {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    ::close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.out_off = 0;
    s.out_bytes = 0;
  }

  void open_spare() {
    if (spare_fd.get() < 0) spare_fd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  // Out of descriptors: the connections in the queue are taken with the spare descriptor and
  // closed (their clients see the end of the stream instead of waiting), and
  // accepting pauses, so the I/O thread neither spins nor stops serving its clients.
  void shed_connection(int err) {
    lg()->warn("cannot accept a client: {}; pausing for {} ms", os_error_text(err),
               opt.accept_pause.count());
    // Another thread may have taken the descriptor the spare gave up last time.
    open_spare();
    // Every connection waiting now goes, each through the spare descriptor.
    for (int shed = 0; shed < SOMAXCONN && spare_fd.get() >= 0; ++shed) {
      spare_fd.reset();
      int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      open_spare();
      if (fd < 0) break;
    }
    accept_paused_until = std::chrono::steady_clock::now() + opt.accept_pause;
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          shed_connection(errno);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          lg()->warn("accept failed: {}", os_error_text(errno));
        }
        return;
      }
      auto uid = peer_uid(fd);
      if (!uid || *uid != ::geteuid()) {
        lg()->warn("refused a channel peer of another user (uid {})", uid ? long(*uid) : -1L);
        ::close(fd);
        continue;
      }
      if (peer_namespace::peer_in_nested_pid_namespace(fd)) {
        lg()->warn("refused a channel peer that runs in a private view of its own");
        ::close(fd);
        continue;
      }
      // A large answer (a whole board) then leaves in a few writes rather than one per default
      // socket buffer; the system caps the size at net.core.wmem_max, and a refusal only keeps
      // the default.
      const int sndbuf = kSendBufferBytes;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      std::lock_guard lk(sessions_mu);
      sessions.push_back(std::make_shared<Session>(fd, ++next_session));
    }
  }

  void main() {
    ::pthread_setname_np(::pthread_self(), "zorv-channel");
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<Session>> polled;
    std::vector<char> buf(64 * 1024);
    while (!stopping.load()) {
      pfds.clear();
      polled.clear();
      const auto now = std::chrono::steady_clock::now();
      if (accept_paused_until && now >= *accept_paused_until) accept_paused_until.reset();
      // A spare lost to another thread (it opened a file in the moment the spare was given up)
      // is taken back as soon as a descriptor is free again.
      if (spare_fd.get() < 0) open_spare();
      pfds.push_back({wake_fd, POLLIN, 0});
      // A negative descriptor is skipped by poll: accepting waits out its pause.
      pfds.push_back({accept_paused_until ? -1 : listen_fd.get(), POLLIN, 0});
      close_idle(now);
      std::optional<std::chrono::steady_clock::time_point> wake_at = accept_paused_until;
      {
        std::lock_guard lk(sessions_mu);
        for (auto& s : sessions) {
          short ev = 0;
          int fd;
          {
            std::lock_guard sl(s->mu);
            fd = s->fd;
            if (s->pending_locked() > 0) {
              ev |= POLLOUT;
              const auto stall_at = s->last_taken + opt.stall_timeout;
              if (!wake_at || stall_at < *wake_at) wake_at = stall_at;
            }
          }
          if (!s->read_eof.load()) ev |= POLLIN;
          pfds.push_back({fd, ev, 0});
          polled.push_back(s);
          const auto idle_at = s->last_active + opt.idle_timeout;
          if (!wake_at || idle_at < *wake_at) wake_at = idle_at;
        }
      }
      int timeout_ms = -1;
      if (wake_at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      int rc = ::poll(pfds.data(), pfds.size(), timeout_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        lg()->error("poll failed: {}", os_error_text(errno));
        break;
      }
      if (pfds[0].revents & POLLIN) {
        std::uint64_t v;
        while (::read(wake_fd, &v, sizeof v) > 0) {
        }
      }
      if (pfds[1].fd >= 0 && (pfds[1].revents & POLLIN)) {
        try {
          accept_all();
        } catch (const std::exception& e) {
          lg()->error("accepting a client failed: {}", e.what());
        }
      }
      const auto polled_at = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        auto& s = polled[i];
        short re = pfds[i + 2].revents;
        bool gone = false;
        try {
          if (re & (POLLIN | POLLHUP | POLLERR)) gone = !read_from(s, buf);
          if (!gone && (re & POLLOUT)) flush(*s);
        } catch (const std::exception& e) {
          // Whatever went wrong with this client (memory for a huge line, say) ends only it.
          lg()->error("client {}: {}", s->number, e.what());
          gone = true;
        }
        bool drop;
        {
          std::lock_guard sl(s->mu);
          drop = gone || s->broken || (s->read_eof.load() && s->inflight.load() == 0 &&
                                       s->pending_locked() == 0);
          if (!drop && s->pending_locked() > 0 &&
              polled_at - s->last_taken >= opt.stall_timeout) {
            lg()->warn("client {} took none of its {} bytes of output for {} ms; dropping it",
                       s->number, s->pending_locked(), opt.stall_timeout.count());
            drop = true;
          }
          // A peer that hung up completely cannot take what is left.
          if ((re & (POLLHUP | POLLERR)) && s->read_eof.load()) drop = true;
        }
        if (drop) {
          close_session(*s);
          std::lock_guard lk(sessions_mu);
          std::erase(sessions, s);
        }
      }
    }
  }

  // Closes the connections that have been idle past the time-out: nothing in flight, nothing to
  // send, nothing received.
  void close_idle(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Session>> idle;
    {
      std::lock_guard lk(sessions_mu);
      for (auto& s : sessions) {
        if (s->inflight.load() > 0) {
          s->last_active = now;
          continue;
        }
        std::lock_guard sl(s->mu);
        if (s->pending_locked() > 0) {
          s->last_active = now;
          continue;
        }
        if (now - s->last_active >= opt.idle_timeout) idle.push_back(s);
      }
    }
    for (auto& s : idle) {
      lg()->info("closing client {}: idle for {} ms", s->number, opt.idle_timeout.count());
      close_session(*s);
      std::lock_guard lk(sessions_mu);
      std::erase(sessions, s);
    }
  }

  // Reads what is there. False when the connection failed.
  bool read_from(const std::shared_ptr<Session>& s, std::vector<char>& buf) {
    if (s->read_eof.load()) return true;
    for (;;) {
      int fd;
      {
        std::lock_guard lk(s->mu);
        fd = s->fd;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        s->last_active = std::chrono::steady_clock::now();
        on_data(s, buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // A last request without its line break still counts.
        if (!s->in.empty() && !s->discarding) {
          std::string last = std::move(s->in);
          s->in.clear();
          handle_line(s, last);
        }
        s->read_eof.store(true);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
  }

  StartResult start() {
    if (started) return StartResult::Started;
    ensure_private_dir(ep.dir);
    // Another start may be binding at this instant: give the lock a moment unless a live
    // instance answers on the socket.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      Fd fd(::open(ep.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.get() < 0) throw os_error("cannot open the instance lock " + ep.lock.string(), errno);
      if (try_take_instance_lock(fd.get())) {
        lock_fd = std::move(fd);
        break;
      }
      if (errno != EAGAIN) throw os_error("cannot lock " + ep.lock.string(), errno);
      Fd probe;
      if (try_connect(ep.socket, probe) == ConnectOutcome::Connected) return StartResult::AlreadyRunning;
      if (std::chrono::steady_clock::now() >= give_up) return StartResult::AlreadyRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    if (::unlink(ep.socket.c_str()) != 0 && errno != ENOENT)
      throw os_error("cannot remove the stale socket " + ep.socket.string(), errno);
    sockaddr_un addr = unix_address(ep.socket);
    listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listen_fd.get() < 0) throw os_error("cannot create a socket", errno);
    if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw os_error("cannot bind " + ep.socket.string(), errno);
    if (::chmod(ep.socket.c_str(), 0600) != 0)
      throw os_error("cannot restrict " + ep.socket.string(), errno);
    if (::listen(listen_fd.get(), SOMAXCONN) != 0)
      throw os_error("cannot listen on " + ep.socket.string(), errno);
    open_spare();
    if (wake_fd < 0) wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw os_error("cannot create an eventfd", errno);
    io = std::thread([this] { main(); });
    started = true;
    return StartResult::Started;
  }

  void stop() {
    if (io.joinable()) {
      stopping.store(true);
      wake();
      io.join();
    }
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(sessions_mu);
      all.swap(sessions);
    }
    for (auto& s : all) close_session(*s);
    if (listen_fd.get() >= 0) {
      listen_fd.reset();
      ::unlink(ep.socket.c_str());
    }
    spare_fd.reset();
    accept_paused_until.reset();
    lock_fd.reset();  // releasing the lock last: a new instance then finds no socket of ours
    started = false;
  }
};

Server::Server(fs::path data_root, runtime::Executor& deliver, Handlers handlers,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(data_root), deliver, std::move(handlers), options)) {}

Server::~Server() { stop(); }

Server::StartResult Server::start() {
  try {
    return impl_->start();
  } catch (...) {
    impl_->stop();
    throw;
  }
}

void Server::stop() { impl_->stop(); }

bool Server::wait_for_answers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool settled = true;
    {
      std::lock_guard lk(impl_->sessions_mu);
      for (const auto& s : impl_->sessions) {
        if (s->inflight.load() > 0) settled = false;
        std::lock_guard sl(s->mu);
        if (!s->closed && !s->broken && s->pending_locked() > 0) settled = false;
      }
    }
    if (settled) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::broadcast(std::string_view event, std::string_view payload_json) {
  std::string line;
  line.reserve(event.size() + payload_json.size() + 32);
  line += "{\"event\":";
  line += Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  line += ",\"payload\":";
  line += payload_json;
  line += "}\n";
  impl_->broadcast(line);
}

std::size_t Server::client_count() const {
  std::lock_guard lk(impl_->sessions_mu);
  return impl_->sessions.size();
}

const Endpoint& Server::endpoint() const { return impl_->ep; }

// ---------------------------------------------------------------------------------------------
// Client

std::optional<Client> Client::connect(const fs::path& data_root) {
  auto eps = candidates(data_root);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool starting = false;
    for (const auto& ep : eps) {
      if (!is_private_dir(ep.dir, false)) continue;
      Fd fd;
      auto outcome = try_connect(ep.socket, fd);
      if (outcome == ConnectOutcome::Connected) {
        auto uid = peer_uid(fd.get());
        if (!uid || *uid != ::geteuid())
          throw AppError::io(IoKind::PermissionDenied,
                             "the channel at " + ep.socket.string() + " belongs to another user");
        return Client(fd.release());
      }
      LockProbe lock = probe_lock(ep.lock);
      if (lock == LockProbe::Held) {
        starting = true;  // an instance holds the data root but does not listen yet
      } else if (outcome == ConnectOutcome::Refused) {
        // Nobody holds the lock: the socket is what a crashed instance left behind.
        if (::unlink(ep.socket.c_str()) == 0) lg()->info("removed stale socket {}", ep.socket.string());
      }
    }
    if (!starting || std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    // An instance takes the lock and listens in one step of its start: look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Client::Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("cannot write to the channel", errno);
    }
    off += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Client::read_line(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
      if (nl + 1 == buf_.size()) {
        // The line is all that was read: it leaves in the buffer it was read into.
        std::string line = std::move(buf_);
        buf_.clear();
        line.pop_back();
        return line;
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    scanned = buf_.size();
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw AppError::io(IoKind::TimedOut, "no answer from the channel in time");
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw os_error("cannot wait for the channel", errno);
    }
    if (rc == 0) continue;  // the deadline check above reports it
    // Read straight into the buffer's free room, which grows with the line, so that a long
    // answer is neither copied chunk by chunk nor read in small pieces.
    const std::size_t had = buf_.size();
    const std::size_t room = std::clamp(had, kMinRead, kMaxRead);
    ssize_t n = 0;
    int err = 0;
    buf_.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
      n = ::recv(fd_, p + had, room, 0);
      if (n < 0) err = errno;
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
    if (n < 0 && (err != ECONNRESET || buf_.empty()))
      throw os_error("cannot read from the channel", err);
    if (n <= 0) {
      if (buf_.empty()) return std::nullopt;
      // Every line the server sends ends in a line break: this one was cut off (a reset comes
      // instead of the end when the server left something of ours unread).
      const std::size_t got = buf_.size();
      buf_.clear();
      buf_.shrink_to_fit();
      throw AppError::io(
          IoKind::UnexpectedEof,
          "the running instance ended the connection in the middle of a message, after " +
              std::to_string(got) + " bytes of it: it drops a reader that takes nothing for " +
              std::to_string(kReaderStallLimit.count()) + " s, and a stopping instance ends " +
              "every connection");
    }
  }
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace zorv::channel
