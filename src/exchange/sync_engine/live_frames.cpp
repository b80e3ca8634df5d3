/*
 * Decides what a text frame from a workspace's live socket asks for, and supplies the socket's
 * address and the reconnect delays. A frame is parsed into a JSON value, and small helpers test
 * its string members, treating a missing or wrongly typed one as no match, so odd input falls
 * through to no action. classify_frame runs the tests in a fixed order on one parsed value and
 * hands back either an event with its payload, a request to pull, or nothing. The only state kept
 * between calls is the attempt counter in Backoff.
 */
#include "sync_engine/live_frames.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "json/json.hpp"
#include "net/percent_encode.hpp"

namespace zorv::ws_client {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 3> kAlwaysPulled = {"chat_message", "chat_thread",
                                                           "brain_op"};
constexpr std::array<std::string_view, 12> kPulledUnlessOwn = {
    "board",    "media",     "client",   "talent",       "project",        "workspace",
    "shotlists", "comments", "gen_item", "planned_post", "guest_feedback", "explore_collection"};

template <std::size_t N> bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The string member `key` of an object, none when absent or not a string.
const std::string* string_member(const Json& object, std::string_view key) {
  // Callers may pass any JSON value, such as a null payload, so the kind is tested before the
  // lookup. The pointer returned points into the object and lasts only as long as that member
  // does.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An absent member matches nothing, not even an expected empty string.
bool string_is(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* value = string_member(object, key);
  return value != nullptr && *value == expected;
}

// The frame's "change" object when the frame is a change notice of this workspace.
const Json* change_of(const Json& frame, std::string_view workspace_id) {
  // A match on "type" also proves that the frame is an object. A change that names another
  // workspace, or none, is dropped here, unlike the generation and presence frames, which are
  // stamped with the socket's workspace whatever they carry.
  if (!string_is(frame, "type", "change")) return nullptr;
  const auto it = frame.find("change");
  if (it == frame.end() || !string_is(*it, "workspace_id", workspace_id)) return nullptr;
  return &*it;
}

bool is_gen(const Json& frame) {
  return string_is(frame, "type", "gen") && string_is(frame, "kind", "gen_item");
}
bool is_presence(const Json& frame) {
  const std::string* type = string_member(frame, "type");
  return type != nullptr && (*type == "presencejoin" || *type == "presenceleave");
}

// Taken by value so that classify_frame can move its frame in while the parsed recognisers pass a
// copy. The frame must already be known to be an object, and a "workspace_id" it came with is
// overwritten.
Json restamped(Json frame, std::string_view workspace_id) {
  frame["workspace_id"] = std::string(workspace_id);
  return frame;
}

// Text that does not parse yields a discarded value, which is not an object, so each recogniser
// turns it down without a separate error path.
Json parse_or_discarded(std::string_view text) { return json::parse_value_or_discarded(text); }

}  // namespace

std::optional<std::string> ws_url(std::string_view base_url, std::string_view workspace_id) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = base_url.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // The search for the last character cannot fail, since a character that is not white space was
  // just found.
  std::string_view base = base_url.substr(first, base_url.find_last_not_of(kSpace) - first + 1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://";
    base.remove_prefix(8);
  } else if (base.starts_with("http://")) {
    out = "ws://";
    base.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  out.append(base);
  out.append("/ws?workspace_id=");
  // An id that passes the file-name check may still hold "&", "#" or "%", which would change
  // the query; ordinary ids come out unchanged.
  out.append(url::percent_encode_component(workspace_id));
  return out;
}

std::chrono::milliseconds Backoff::next_delay() {
  const std::uint32_t n = attempt;
  // Stopping at the maximum keeps the counter from wrapping to 0, which would drop the delay back
  // to the shortest one.
  if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
  // Attempt 0 gives 1000 ms, attempt 5 gives 32000, and attempt 6 gives 64000, cut to 60000.
  // Limiting the shift to 6 also keeps it within the width of the integer however large the
  // counter grows.
  const std::int64_t base = std::min<std::int64_t>(std::int64_t{1000} << std::min<std::uint32_t>(n, 6), 60'000);
  const std::int64_t half = base / 2;
  // r uniform in [0, 1) from 53 random bits.
  const double r = static_cast<double>(random().next_u64() >> 11) * 0x1.0p-53;
  // The fixed half guarantees a minimum wait and the random half spreads the clients out. For
  // attempt 2 the base is 4000, so r = 0.5 gives 2000 + 1000 = 3000 ms; as r stays below 1, the
  // base itself is not reached.
  return std::chrono::milliseconds(half + static_cast<std::int64_t>(r * static_cast<double>(half)));
}

namespace parsed {

std::optional<Json> gen_frame(const Json& frame, std::string_view workspace_id) {
  if (!is_gen(frame)) return std::nullopt;
  return restamped(frame, workspace_id);
}

std::optional<Json> presence_frame(const Json& frame, std::string_view workspace_id) {
  if (!is_presence(frame)) return std::nullopt;
  return restamped(frame, workspace_id);
}

std::optional<Json> channel_message_frame(const Json& frame, std::string_view workspace_id) {
  const Json* change = change_of(frame, workspace_id);
  // The change must pass the workspace test first, then carry a payload with a string
  // "project_id"; without that there is no frame. A missing "entity_id" is tolerated and becomes
  // an empty "message_id".
  if (change == nullptr || !string_is(*change, "entity_type", "channel_message")) return std::nullopt;
  const auto payload = change->find("payload");
  if (payload == change->end()) return std::nullopt;
  const std::string* project_id = string_member(*payload, "project_id");
  if (project_id == nullptr) return std::nullopt;
  const std::string* entity_id = string_member(*change, "entity_id");
  Json out = Json::object();
  out["message_id"] = entity_id != nullptr ? *entity_id : std::string();
  out["project_id"] = *project_id;
  out["workspace_id"] = std::string(workspace_id);
  return out;
}

bool relevant_change(const Json& frame, std::string_view workspace_id,
                     std::string_view local_actor_id) {
  const Json* change = change_of(frame, workspace_id);
  if (change == nullptr) return false;
  const std::string* type = string_member(*change, "entity_type");
  if (type == nullptr) return false;
  if (one_of(kAlwaysPulled, *type)) return true;
  if (!one_of(kPulledUnlessOwn, *type)) return false;
  // With no local actor known, nothing can count as an echo, so the change is pulled. A change
  // without a string "actor_id" is likewise taken as someone else's.
  return local_actor_id.empty() || !string_is(*change, "actor_id", local_actor_id);
}

}  // namespace parsed

std::optional<Json> gen_frame(std::string_view text, std::string_view workspace_id) {
  return parsed::gen_frame(parse_or_discarded(text), workspace_id);
}
std::optional<Json> presence_frame(std::string_view text, std::string_view workspace_id) {
  return parsed::presence_frame(parse_or_discarded(text), workspace_id);
}
std::optional<Json> channel_message_frame(std::string_view text, std::string_view workspace_id) {
  return parsed::channel_message_frame(parse_or_discarded(text), workspace_id);
}
bool relevant_change(std::string_view text, std::string_view workspace_id,
                     std::string_view local_actor_id) {
  return parsed::relevant_change(parse_or_discarded(text), workspace_id, local_actor_id);
}

// These are defined here because the header only forward-declares the JSON type, and destroying or
// replacing the payload's unique_ptr needs the complete type.
FrameAction::FrameAction() = default;
FrameAction::~FrameAction() = default;
FrameAction::FrameAction(FrameAction&&) noexcept = default;
FrameAction& FrameAction::operator=(FrameAction&&) noexcept = default;

FrameAction classify_frame(std::string_view text, std::string_view workspace_id,
                           std::string_view local_actor_id) {
  Json frame = parse_or_discarded(text);
  FrameAction action;
  if (!frame.is_object()) return action;
  // The forwarded frames are moved, not copied: a frame may carry a whole board.
  if (is_gen(frame) || is_presence(frame)) {
    // The kind has to be settled before the frame is moved into the payload below; after that move
    // the frame must not be read again, hence the return.
    action.kind = is_gen(frame) ? FrameAction::Kind::GenItem : FrameAction::Kind::Presence;
    action.event = action.kind == FrameAction::Kind::GenItem ? kGenItemEvent : kPresenceEvent;
    action.payload = std::make_unique<Json>(restamped(std::move(frame), workspace_id));
    return action;
  }
  if (auto message = parsed::channel_message_frame(frame, workspace_id)) {
    action.kind = FrameAction::Kind::ChannelMessage;
    action.event = kChannelMessageEvent;
    action.payload = std::make_unique<Json>(std::move(*message));
    return action;
  }
  // A channel message that lacks its project id also gets here, but its entity type is in neither
  // list, so it stays Ignore. For a pull, the event and payload are left empty.
  if (parsed::relevant_change(frame, workspace_id, local_actor_id)) action.kind = FrameAction::Kind::Pull;
  return action;
}

}  // namespace zorv::ws_client
