// The process-wide registry of running Frame.io operations, which account transitions cancel.
#include "frameio/frameio.hpp"

#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::frameio {

namespace {

struct FrameioOperationState {
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::unique_ptr<CancelSource>> operations;
};

struct FrameioOperations {
  std::mutex mu;
  std::condition_variable cv;
  FrameioOperationState state;
};

FrameioOperations& frameio_operations() {
  static FrameioOperations ops;
  return ops;
}

void operations_unregister(std::uint64_t id) {
  auto& ops = frameio_operations();
  std::unique_ptr<CancelSource> sender;
  {
    std::lock_guard lk(ops.mu);
    if (auto it = ops.state.operations.find(id); it != ops.state.operations.end()) {
      sender = std::move(it->second);
      ops.state.operations.erase(it);
    }
    ops.cv.notify_all();
  }
}

}  // namespace

std::expected<FrameioOperation, AppError> FrameioOperation::begin(std::uint64_t expected) {
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  auto& ops = frameio_operations();
  std::unique_ptr<CancelSource> replaced;
  std::lock_guard lk(ops.mu);
  const std::uint64_t id = ops.state.next_id;
  ops.state.next_id = id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
  auto source = std::make_unique<CancelSource>();
  CancelToken token = source->token();
  auto& slot = ops.state.operations[id];
  replaced = std::move(slot);  // only after the counter wrapped: that operation's signal closes
  slot = std::move(source);
  return FrameioOperation(id, expected, std::move(token));
}

FrameioOperation::FrameioOperation(FrameioOperation&& other) noexcept
    : id_(std::exchange(other.id_, 0)), generation_(other.generation_), cancel_(other.cancel_) {}

FrameioOperation::~FrameioOperation() {
  if (id_ != 0) operations_unregister(id_);
}

std::optional<AppError> FrameioOperation::settle(bool cancelled) const {
  // A cancelled operation answers the in-flight error, which already says the account changed;
  // otherwise the account is checked once more and a move replaces even a success.
  if (cancelled) return AppError::config(std::string(kRequestInFlight));
  auto write = account_boundary::begin_write(generation_);
  if (!write) return std::move(write.error());
  return std::nullopt;
}

std::expected<void, AppError> cancel_all_for_account_transition(std::chrono::milliseconds wait) {
  auto& ops = frameio_operations();
  std::unique_lock lk(ops.mu);
  for (auto& [id, source] : ops.state.operations)
    if (source) source->cancel();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ops.state.operations.empty()) {
    if (ops.cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  if (ops.state.operations.empty()) return {};
  return std::unexpected(AppError::config(std::string(kDidNotStop)));
}

std::size_t registered_operations_for_testing() {
  auto& ops = frameio_operations();
  std::lock_guard lk(ops.mu);
  return ops.state.operations.size();
}

std::expected<FrameioConnectResult, AppError> frameio_complete_oauth_cmd(
    std::string_view client_id, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri, std::uint64_t expected) {
  auto op = FrameioOperation::begin(expected);
  if (!op) return std::unexpected(std::move(op.error()));
  return FrameioOperation::run<FrameioConnectResult>(
      std::move(*op), [&](const CancelToken& cancel) {
        return complete_oauth(client_id, code, code_verifier, redirect_uri, expected, cancel);
      });
}

std::expected<std::string, AppError> frameio_api_cmd(std::string_view path, std::uint64_t expected) {
  auto op = FrameioOperation::begin(expected);
  if (!op) return std::unexpected(std::move(op.error()));
  return FrameioOperation::run<std::string>(
      std::move(*op), [&](const CancelToken& cancel) { return api_listing(path, expected, cancel); });
}

}  // namespace zorv::frameio
