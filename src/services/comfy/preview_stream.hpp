#pragma once
// zorv::comfy the live preview stream of one local job: the server's WebSocket read on a thread
// of its own, keeping only the newest preview image and the newest fraction for the job's
// poller. The stream belongs to its job: destroying it (or stop()) ends the connection and joins
// the thread within a second. Failures end the stream silently; the job goes on without it.
// Threads: take() and stop() from the owning thread; the reader thread is internal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::comfy {

// Preview frames arriving sooner than this after the last delivered preview are dropped
// undecoded.
inline constexpr std::chrono::milliseconds kPreviewInterval{300};

// What arrived since the last take(): `any` when at least one event came; the newest preview and
// fraction of those events.
struct PreviewUpdate {
  bool any = false;
  std::optional<std::string> preview;
  std::optional<float> fraction;
};

class PreviewStream {
 public:
  PreviewStream();  // closed and empty
  ~PreviewStream();
  PreviewStream(PreviewStream&&) noexcept;
  PreviewStream& operator=(PreviewStream&&) noexcept;

  // Takes what arrived since the last call without waiting.
  PreviewUpdate take();
  // True once the reader has ended (or never started) and nothing is left to take.
  bool closed() const;
  // Ends the connection and joins the reader.
  void stop();

  struct State;

 private:
  friend PreviewStream spawn_preview_stream(std::string_view base, std::string_view client_id);
  std::shared_ptr<State> s_;
};

// "{ws base}/ws?clientId={client_id}" with "http://" turned into "ws://" and "https://" into
// "wss://" (case-sensitive), read on a new thread; any other base gives a closed, empty stream.
PreviewStream spawn_preview_stream(std::string_view base, std::string_view client_id);

}  // namespace zorv::comfy
