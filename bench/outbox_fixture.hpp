#pragma once
// Outbox text for the sync benchmarks: compact lines of board-like changes (payloads of about
// 1 KiB, entity ids p0, p1 ...) of workspace w1 until the text reaches `bytes`.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/outbox.hpp"

namespace zorv::bench {

inline std::string board_outbox_text(std::size_t bytes) {
  std::string text;
  nlohmann::json payload = nlohmann::json::object();
  for (int i = 0; i < 12; ++i)
    payload["node" + std::to_string(i)] = {{"x", i * 1.5}, {"y", -i},
                                           {"label", std::string(40, 'a' + i)},
                                           {"tags", {"one", "two", "three"}}};
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    sync::OutboxChange c{"w1", "board", "p" + std::to_string(n), "upsert", payload, "u1", "Bench",
                         "Updated board"};
    text += sync::outbox_line(c) + "\n";
  }
  return text;
}

}  // namespace zorv::bench
