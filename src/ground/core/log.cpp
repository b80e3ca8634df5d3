#include "core/log.hpp"
#include "core/log_tap.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zorv::log {

namespace {

std::once_flag g_init;
spdlog::sink_ptr g_sink;
// Every logger's second sink: the taps, which come and go under its lock.
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_taps;
spdlog::level::level_enum g_level = spdlog::level::err;

void init_once() {
  g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  g_taps = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool unknown = false;
  if (const char* env = std::getenv("ZORV_LOG"); env && *env) {
    auto lvl = spdlog::level::from_str(env);
    // from_str answers "off" for anything it does not know; only accept that when asked for.
    if (lvl != spdlog::level::off || std::string_view(env) == "off") g_level = lvl;
    else unknown = true;
  }
  auto def = std::make_shared<spdlog::logger>("zorv_lib", spdlog::sinks_init_list{g_sink, g_taps});
  def->set_level(g_level);
  spdlog::set_default_logger(def);
  // Said whatever the level: a setting that silently does nothing leaves no way to find out.
  if (unknown) {
    def->set_level(spdlog::level::warn);
    def->warn("ZORV_LOG has a value that is no level; use trace, debug, info, warn, error, "
              "critical or off (errors only by default)");
    def->set_level(g_level);
  }
}

}  // namespace

void init_logging() { std::call_once(g_init, init_once); }

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  init_logging();
  std::string name(module);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{g_sink, g_taps});
  l->set_level(g_level);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}

void add_tap(std::shared_ptr<spdlog::sinks::sink> tap) {
  init_logging();
  g_taps->add_sink(std::move(tap));
}

void remove_tap(const std::shared_ptr<spdlog::sinks::sink>& tap) {
  init_logging();
  g_taps->remove_sink(tap);
}

}  // namespace zorv::log
