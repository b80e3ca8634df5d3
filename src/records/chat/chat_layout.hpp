#pragma once
// ChatLayout: how a project's chat panel is laid out (a free-text mode and an optional position
// and size), stored by the board store in ".chat-layout.json", and the layout that stands when a
// project has none.
// A coordinate beyond the 32-bit float range is read as the largest finite value of its sign,
// so every layout read can be written and read back.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zorv::chat {

struct ChatGeo {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const ChatGeo&) const = default;
};

struct ChatLayout {
  std::string mode;
  std::optional<ChatGeo> geo;
  bool operator==(const ChatLayout&) const = default;
};

inline constexpr std::string_view kChatLayoutFile = ".chat-layout.json";
inline constexpr std::string_view kModePinned = "pinned";

// Mode "pinned", no geometry.
ChatLayout default_chat_layout();

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::ChatGeo> {
  static void read_json(Reader& r, zorv::chat::ChatGeo& out);
  static void write_json(Writer& w, const zorv::chat::ChatGeo& v);
};

template <> struct zorv::json::Describe<zorv::chat::ChatLayout> {
  using L = zorv::chat::ChatLayout;
  static constexpr std::string_view name = "ChatLayout";
  static constexpr auto fields = ::zorv::json::field_table(field("mode", &L::mode), field("geo", &L::geo));
};
