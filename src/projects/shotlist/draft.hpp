#pragma once
// zorv::shotlist drafts: what a language model is asked for when it drafts a whole shot list,
// and how its reply becomes a types::Shotlist. The model gets a fixed system prompt and one user
// message built from the project's title, its client's brand block, the recent project chat and
// the user's brief; the reply's first JSON object is read as a ShotlistDraftDto and fitted to
// the fixed production vocabularies with fresh ids. The model call itself and the guards around
// it belong to the shot-list draft command. Pure functions; any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "json/json.hpp"
#include "types/free_json.hpp"
#include "types/shotlist.hpp"

namespace zorv::shotlist {

namespace embedded {
extern const std::string_view kDraftSystemPrompt;
}  // namespace embedded

inline constexpr std::string_view kDraftModel = "zhipu/glm-5.3-flash";
inline constexpr float kDraftTemperature = 0.3F;
inline constexpr std::string_view kDefaultBrandQuery =
    "shot list: brand look, approved directions, do and don't rules";
inline constexpr std::string_view kNoShotlistInReply =
    "The AI reply didn't contain a shot list — try drafting again.";
inline constexpr std::size_t kDraftChatLines = 10;
inline constexpr std::size_t kDraftChatLineChars = 500;

inline constexpr std::array<std::string_view, 10> kSizes = {
    "ECU", "CU", "MCU", "MS", "MWS", "WS", "EWS", "OTS", "Insert", "Two-shot"};
inline constexpr std::array<std::string_view, 5> kAngles = {"Eye level", "High", "Low", "Overhead",
                                                            "Dutch"};
inline constexpr std::array<std::string_view, 10> kMovements = {
    "Static",   "Pan",       "Tilt",  "Dolly", "Truck",
    "Handheld", "Steadicam", "Crane", "Zoom",  "Rack focus"};
inline constexpr std::array<std::string_view, 7> kChannels = {
    "PDP", "Paid social", "Organic social", "Email", "Lookbook", "OOH", "Web hero"};
inline constexpr std::array<std::string_view, 6> kAspects = {"1:1",  "4:5", "9:16",
                                                             "16:9", "3:4", "2:3"};
inline constexpr std::array<std::string_view, 3> kPriorities = {"must", "should", "nice"};

// The model's draft. Every key may be missing (empty text, empty list, null est_minutes); a text
// given as null or as another type fails the read, a repeated key too; other keys are skipped.
struct DraftShotDto {
  std::string title;
  std::string description;
  std::string size;
  std::string angle;
  std::string movement;
  std::string lens_gear;
  std::string location;
  std::string props_wardrobe;
  std::string lighting;
  std::vector<std::string> products;
  std::vector<std::string> channels;
  std::vector<std::string> aspects;
  types::FreeJson est_minutes;  // any JSON value
  std::string priority;
};

struct DraftSectionDto {
  std::string title;
  std::vector<DraftShotDto> shots;
};

struct ShotlistDraftDto {
  std::string title;
  std::string note;
  std::vector<DraftSectionDto> sections;
};

// A new id: the first 8 characters of a new random UUID v4 (lower-case hex).
std::string new_id();

// The slice from the text's first "{" to the brace that balances it (braces inside JSON
// strings do not count), else to the text's last "}"; none without a "{" or a "}" after it.
std::optional<std::string_view> extract_json_object(std::string_view text);

// The canonical values named by `values` (trimmed, ASCII case ignored, empty and unknown ones
// skipped), each once, in order of first appearance.
std::vector<std::string> clamp_vocab_list(const std::vector<std::string>& values,
                                          std::span<const std::string_view> vocabulary);

// A new list from the draft: fresh ids, trimmed texts, vocabulary values fitted, whole positive
// minutes, priority "should" unless named, view "table", updated_at now. Never fails.
types::Shotlist build_shotlist_from_draft(ShotlistDraftDto draft);

// The query for the client's brand block: the brief as sent when it is not blank, else
// kDefaultBrandQuery.
std::string brand_query(std::string_view brief);

// The one user message of a draft request. `history` is the project chat, oldest first: its 10
// newest messages that are neither "system" nor failed, each "role: " and its first 500
// characters, go in oldest first.
std::string draft_user_message(std::string_view project_title,
                               const std::optional<std::string>& brand_block,
                               const std::vector<chat::Message>& history, std::string_view brief);

// The reply of the model as a new list: Config kNoShotlistInReply when it holds no object, Json
// with the reader's text when the object is not a draft. Throws AppError.
types::Shotlist shotlist_from_reply(std::string_view reply);

}  // namespace zorv::shotlist

template <> struct zorv::json::Describe<zorv::shotlist::DraftShotDto> {
  static void read_json(Reader& r, zorv::shotlist::DraftShotDto& out);
  static void write_json(Writer& w, const zorv::shotlist::DraftShotDto& v);
};
template <> struct zorv::json::Describe<zorv::shotlist::DraftSectionDto> {
  static void read_json(Reader& r, zorv::shotlist::DraftSectionDto& out);
  static void write_json(Writer& w, const zorv::shotlist::DraftSectionDto& v);
};
template <> struct zorv::json::Describe<zorv::shotlist::ShotlistDraftDto> {
  static void read_json(Reader& r, zorv::shotlist::ShotlistDraftDto& out);
  static void write_json(Writer& w, const zorv::shotlist::ShotlistDraftDto& v);
};
