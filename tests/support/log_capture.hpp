#pragma once
// Collects what one logger writes at `level` and above while the capture lives; the logger's
// level is restored afterwards. Other threads may go on logging through the logger while a
// capture comes and goes (a capture is a tap of the process log, see log::add_tap).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/log_tap.hpp"

namespace zorv::test {

class LogCapture {
 public:
  LogCapture(const std::string& logger, spdlog::level::level_enum level)
      : sink_(std::make_shared<Sink>(logger)), logger_(log::logger(logger)), level_(logger_->level()) {
    log::add_tap(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    logger_->set_level(level_);
    log::remove_tap(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() { return sink_->text(); }

 private:
  // The lines of one logger, formatted as standard error shows them.
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::string logger) : logger_(std::move(logger)) {}
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != logger_) return;
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    const std::string logger_;
    std::string text_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

}  // namespace zorv::test
