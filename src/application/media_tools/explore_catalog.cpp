/*
 * Reads a hosted tile catalog over HTTP for four tools and, for one of them, copies chosen tiles
 * into a project and onto its board. The three read tools take the base address under a short
 * account write, fetch one JSON document and reduce its records with compact_item. The send tool
 * fixes a Plan, then fetches, downloads and stores tile by tile, and places the stored files in a
 * single board write. Every write is opened with the caller's generation, so none is carried
 * across a network step. Fetch errors travel as std::expected: the read tools throw them, the send
 * tool turns them into skips.
 */
#include "media_tools/explore_catalog.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "board/board_assets.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "media_tools/upload.hpp"
#include "net/http.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "sync/server_url.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "web/public_fetch.hpp"

namespace zorv::first_party_mcp::explore_catalog {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kCatalogTotal{30};
constexpr std::chrono::seconds kTileTotal{30};
constexpr std::chrono::seconds kTileConnect{8};
// A larger hop is lowered to this value, not refused.
constexpr std::uint64_t kMaxHop = 3;
constexpr std::uint64_t kDefaultLimit = 24;
constexpr std::uint64_t kMaxLimit = 100;

constexpr std::string_view kSurface = "hosted Explore catalog (Inspo / Explore page)";
constexpr std::string_view kDealNote =
    "This is the hosted catalog the Inspo tab shows. inspo_list is the local vault only. "
    "explore_send_to_board pulls tiles onto the Board.";
constexpr std::string_view kSearchNote =
    "Catalog search, not the local vault. explore_get for one tile; explore_send_to_board to "
    "place tiles.";
constexpr std::string_view kSendNote =
    "Hosted Explore tiles were copied into Assets and placed in a References frame on the Board.";
constexpr std::string_view kInvalidId = "invalid catalog id";

// Absent keys and non-object records both read as JSON null, so callers need no check of their own
// before testing the type. The result refers into `record` or to the shared null, so `record` must
// outlive it.
const Json& member(const Json& record, std::string_view key) {
  static const Json kNull;
  if (!record.is_object()) return kNull;
  const auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// An absent text becomes JSON null, which keeps the key present in the compact tile.
Json text_or_null(const std::optional<std::string_view>& text) {
  return text ? Json(std::string(*text)) : Json();
}

// A JSON number held as a whole number of at least zero: 2 counts, 2.0, -1 and "2" do not.
std::optional<std::uint64_t> whole_number(const Json& args, std::string_view key) {
  const Json& v = member(args, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed non-negative integers arrive as unsigned and are taken above; this branch serves values
  // that were stored as signed, and its sign check keeps the cast from wrapping -1 into a huge
  // count.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// The fallback key is read only when the first one yields nothing, so with both given `key` wins.
std::optional<std::string> text_arg(const Json& args, std::string_view key,
                                    std::string_view fallback) {
  if (auto v = arg_str(args, key)) return v;
  return arg_str(args, fallback);
}

// "." and ".." would be read as path steps once they are in the request path, so they name
// another document of the service than a tile.
bool is_dot_id(std::string_view id) { return id == "." || id == ".."; }

// Turns a refused write into a thrown AppError. The returned object holds the write, so the
// caller's scope decides how long it lasts.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// The common opening of the read tools: the write is held only while the address is read.
std::string catalog_base(std::uint64_t generation) {
  auto write = open_write(generation);
  auto base = sync::server_base_url();
  if (!base) throw std::move(base.error());
  return std::move(*base);
}

// For the read tools, where one failed request fails the whole call. The send tool calls
// catalog_get_async itself, because there a failure costs one tile only.
Json fetch(std::string_view base, std::string_view path, const CancelToken& cancel) {
  auto got = catalog_get_async(base, path, cancel);
  if (!got) throw std::move(got.error());
  return std::move(*got);
}

// Starts from an explicit array, so that an empty list is answered as [] and not as null.
Json items_json(std::vector<Json> items) {
  Json out = Json::array();
  for (Json& item : items) out.push_back(std::move(item));
  return out;
}

// The encoding turns "/" into "%2F" but keeps dots, so ".." would pass through unchanged; both
// callers reject is_dot_id ids before they come here.
std::string tile_path(std::string_view id) { return "/explore/refs/" + encode_query(id); }

// An id that was asked for and not placed. When the send tool answers, each planned id stands
// exactly once, either among the placed or among the skipped.
struct Skip {
  std::string id;
  std::string reason;
};

// Ties a catalog id to the name the intake answered. That stored name, not the requested one, is
// what the board lookup compares later.
struct SavedTile {
  std::string id;
  std::string filename;
};

// What the send tool needs from local state, copied out so that the network steps can run without
// a write.
struct Plan {
  std::string project_id;
  std::string title;
  std::vector<std::string> ids;
  std::string base;
};

// All checks run under one write and before the first request, so a wrong project, an empty or
// oversized id list or a missing server address ends the call with nothing downloaded or stored.
Plan make_plan(const Json& args, std::uint64_t generation) {
  auto write = open_write(generation);
  Plan plan;
  plan.project_id = resolve_project(args);
  (void)registry::require_project_in_active_org(plan.project_id);
  plan.ids = plan_item_ids(args);
  if (plan.ids.empty()) {
    throw AppError::client(
        400, "missing_item_ids: choose catalog ids from explore_deal or explore_search.");
  }
  plan.title = registry::get_project(plan.project_id).title;
  auto base = sync::server_base_url();
  if (!base) throw std::move(base.error());
  plan.base = std::move(*base);
  return plan;
}

// Stores one tile under a write of its own. Answers the stored name, or the skip reason; an
// error that names the account is thrown: the account changed and the call ends.
std::expected<std::string, std::string> save_tile(const Plan& plan, std::string_view name,
                                                  std::string_view bytes,
                                                  std::string_view description,
                                                  std::uint64_t generation) {
  try {
    auto write = open_write(generation);
    (void)registry::require_project_in_active_org(plan.project_id);
    auto stored = intake_upload(plan.project_id, name, bytes, "image");
    if (!stored) throw std::move(stored.error());
    // The inner try keeps a tag failure away from the outer handler, which would report an image
    // that is already stored as refused.
    try {
      registry::save_asset_tags(plan.project_id, stored->name, {"explore"}, {},
                                description);
    } catch (const AppError&) {
      // The tag record is a courtesy: the image is stored and is placed all the same.
    }
    return std::move(stored->name);
  } catch (const AppError& e) {
    // The decision rests on the message text: an error containing "account" is rethrown and ends
    // the whole send, while any other becomes this tile's skip reason. Rewording account errors
    // elsewhere would change which path they take.
    if (e.message().find("account") != std::string::npos) throw;
    return std::unexpected("image intake refused: " + e.message());
  }
}

}  // namespace

std::expected<Json, AppError> catalog_get_async(std::string_view base, std::string_view path,
                                                const CancelToken& cancel) {
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request;
  request.url = std::string(base) + std::string(path);
  http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogTotal);
  const http::Client client(std::move(options));
  auto sent = client.send(std::move(request), cancel);
  if (!sent) return std::unexpected(AppError::network("explore catalog: " + sent.error().text));
  // The status is taken first because the response is moved into the body reader on the next line.
  const int status = sent->status();
  // The body is read for every status, since a failed request takes its error text from it. An
  // oversized error page is therefore reported as a refused body and not under its own status.
  auto body = web::response_bytes_limited(std::move(*sent), kCatalogBodyCap);
  if (!body) return std::unexpected(AppError::network("explore catalog body refused: " + body.error()));
  if (status >= 200 && status <= 299) {
    auto parsed = json::parse_outside(*body);
    if (!parsed) {
      return std::unexpected(AppError::network("explore catalog JSON: " + parsed.error().message()));
    }
    return std::move(*parsed);
  }
  // Decoding comes before the cut, so the limit counts characters and cannot split a multi-byte
  // one. A 404 with the body "no such tile" becomes Client 404 "no such tile".
  const std::string decoded = text::from_utf8_lossy(*body);
  std::string head(text::cut_to_chars(decoded, kErrorTextChars));
  if (head.empty()) head = "explore catalog HTTP " + std::to_string(status);
  return std::unexpected(AppError::client(static_cast<std::uint16_t>(status), std::move(head)));
}

std::expected<std::string, AppError> download_tile(std::string_view url,
                                                   const CancelToken& cancel) {
  auto got = web::public_get(url, {}, kTileTotal, kTileConnect, cancel, download_policy());
  if (!got) {
    // A cancelled transfer also arrives here as a failure. Without this test the send tool would
    // record it as a skipped tile and go on to the next one.
    if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
    return std::unexpected(AppError::network("explore tile: " + got.error()));
  }
  const int status = got->response.status();
  if (status < 200 || status > 299) {
    return std::unexpected(AppError::network("explore tile HTTP " + std::to_string(status)));
  }
  auto body = web::response_bytes_limited(std::move(got->response), kTileBodyCap);
  if (!body) {
    // The token can also fire while the body is streaming, after the status was good, so it is
    // tested again here.
    if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
    return std::unexpected(AppError::network("explore tile body refused: " + body.error()));
  }
  if (body->empty()) return std::unexpected(AppError::network("explore tile was empty"));
  return std::move(*body);
}

std::optional<std::string_view> first_text(const Json& value, std::string_view first,
                                           std::string_view second) {
  // With a "caption" of only spaces and a "source_title" of " Poster ", the first key is passed
  // over and the answer is "Poster".
  for (const std::string_view key : {first, second}) {
    const Json& v = member(value, key);
    if (!v.is_string()) continue;
    const std::string_view trimmed = text::trim(v.get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// Values taken through member are copied as they are, without a type check; only the caption and
// the two addresses are required to be non-blank text. A record that is not an object gives a tile
// whose fields are all null.
Json compact_item(const Json& record) {
  Json out = Json::object();
  out["id"] = member(record, "id");
  out["caption"] = text_or_null(first_text(record, "caption", "source_title"));
  out["category"] = member(record, "category");
  out["tags"] = member(record, "tags");
  out["colorHex"] = member(record, "color_hex");
  out["width"] = member(record, "width");
  out["height"] = member(record, "height");
  out["thumbUrl"] = text_or_null(first_text(record, "thumb_url", "cdn_url"));
  out["cdnUrl"] = text_or_null(first_text(record, "cdn_url", "thumb_url"));
  out["sourcePlatform"] = member(record, "source_platform");
  out["sourceAuthor"] = member(record, "source_author");
  return out;
}

std::expected<std::vector<Json>, AppError> page_items(const Json& page, std::size_t limit) {
  // A page that is not an object reads as null here and so meets the same error as one without the
  // array.
  const Json& items = member(page, "items");
  if (!items.is_array()) {
    return std::unexpected(AppError::network("explore catalog response: expected an items array"));
  }
  std::vector<Json> out;
  for (const Json& record : items) {
    // The cut is made here whatever the service sent, so `count` in the answers cannot exceed the
    // limit. Elements that are not objects still take a place, as all-null tiles.
    if (out.size() >= limit) break;
    out.push_back(compact_item(record));
  }
  return out;
}

std::string encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The byte must be unsigned before the shift: where char is signed, a byte from 0x80 up would
    // give a negative index into kHex. For 0xC3 the high half is 12 and the low half 3, which
    // gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (kept) {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// An `itemIds` that is missing or not an array gives an empty list, which make_plan reports as
// missing_item_ids. For [" a ", "a", 7, "b"] the result is "a", "b".
std::vector<std::string> plan_item_ids(const Json& args) {
  std::vector<std::string> ids;
  const Json& list = member(args, "itemIds");
  if (!list.is_array()) return ids;
  for (const Json& element : list) {
    if (!element.is_string()) continue;
    const std::string_view id = text::trim(element.get_ref<const std::string&>());
    if (id.empty()) continue;
    bool seen = false;
    // A linear search is enough, as the list never grows beyond kMaxSendItems.
    for (const std::string& taken : ids) seen = seen || taken == id;
    if (seen) continue;
    // Tested after the repeat check, so a repeated id following 24 distinct ones is still
    // accepted.
    if (ids.size() == kMaxSendItems) {
      throw AppError::client(400, "too_many_items: add at most " + std::to_string(kMaxSendItems) +
                                      " Explore references per call. Nothing was added.");
    }
    ids.emplace_back(id);
  }
  return ids;
}

Json h_explore_get(const Json& args, std::uint64_t expected_generation, const CancelToken& cancel) {
  // Runs before the arguments are read, so an account or server address error takes precedence
  // over a missing id.
  const std::string base = catalog_base(expected_generation);
  const auto id = text_arg(args, "id", "itemId");
  if (!id) {
    throw AppError::client(
        400, "missing_id: pass the catalog tile \"id\" (explore_deal / explore_search show ids).");
  }
  if (id->find_first_of("/?&") != std::string::npos || is_dot_id(*id)) {
    throw AppError::client(400, std::string(kInvalidId));
  }
  const Json record = fetch(base, tile_path(*id), cancel);
  Json out = compact_item(record);
  out["sourceUrl"] = member(record, "source_url");
  out["sourceTitle"] = member(record, "source_title");
  out["surface"] = "hosted Explore catalog";
  return out;
}

Json h_explore_deal(const Json& args, std::uint64_t expected_generation, const CancelToken& cancel) {
  const std::string base = catalog_base(expected_generation);
  // A hop of 7 is sent as 3; a missing, negative or fractional one counts as 0, which leaves the
  // query off the path.
  const std::uint64_t hop = std::min(whole_number(args, "hop").value_or(0), kMaxHop);
  std::string path = "/explore/deal";
  if (hop > 0) path += "?hop=" + std::to_string(hop);
  const Json page = fetch(base, path, cancel);
  auto items = page_items(page, kDealItems);
  if (!items) throw std::move(items.error());
  Json out = Json::object();
  out["surface"] = kSurface;
  // The size is read before the items are moved out further down; the order matters.
  out["count"] = items->size();
  out["totalHint"] = member(page, "total_hint");
  out["items"] = items_json(std::move(*items));
  out["note"] = kDealNote;
  return out;
}

Json h_explore_search(const Json& args, std::uint64_t expected_generation,
                      const CancelToken& cancel) {
  const std::string base = catalog_base(expected_generation);
  const auto query = text_arg(args, "query", "q");
  if (!query) {
    throw AppError::client(400, "missing_query: pass \"query\" - what to find on the Explore page.");
  }
  std::uint64_t limit = kDefaultLimit;
  // Out-of-range numbers are pulled in, so 0 asks for 1 and 500 for 100. A value that is not a
  // whole number, such as 2.5, leaves the default of 24.
  if (const auto n = whole_number(args, "limit")) limit = std::clamp<std::uint64_t>(*n, 1, kMaxLimit);
  std::string path = "/explore/catalog?q=" + encode_query(*query) + "&rank=v2&limit=" +
                     std::to_string(limit);
  if (const auto category = arg_str(args, "category")) path += "&category=" + encode_query(*category);
  const Json page = fetch(base, path, cancel);
  // The same limit is applied to the answer, in case the service returns more than was asked.
  auto items = page_items(page, static_cast<std::size_t>(limit));
  if (!items) throw std::move(items.error());
  Json out = Json::object();
  out["surface"] = kSurface;
  out["query"] = *query;
  out["count"] = items->size();
  out["matchCount"] = member(page, "match_count");
  out["items"] = items_json(std::move(*items));
  out["note"] = kSearchNote;
  return out;
}

Json h_explore_send_to_board(const Json& args, std::uint64_t expected_generation,
                             const CancelToken& cancel) {
  const Plan plan = make_plan(args, expected_generation);

  std::vector<Skip> skipped;
  std::vector<SavedTile> saved;
  for (const std::string& id : plan.ids) {
    // An id that cannot name a tile costs only itself here, whereas explore_get refuses the call.
    if (id.find_first_of("/?") != std::string::npos || is_dot_id(id)) {
      skipped.push_back({id, std::string(kInvalidId)});
      continue;
    }
    auto record = catalog_get_async(plan.base, tile_path(id), cancel);
    if (!record) {
      // catalog_get_async reports cancellation as an ordinary error value, unlike download_tile,
      // which throws it. This test keeps a cancelled call from running on through the remaining
      // ids.
      if (cancel.is_cancelled()) throw Cancelled(cancel.reason());
      skipped.push_back({id, "catalog fetch failed: " + record.error().message()});
      continue;
    }
    // The view points into this iteration's record, which stays alive until the download is done.
    // A blank cdn_url falls back on thumb_url, so the skip applies only when neither holds text.
    const auto address = first_text(*record, "cdn_url", "thumb_url");
    if (!address) {
      skipped.push_back({id, "tile has no cdn_url"});
      continue;
    }
    const std::string description(first_text(*record, "caption", "source_title").value_or("explore"));
    const std::string name = "explore-" + id + ".jpg";
    auto bytes = download_tile(*address, cancel);
    if (!bytes) {
      skipped.push_back({id, "download failed: " + bytes.error().message()});
      continue;
    }
    // An account error leaves this call as an exception and ends the loop; files stored for
    // earlier tiles remain.
    auto stored = save_tile(plan, name, *bytes, description, expected_generation);
    if (!stored) {
      skipped.push_back({id, std::move(stored.error())});
      continue;
    }
    saved.push_back({id, std::move(*stored)});
  }

  std::vector<board::BoardItem> items;
  {
    // The project is checked again under a fresh write, because downloads have run since make_plan
    // let go of its own. The block ends the write before the answer is shaped.
    auto write = open_write(expected_generation);
    (void)registry::require_project_in_active_org(plan.project_id);
    std::vector<std::string> names;
    names.reserve(saved.size());
    for (const SavedTile& tile : saved) names.push_back(tile.filename);
    // The intake has queued each file's upload already.
    items = board::add_existing_assets_grouped(plan.project_id, names, "References", false);
  }

  Json placed = Json::array();
  for (const SavedTile& tile : saved) {
    // Matched by file name and not by position, since the board may answer fewer items than it was
    // given names. The pointer stays valid because `items` is not changed after this.
    const board::BoardItem* found = nullptr;
    for (const board::BoardItem& item : items) {
      if (item.src && *item.src == tile.filename) {
        found = &item;
        break;
      }
    }
    if (!found) {
      skipped.push_back({tile.id, "the board intake skipped the saved file"});
      continue;
    }
    placed.push_back(Json{{"exploreId", tile.id},
                          {"boardItemId", found->id},
                          {"filename", tile.filename},
                          {"x", found->x.value},
                          {"y", found->y.value}});
  }
  if (placed.empty()) {
    throw AppError::client(422,
                           "no_tiles_placed: every requested Explore tile was skipped; nothing "
                           "reached the Board.");
  }
  Json skips = Json::array();
  for (const Skip& s : skipped) skips.push_back(Json{{"exploreId", s.id}, {"reason", s.reason}});
  Json out = Json::object();
  out["fileId"] = plan.project_id;
  out["fileName"] = plan.title;
  out["placed"] = std::move(placed);
  out["skipped"] = std::move(skips);
  out["note"] = kSendNote;
  return out;
}

}  // namespace zorv::first_party_mcp::explore_catalog
