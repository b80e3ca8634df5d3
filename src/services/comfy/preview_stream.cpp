/*
 * Follows a job's preview stream on a background thread while the caller polls for the newest
 * state. The reader connects, decodes each message and writes the result into one pending update,
 * where a later fraction or preview replaces an earlier one; take() empties it. The mutex guards
 * that update and the ended flag, and a cancel source carries the stop request the other way. The
 * thread works on State through a plain pointer, so it must be joined before State goes away,
 * which the destructor and move assignment do through stop().
 */
#include "comfy/preview_stream.hpp"

#include <mutex>
#include <span>
#include <thread>

#include "comfy/preview.hpp"
#include "comfy/server.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "net/websocket.hpp"

namespace zorv::comfy {

struct PreviewStream::State {
  std::mutex mu;
  PreviewUpdate pending;  // guarded by mu
  bool ended = true;      // guarded by mu
  CancelSource stop;
  std::thread reader;

  // read() has several ways out; setting the flag here covers each return, a failed connect
  // included.
  void run(std::string url) {
    read(url);
    std::lock_guard lk(mu);
    ended = true;
  }

  void read(const std::string& url) {
    const CancelToken token = stop.token();
    auto ws = websocket::WebSocket::connect(url, {}, token);
    if (!ws) return;
    // Set back by one interval so that the first preview passes at once.
    MonoTime last_preview = clock().now_mono() - kPreviewInterval;
    while (!token.is_cancelled()) {
      // The short wait brings the loop back to the token check, so a stop() on a quiet stream is
      // noticed after about 250 ms.
      auto ev = ws->receive(std::chrono::milliseconds(250));
      if (!ev) return;
      switch (ev->kind) {
        case websocket::Event::Kind::Closed:
          return;
        case websocket::Event::Kind::Text:
          if (auto f = decode_progress_text(ev->data)) {
            std::lock_guard lk(mu);
            pending.any = true;
            pending.fraction = *f;
          }
          break;
        case websocket::Event::Kind::Binary: {
          // The interval is checked before decoding, so a frame that comes too soon costs no
          // Base64 work.
          const MonoTime now = clock().now_mono();
          // A clock that went backwards counts as no time passed.
          if (now < last_preview || now - last_preview < kPreviewInterval) break;
          const auto* p = reinterpret_cast<const std::uint8_t*>(ev->data.data());
          if (auto url_text = decode_preview_frame(std::span(p, ev->data.size()))) {
            // Moved on only by a frame that decoded; one that did not leaves the interval open for
            // the next.
            last_preview = now;
            std::lock_guard lk(mu);
            pending.any = true;
            pending.preview = std::move(*url_text);
          }
          break;
        }
        case websocket::Event::Kind::Ping:  // the session answers it
        default:
          break;
      }
    }
  }
};

PreviewStream::PreviewStream() = default;
PreviewStream::PreviewStream(PreviewStream&&) noexcept = default;
PreviewStream& PreviewStream::operator=(PreviewStream&& o) noexcept {
  if (this != &o) {
    // The old reader has to be joined before its State is released, since destroying a joinable
    // std::thread ends the program. The self-check keeps a self-move from stopping a live stream.
    stop();
    s_ = std::move(o.s_);
  }
  return *this;
}
PreviewStream::~PreviewStream() { stop(); }

void PreviewStream::stop() {
  if (!s_) return;
  // Cancel comes before join, or the join would wait for the stream to end by itself. A second
  // call finds nothing to join, and State stays, so take() still gives the last update.
  s_->stop.cancel();
  if (s_->reader.joinable()) s_->reader.join();
}

PreviewUpdate PreviewStream::take() {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  PreviewUpdate out = std::move(s_->pending);
  // Reset by hand because a moved-from update would keep its `any` flag set.
  s_->pending = {};
  return out;
}

bool PreviewStream::closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  // An update still waiting keeps the stream open, so a caller that loops until closed() also gets
  // the last one.
  return s_->ended && !s_->pending.any;
}

PreviewStream spawn_preview_stream(std::string_view base, std::string_view client_id) {
  std::string ws_base;
  if (base.starts_with("https://"))
    ws_base = "wss://" + std::string(base.substr(8));
  else if (base.starts_with("http://"))
    ws_base = "ws://" + std::string(base.substr(7));
  else
    return PreviewStream();
  PreviewStream out;
  out.s_ = std::make_shared<PreviewStream::State>();
  // Cleared before the thread starts; afterwards it could overwrite the flag of a reader that had
  // already finished, and closed() would stay false.
  out.s_->ended = false;
  std::string url = ws_base + std::string(server::kPreviewStreamPath) + std::string(client_id);
  // The plain pointer stays valid when the PreviewStream is moved, because a move hands over the
  // same State.
  out.s_->reader = std::thread([s = out.s_.get(), url = std::move(url)]() mutable {
    s->run(std::move(url));
  });
  return out;
}

}  // namespace zorv::comfy
