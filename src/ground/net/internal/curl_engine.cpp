#include "net/internal/curl_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "net/url.hpp"

namespace zorv::http::internal {

namespace {

std::once_flag g_curl_init;

void global_init() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Cancelled;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrorKind::Protocol;
    default: return HttpErrorKind::Other;
  }
}

// Whether the redirect from the request at `current` to `location` is followed. A location
// that does not parse is not: nothing tells where it would lead.
bool follows(const char* current, std::string_view location, RedirectScope scope) {
  auto from = url::parse(current ? current : "");
  if (!from) return false;
  auto to = url::parse(location, *from);
  return to && redirect_permitted(*from, *to, scope);
}

}  // namespace

struct CurlState {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;  // curl reads the request body from here (CURLOPT_POSTFIELDS)
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = false;
  RedirectScope scope = RedirectScope::AnyOrigin;  // where a followed redirect may lead
  bool cut_redirect = false;  // the 3xx answer was final: refuse the follow-up request
  Headers pending;        // headers of the response being received
  bool in_final = false;  // headers of the final response are complete; body bytes count
  bool in_multi = false;
  Transfer* owner = nullptr;

  ~CurlState() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
  }
};

Transfer::Transfer() = default;
Transfer::~Transfer() = default;

namespace {

size_t on_header_line(CurlState& cs, char* data, size_t size, size_t n);
size_t on_body_bytes(CurlState& cs, char* data, size_t size, size_t n);

// Curl calls these from C: an exception must not unwind through it. Answering with a byte
// count curl did not expect makes it fail the transfer with a write error instead.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  try {
    return on_header_line(*static_cast<CurlState*>(user), data, size, n);
  } catch (...) {
    return 0;
  }
}

// Runs before every request curl sends on a connection: the request that would follow a
// redirect this transfer answered as final is refused here, before any byte of it leaves.
int on_prereq(void* user, char*, char*, int, int) {
  return static_cast<CurlState*>(user)->cut_redirect ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  try {
    return on_body_bytes(*static_cast<CurlState*>(user), data, size, n);
  } catch (...) {
    return 0;
  }
}

// Header lines of every response (interim, redirect and final) pass through here.
size_t on_header_line(CurlState& cs, char* data, size_t size, size_t n) {
  const size_t len = size * n;
  if (cs.in_final) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    cs.pending.clear();
    return len;
  }
  if (!trim(line).empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      cs.pending.push_back(
          Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return len;
  }
  // End of one response's headers: decide whether it is the one the caller gets.
  long code = 0;
  curl_easy_getinfo(cs.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;
  if (cs.follow && code >= 300 && code < 400) {
    if (auto location = find_header(cs.pending, "location")) {
      char* current = nullptr;
      curl_easy_getinfo(cs.easy, CURLINFO_EFFECTIVE_URL, &current);
      if (follows(current, *location, cs.scope)) return len;
      cs.cut_redirect = true;
    }
  }
  cs.in_final = true;
  char* url = nullptr;
  curl_easy_getinfo(cs.easy, CURLINFO_EFFECTIVE_URL, &url);
  auto& t = *cs.owner;
  {
    std::lock_guard lk(t.mu);
    if (!t.done) {
      t.status = static_cast<int>(code);
      t.headers = std::move(cs.pending);
      t.url = url ? url : "";
      t.head_ready = true;
    }
  }
  t.cv.notify_all();
  cs.pending.clear();
  return len;
}

size_t on_body_bytes(CurlState& cs, char* data, size_t size, size_t n) {
  const size_t len = size * n;
  if (!cs.in_final) return len;  // body of an interim or followed redirect response
  auto& t = *cs.owner;
  {
    std::lock_guard lk(t.mu);
    if (t.done) return len;
    if (t.body.size() >= kMaxBuffered) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.body.append(data, len);
  }
  t.cv.notify_all();
  return len;
}

std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

HttpError describe(CurlState& cs, CURLcode code) {
  std::string text = cs.errbuf[0] ? std::string(cs.errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = lower_first(std::move(text));
  long os_errno = 0;
  curl_easy_getinfo(cs.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR ||
                        code == CURLE_SEND_ERROR)) {
    std::string os = lower_first(std::strerror(static_cast<int>(os_errno)));
    if (text.find(os) == std::string::npos) text += " (" + os + ")";
  }
  if (code == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string::npos) {
    // A connect time-out reads "Failed to connect to H port P after N ms: Timeout was reached".
    constexpr std::string_view tail = ": Timeout was reached";
    if (text.ends_with(tail)) text.resize(text.size() - tail.size());
    text = "connection timed out: " + text;
  }
  return HttpError{kind_of(code), std::move(text)};
}

}  // namespace

struct Engine::Impl {
  // The multi handle and the transfer thread come with the first command: most clients of a
  // process are made at start and many never send a request.
  std::once_flag start_once;
  std::atomic<bool> started{false};
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex cmd_mu;
  struct Command {
    enum class Kind { Add, Remove, Resume } kind;
    std::shared_ptr<Transfer> t;
  };
  std::vector<Command> commands;
  bool stopping = false;

  // Engine thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;

  void start() {
    std::call_once(start_once, [this] {
      multi = curl_multi_init();
      thread = std::thread([this] { loop(); });
      started.store(true, std::memory_order_release);
    });
  }

  void post(Command c) {
    start();
    {
      std::lock_guard lk(cmd_mu);
      commands.push_back(std::move(c));
    }
    curl_multi_wakeup(multi);
  }

  void drop(Transfer* t) {
    auto it = active.find(t);
    if (it == active.end()) return;
    auto keep = std::move(it->second);
    active.erase(it);
    if (keep->curl && keep->curl->in_multi) {
      curl_multi_remove_handle(multi, keep->curl->easy);
      keep->curl->in_multi = false;
    }
    // Release the easy handle now; its connection stays in the multi handle's pool.
    keep->curl.reset();
  }

  void finish(Transfer* t, CURLcode code) {
    auto it = active.find(t);
    if (it == active.end()) return;
    auto& cs = *t->curl;
    std::optional<HttpError> err;
    // A cut redirect ends with curl's abort of the follow-up request: the answer is complete.
    if (code != CURLE_OK && !(code == CURLE_ABORTED_BY_CALLBACK && cs.cut_redirect))
      err = describe(cs, code);
    long status = 0;
    curl_easy_getinfo(cs.easy, CURLINFO_RESPONSE_CODE, &status);
    char* url = nullptr;
    curl_easy_getinfo(cs.easy, CURLINFO_EFFECTIVE_URL, &url);
    {
      std::lock_guard lk(t->mu);
      if (!t->done) {
        t->done = true;
        t->error = std::move(err);
        if (!t->head_ready && !t->error) {
          t->status = static_cast<int>(status);
          t->headers = std::move(cs.pending);
          t->url = url ? url : "";
          t->head_ready = true;
        }
      }
    }
    t->cv.notify_all();
    drop(t);
  }

  void run_commands() {
    std::vector<Command> batch;
    {
      std::lock_guard lk(cmd_mu);
      batch.swap(commands);
    }
    for (auto& c : batch) {
      switch (c.kind) {
        case Command::Kind::Add: {
          {
            std::lock_guard lk(c.t->mu);
            if (c.t->done) break;  // aborted before it started
          }
          auto* raw = c.t.get();
          if (curl_multi_add_handle(multi, raw->curl->easy) != CURLM_OK) {
            {
              std::lock_guard lk(raw->mu);
              raw->done = true;
              raw->error = HttpError{HttpErrorKind::Other, "could not start the transfer"};
            }
            raw->cv.notify_all();
            break;
          }
          raw->curl->in_multi = true;
          active.emplace(raw, std::move(c.t));
          break;
        }
        case Command::Kind::Remove: drop(c.t.get()); break;
        case Command::Kind::Resume:
          if (active.contains(c.t.get())) {
            {
              std::lock_guard lk(c.t->mu);
              c.t->paused = false;
            }
            // May call on_body right away, on this thread.
            curl_easy_pause(c.t->curl->easy, CURLPAUSE_CONT);
          }
          break;
      }
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lk(cmd_mu);
        if (stopping) break;
      }
      try {
        run_commands();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg != CURLMSG_DONE) continue;
          void* priv = nullptr;
          curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
          finish(static_cast<Transfer*>(priv), m->data.result);
        }
      } catch (const std::exception& e) {
        // Out of memory, most likely: keep the thread alive so that waiters still get answers.
        log::logger("zorv_lib::http")->error("transfer thread: {}", e.what());
      }
      // Bounded by curl's own timers; woken early by post().
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    run_commands();
    while (!active.empty()) {
      auto* t = active.begin()->first;
      {
        std::lock_guard lk(t->mu);
        if (!t->done) {
          t->done = true;
          t->error = HttpError{HttpErrorKind::Cancelled, "client closed"};
        }
      }
      t->cv.notify_all();
      drop(t);
    }
  }
};

Engine::Engine(ClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  global_init();
}

Engine::~Engine() {
  if (!impl_->started.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(impl_->cmd_mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
}

namespace {

// The methods whose repetition has the effect of one request.
bool is_idempotent_method(std::string_view m) {
  static constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  return std::ranges::find(kIdempotent, m) != std::end(kIdempotent);
}

std::shared_ptr<Transfer> failed(HttpErrorKind kind, std::string text) {
  auto t = std::make_shared<Transfer>();
  t->done = true;
  t->error = HttpError{kind, std::move(text)};
  return t;
}

}  // namespace

std::shared_ptr<Transfer> Engine::start(const Request& req) {
  // Merge: a request header replaces default headers of the same name.
  Headers headers;
  for (const auto& d : options_.default_headers) {
    bool replaced = std::ranges::any_of(req.headers, [&](const Header& h) { return iequals(h.name, d.name); });
    if (!replaced) headers.push_back(d);
  }
  headers.insert(headers.end(), req.headers.begin(), req.headers.end());
  for (const auto& h : headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos) {
      return failed(HttpErrorKind::Other, fmt::format("invalid header name or value: {:?}", h.name));
    }
  }
  if (req.method.empty() || !std::ranges::all_of(req.method, [](unsigned char c) { return std::isalpha(c); })) {
    return failed(HttpErrorKind::Other, "invalid request method");
  }

  auto t = std::make_shared<Transfer>();
  t->curl = std::make_unique<CurlState>();
  auto& cs = *t->curl;
  cs.owner = t.get();
  cs.easy = curl_easy_init();
  if (!cs.easy) return failed(HttpErrorKind::Other, "could not create a transfer");
  CURL* e = cs.easy;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, cs.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (options_.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (auto total = req.timeout ? req.timeout : options_.total_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, total->count())));
  cs.follow = options_.follow_redirects;
  cs.scope = options_.cross_origin_redirects ? RedirectScope::AnyOrigin : RedirectScope::SameOrigin;
  if (cs.follow) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &cs);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, cs.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  for (const auto& o : options_.host_overrides) {
    cs.resolve_list = curl_slist_append(cs.resolve_list, fmt::format("{}:{}:{}", o.host, o.port, o.address).c_str());
  }
  if (cs.resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, cs.resolve_list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &cs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &cs);

  bool has_content_type = false;
  for (const auto& h : headers) {
    if (iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is curl's spelling of a header with an empty value.
    auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    cs.header_list = curl_slist_append(cs.header_list, line.c_str());
  }
  // A 100-continue round trip only adds latency with the servers we talk to.
  cs.header_list = curl_slist_append(cs.header_list, "Expect:");

  const std::string& m = req.method;
  // libcurl sends a request again by itself when a connection taken from the pool turns out dead
  // before any answer came; the server may have acted on the first one all the same. A request
  // that must not be repeated (POST, PATCH, any method not known to be idempotent) therefore
  // goes over a new connection, where a drop is the caller's failure to see.
  if (!is_idempotent_method(m)) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (!req.form.empty()) {
    cs.mime = curl_mime_init(e);
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(cs.mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, cs.mime);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    cs.body = req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, cs.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cs.body.size()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    // Otherwise curl would label the body as a URL-encoded form.
    if (!has_content_type) cs.header_list = curl_slist_append(cs.header_list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, cs.header_list);

  impl_->post({Impl::Command::Kind::Add, t});
  return t;
}

void Engine::abort(const std::shared_ptr<Transfer>& t, HttpError why) {
  bool was_done = false;
  {
    std::lock_guard lk(t->mu);
    was_done = t->done;
    if (!t->done) {
      t->done = true;
      t->error = std::move(why);
    }
  }
  t->cv.notify_all();
  if (!was_done) impl_->post({Impl::Command::Kind::Remove, t});
}

void Engine::resume(const std::shared_ptr<Transfer>& t) { impl_->post({Impl::Command::Kind::Resume, t}); }

}  // namespace zorv::http::internal
