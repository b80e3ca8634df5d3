#pragma once
// A scriptable ImageTool for tests of the code that calls one: each operation succeeds
// (writing the configured bytes to the output), fails, hangs until released, or reports
// success without writing anything (which the ImageTool contract turns into a failure).
// Calls are recorded. Thread-safe; release() and join every thread still inside a call
// before destroying the fake.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/image_tool.hpp"

namespace zorv::testing {

class FakeImageTool final : public image_tool::ImageTool {
 public:
  enum class Mode { Succeed, Fail, Hang, SucceedWithoutOutput };
  enum class Op { ToPng, Resize, RawPreview };
  struct Call {
    Op op;
    std::filesystem::path src;
    std::filesystem::path out;
    std::optional<image_tool::ResizeOptions> resize;
  };

  // A valid 1x1 grey PNG: what a successful call writes unless set_output() says otherwise.
  static std::string tiny_png() {
    static const unsigned char b[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
        0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xaf, 0xa4, 0x71, 0x00,
        0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
  }

  // The mode of every operation, or of one.
  void set_mode(Mode m) {
    std::lock_guard lock(mu_);
    modes_.clear();
    default_mode_ = m;
  }
  void set_mode(Op op, Mode m) {
    std::lock_guard lock(mu_);
    modes_[op] = m;
  }
  // What carries_metadata() answers (not recorded as a call); false unless set.
  void set_carries_metadata(std::expected<bool, AppError> answer) {
    std::lock_guard lock(mu_);
    carries_metadata_ = std::move(answer);
  }
  void set_output(std::string bytes) {
    std::lock_guard lock(mu_);
    output_ = std::move(bytes);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t call_count(Op op) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == op ? 1 : 0;
    return n;
  }

  // Lets every hung call (and every later one in Hang mode) return, as a failure.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls have started; false after `timeout`.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 protected:
  std::expected<void, AppError> do_to_png(const std::filesystem::path& src,
                                          const std::filesystem::path& out) override {
    return act(Call{Op::ToPng, src, out, std::nullopt});
  }
  std::expected<void, AppError> do_resize(const std::filesystem::path& src, const std::filesystem::path& out,
                                          const image_tool::ResizeOptions& opts) override {
    return act(Call{Op::Resize, src, out, opts});
  }
  std::expected<void, AppError> do_raw_preview(const std::filesystem::path& src,
                                               const std::filesystem::path& out) override {
    return act(Call{Op::RawPreview, src, out, std::nullopt});
  }
  std::expected<bool, AppError> do_carries_metadata(const std::filesystem::path&) override {
    std::lock_guard lock(mu_);
    return carries_metadata_;
  }

 private:
  std::expected<void, AppError> act(Call call) {
    std::unique_lock lock(mu_);
    auto it = modes_.find(call.op);
    Mode mode = it == modes_.end() ? default_mode_ : it->second;
    std::filesystem::path out = call.out;
    calls_.push_back(std::move(call));
    cv_.notify_all();
    switch (mode) {
      case Mode::Succeed: {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f << output_;
        if (!f.flush()) return std::unexpected(AppError::io(IoKind::Other, "fake: cannot write " + out.string()));
        return {};
      }
      case Mode::SucceedWithoutOutput:
        return {};
      case Mode::Fail:
        return std::unexpected(AppError::io(IoKind::InvalidData, "fake image tool failure"));
      case Mode::Hang:
        cv_.wait(lock, [&] { return released_; });
        return std::unexpected(AppError::io(IoKind::Interrupted, "fake image tool released"));
    }
    return {};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode default_mode_ = Mode::Succeed;
  std::map<Op, Mode> modes_;
  std::string output_ = tiny_png();
  std::expected<bool, AppError> carries_metadata_ = false;
  std::vector<Call> calls_;
  bool released_ = false;
};

}  // namespace zorv::testing
