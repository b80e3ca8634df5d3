// The hosted Explore catalog tools: the pure helpers (encoding, texts, compact tiles, pages, the
// send plan) as tables; the client against fakes on 127.0.0.1 (error answers, the body cap, bad
// JSON, the base's slashes, tiles refused or empty); the request paths and results of the three
// read tools; explore_send_to_board with every skip reason, the References frame on the board,
// the tag records, an account change between two tiles and a crash sweep over a send of two.
#include "media_tools/explore_catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "media_tools/install.hpp"
#include "media_tools/upload.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "types/settings.hpp"
#include "web/public_fetch.hpp"
#include "workspace/paths.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::explore_catalog_test {
namespace {

namespace fs = std::filesystem;
namespace ec = explore_catalog;
using Json = nlohmann::json;
using test::FakeResponse;
using test::RecordedRequest;

// The refusal text for a call whose generation no longer matches the account boundary. It is
// compared as a whole message, so a changed wording breaks several tests at once.
constexpr const char* kAccountRefusal =
    "account changed while an account-scoped operation was in flight";

// Runs f and hands back the message of the AppError it throws. The marker "(no error)" makes a
// missing refusal show up as a plain string mismatch. Exceptions of other types are not caught and
// fail the test themselves.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

// Lists the regular files directly inside dir; folders are left out. The error_code overload turns
// a directory that does not exist into an empty list instead of an exception, which the tests rely
// on when nothing was stored. Names are sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(dir, code)) {
    if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

FakeResponse json_reply(int status, const Json& value) {
  FakeResponse r = FakeResponse::text(status, value.dump());
  r.content_type = "application/json";
  return r;
}

// Builds a raw answer. Empty bytes add no body piece at all, so the answer really has no content.
// With chunked set the body goes out without a declared length, which is how the body cap is
// tested on both routes.
FakeResponse bytes_reply(int status, std::string bytes, bool chunked = false) {
  FakeResponse r;
  r.status = status;
  r.content_type = "application/octet-stream";
  r.chunked = chunked;
  if (!bytes.empty()) r.body.push_back({std::move(bytes)});
  return r;
}

web::AddressPolicy loopback_policy() {
  const web::IpAddress loopback = web::parse_ip_literal("127.0.0.1").value();
  return web::AddressPolicy{
      [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
      [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
        return std::unexpected(std::string("Name or service not known"));
      }};
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(ExploreCatalogHelpers, EncodeQueryBytewise) {
  // Encoding works on single bytes: the two UTF-8 bytes of an accented letter become two escapes,
  // and a lone 0xFF, which is not valid UTF-8, still becomes %FF. A space turns into a plus, so a
  // real plus has to become %2B. The case with a zero byte needs the explicit length 3, since a
  // plain literal would end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"warm studio light", "warm+studio+light"},
      {"a/b", "a%2Fb"},
      {"\n", "%0A"},
      {"\xC3\xA9", "%C3%A9"},
      {"a&b=c", "a%26b%3Dc"},
      {"~x_y.z-", "~x_y.z-"},
      {"AZaz09", "AZaz09"},
      {"?#%+", "%3F%23%25%2B"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ec::encode_query(in), out) << in;
}

TEST(ExploreCatalogHelpers, FirstTextTrimsAndFallsBack) {
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  // A key counts only when its value is a string with something left after trimming; otherwise the
  // second key is tried. So {"a": 7, "b": "y"} gives "y", and an array under "a" gives nothing
  // even though it holds a string. A value that is not an object gives nothing instead of
  // throwing.
  const std::vector<Case> cases = {
      {{{"a", "  x  "}, {"b", "y"}}, "x"},
      {{{"a", "   "}, {"b", " Dusk "}}, "Dusk"},
      {{{"a", 7}, {"b", "y"}}, "y"},
      {{{"a", Json::array({"x"})}}, std::nullopt},
      {{{"b", "\t\n"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({"a"}), std::nullopt},
      {Json("a"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ec::first_text(c.value, "a", "b");
    // The result is copied into an owned std::string so that it can be compared with the expected
    // optional, nullopt included.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.text)
        << c.value.dump();
  }
}

TEST(ExploreCatalogHelpers, CompactItems) {
  // One record that touches each rule: a blank caption that gives way to the trimmed source title,
  // an address with spaces around it, a fractional height, an author that is an object, and two
  // keys (source_url and extra) that must not reach the compact form.
  const Json full = {{"id", 42},
                     {"caption", "   "},
                     {"source_title", " Dusk "},
                     {"category", "Food"},
                     {"tags", {"a", "b"}},
                     {"color_hex", "#aabbcc"},
                     {"width", 1200},
                     {"height", 800.5},
                     {"thumb_url", " https://t.test/t.jpg "},
                     {"cdn_url", "https://c.test/c.jpg"},
                     {"source_platform", "web"},
                     {"source_author", Json::object()},
                     {"source_url", "https://s.test"},
                     {"extra", true}};
  // Comparing the whole object also proves that nothing else is present. Values such as id, tags
  // and sourceAuthor keep their JSON type, while caption and the two addresses are trimmed.
  EXPECT_EQ(ec::compact_item(full), (Json{{"id", 42},
                                          {"caption", "Dusk"},
                                          {"category", "Food"},
                                          {"tags", {"a", "b"}},
                                          {"colorHex", "#aabbcc"},
                                          {"width", 1200},
                                          {"height", 800.5},
                                          {"thumbUrl", "https://t.test/t.jpg"},
                                          {"cdnUrl", "https://c.test/c.jpg"},
                                          {"sourcePlatform", "web"},
                                          {"sourceAuthor", Json::object()}}));

  // One address shows under both keys; missing keys are null.
  const Json thumb_only = ec::compact_item({{"id", "t1"}, {"thumb_url", "https://t.test/a"}});
  EXPECT_EQ(thumb_only["thumbUrl"], "https://t.test/a");
  EXPECT_EQ(thumb_only["cdnUrl"], "https://t.test/a");
  EXPECT_TRUE(thumb_only["tags"].is_null());
  EXPECT_TRUE(thumb_only["caption"].is_null());
  // The key set is fixed at eleven whatever the record holds; an absent value is shown as null,
  // not left out, so readers can index each key without checking for it.
  EXPECT_EQ(thumb_only.size(), 11u);
  const Json cdn_only = ec::compact_item({{"cdn_url", "https://c.test/a"}});
  EXPECT_EQ(cdn_only["thumbUrl"], "https://c.test/a");
  EXPECT_TRUE(cdn_only["id"].is_null());

  // Anything that is not an object is a record of nothing.
  for (const Json& odd : {Json(), Json(3), Json::array({1})}) {
    const Json item = ec::compact_item(odd);
    EXPECT_EQ(item.size(), 11u);
    for (const auto& [key, value] : item.items()) EXPECT_TRUE(value.is_null()) << key;
  }
}

// A page is cut to the limit from the front and keeps its order: 30 items with a limit of 24 give
// ids 0 to 23. A limit above the size returns what there is, and an empty array is a valid page of
// nothing.
TEST(ExploreCatalogHelpers, PageItems) {
  Json page = {{"items", Json::array()}};
  for (int i = 0; i < 30; ++i) page["items"].push_back({{"id", i}});
  const auto first = ec::page_items(page, 24);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ((*first)[i]["id"], i);
  EXPECT_EQ(ec::page_items(page, 100)->size(), 30u);
  EXPECT_EQ(ec::page_items({{"items", Json::array()}}, 5)->size(), 0u);

  // An items value of the wrong type, a missing items key and a page that is not an object all
  // give the same network error, so a malformed answer is never mistaken for an empty result.
  for (const Json& bad : {Json{{"items", Json::object()}}, Json{{"other", Json::array()}},
                          Json::array(), Json("items")}) {
    const auto got = ec::page_items(bad, 24);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().message(), "network: explore catalog response: expected an items array");
  }
}

TEST(ExploreCatalogHelpers, SendPlanIds) {
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  // Ids are trimmed first and then deduplicated, keeping the first occurrence and the caller's
  // order: "b", "a", " b", "A" gives b, a, A, because the comparison is case sensitive. Entries
  // that are not strings are passed over without an error, and an itemIds value that is no array
  // plans nothing.
  std::vector<Case> cases = {
      {{{"itemIds", {"  a  ", "a", "", 7, "b"}}}, {"a", "b"}},
      {{{"itemIds", {"b", "a", " b", "A"}}}, {"b", "a", "A"}},
      {{{"itemIds", {"  ", "\t"}}}, {}},
      {{{"itemIds", {1, 2, nullptr}}}, {}},
      {{{"itemIds", "a"}}, {}},
      {Json::object(), {}},
  };
  // Twenty-five strings that trim to twenty-four distinct ids.
  Json padded = Json::array();
  std::vector<std::string> want;
  for (int i = 0; i < 24; ++i) {
    padded.push_back("id" + std::to_string(i));
    want.push_back("id" + std::to_string(i));
  }
  // This entry trims to id0, which is already planned. The list then has 25 entries but 24
  // distinct ids and is accepted, which shows that the limit applies after trimming and
  // deduplication.
  padded.push_back(" id0 ");
  cases.push_back({{{"itemIds", padded}}, want});
  for (const Case& c : cases) EXPECT_EQ(ec::plan_item_ids(c.args), c.ids) << c.args.dump();

  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back("id" + std::to_string(i));
  // With 25 distinct ids the plan is refused as a whole; it is not shortened to the first 24.
  EXPECT_EQ(error_of([&] { ec::plan_item_ids({{"itemIds", many}}); }),
            "request rejected (400): too_many_items: add at most 24 Explore references per call. "
            "Nothing was added.");
}

// ---------------------------------------------------------------------------------------------
// The client

class ExploreCatalogClient : public test::TempRootTest {
 protected:
  // The download policy is set through a global test hook, so TearDown has to clear it again or
  // later tests would inherit the loopback exception.
  void SetUp() override { set_download_policy_for_test(loopback_policy()); }
  void TearDown() override { set_download_policy_for_test(std::nullopt); }
  test::FakeHttpServer srv;
};

TEST_F(ExploreCatalogClient, ErrorAnswersCarryTheirStatusAndAtMost240Characters) {
  srv.push(bytes_reply(404, ""));
  auto empty = ec::catalog_get_async(srv.url(""), "/explore/refs/x");
  ASSERT_FALSE(empty);
  // An HTTP error status becomes a Client error that carries the status, and an empty body is
  // replaced by a text naming the status. Transport and parse failures further down are network
  // errors instead.
  ASSERT_TRUE(empty.error().get<app_error::Client>());
  EXPECT_EQ(empty.error().get<app_error::Client>()->status, 404);
  EXPECT_EQ(empty.error().message(), "request rejected (404): explore catalog HTTP 404");

  // Cut in characters, not bytes: 300 two-byte characters give 240 of them.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "\xC3\xA9";
  srv.push(bytes_reply(500, long_body));
  auto cut = ec::catalog_get_async(srv.url(""), "/explore/deal");
  ASSERT_FALSE(cut);
  const auto* client = cut.error().get<app_error::Client>();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->status, 500);
  // The body is 600 bytes long. 240 characters of two bytes each are 480 bytes, so the cut falls
  // between characters; a cut at 240 bytes would have kept only 120 of them.
  EXPECT_EQ(client->text, long_body.substr(0, 480));

  // Invalid bytes are replaced, and white space is kept as it is.
  srv.push(bytes_reply(503, "  busy \xff"));
  // The stray 0xFF comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, so
  // the text can be put into JSON. The two leading spaces show that error texts are not trimmed,
  // unlike captions and ids.
  EXPECT_EQ(ec::catalog_get_async(srv.url(""), "/x").error().get<app_error::Client>()->text,
            "  busy \xEF\xBF\xBD");

  // A 2xx that is not JSON.
  srv.push(bytes_reply(200, "<html>"));
  const auto html = ec::catalog_get_async(srv.url(""), "/x");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().get<app_error::Network>());
  // Only the prefix is compared, because the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(html.error().message().starts_with("network: explore catalog JSON: "))
      << html.error().message();

  // Nothing listening.
  const auto closed_port = test::closed_loopback_port();
  const auto refused = ec::catalog_get_async(
      "http://127.0.0.1:" + std::to_string(closed_port.port()), "/explore/deal");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("network: explore catalog: "))
      << refused.error().message();
}

TEST_F(ExploreCatalogClient, TheBaseLosesEveryTrailingSlashAndNoCredentialsAreSent) {
  srv.push(json_reply(200, {{"items", Json::array()}}));
  // The base ends in three slashes here. If even one survived, the recorded target would start
  // with two slashes and the comparison below would fail. The query string has to arrive exactly
  // as it was passed in, with no second encoding.
  const auto got = ec::catalog_get_async(srv.url("") + "///", "/explore/catalog?q=a+b&rank=v2");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Json{{"items", Json::array()}}));
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].method, "GET");
  EXPECT_EQ(srv.requests()[0].target, "/explore/catalog?q=a+b&rank=v2");
  EXPECT_FALSE(srv.requests()[0].has_header("authorization"));
  EXPECT_FALSE(srv.requests()[0].has_header("cookie"));
}

TEST_F(ExploreCatalogClient, TheBodyCapOfFourMebibytes) {
  // A JSON document of exactly the cap is read; one byte more is refused, whether the length is
  // declared or the body streams in.
  auto document = [](std::size_t size) {
    // Pads a valid document to an exact size. Head and tail take 19 and 2 bytes, so a document at
    // the cap holds 4194283 padding characters. A size below 21 would wrap the unsigned
    // subtraction.
    const std::string head = "{\"items\":[],\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The two rounds differ in where an oversized body can be noticed: from the declared length up
  // front, or only by counting bytes as the chunks arrive. Both have to end in the same message.
  for (const bool chunked : {false, true}) {
    srv.push(bytes_reply(200, document(ec::kCatalogBodyCap), chunked));
    const auto at_cap = ec::catalog_get_async(srv.url(""), "/explore/deal");
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    EXPECT_TRUE((*at_cap)["items"].is_array());

    srv.push(bytes_reply(200, document(ec::kCatalogBodyCap + 1), chunked));
    const auto over = ec::catalog_get_async(srv.url(""), "/explore/deal");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "network: explore catalog body refused: response exceeded 4194304 bytes");
  }
}

TEST_F(ExploreCatalogClient, TilesAreRefusedWhenNotFoundEmptyOrNotPublic) {
  // A refusal with a body that never ends: the tile's answer comes on the head alone.
  srv.push(FakeResponse::endless(403, "forbidden"));
  // Reading the body before looking at the status would never finish here, because the fake keeps
  // sending.
  const auto forbidden = ec::download_tile(srv.url("/t/a.jpg"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "network: explore tile HTTP 403");

  srv.push(bytes_reply(200, ""));
  // A 200 with no bytes is an error, so an empty file never counts as a downloaded tile.
  EXPECT_EQ(ec::download_tile(srv.url("/t/b.jpg")).error().message(),
            "network: explore tile was empty");

  srv.push(bytes_reply(200, "jpeg-bytes"));
  EXPECT_EQ(ec::download_tile(srv.url("/t/c.jpg")).value(), "jpeg-bytes");

  // Without the test policy the loopback fake is a private address and is never dialled.
  set_download_policy_for_test(std::nullopt);
  // The request count is taken before the call so that the last check can show that the address
  // was refused before any connection reached the server, not after an answer came back.
  const std::size_t before = srv.requests().size();
  const auto private_host = ec::download_tile(srv.url("/t/d.jpg"));
  ASSERT_FALSE(private_host);
  EXPECT_EQ(private_host.error().message(),
            "network: explore tile: remote URL resolves to non-public address 127.0.0.1");
  EXPECT_EQ(srv.requests().size(), before);
}

// ---------------------------------------------------------------------------------------------
// The read tools

// A data root whose settings point the catalog at the fake, and a project.
class ExploreCatalogTools : public test::TempRootTest {
 protected:
  // Order matters here: the settings must be stored before a handler runs, since the catalog base
  // comes from sync_server_url. The stored address ends in two slashes on purpose, so each request
  // path checked in these tests also depends on the base losing them.
  void SetUp() override {
    types::Settings settings;
    settings.sync_server_url = srv.url("/") + "/";
    ASSERT_TRUE(workspace::save_settings(settings));
    set_download_policy_for_test(loopback_policy());
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    images_ = project_images_dir(project_);
  }
  void TearDown() override { set_download_policy_for_test(std::nullopt); }

  // Reads the current generation at the moment of the call. A test that needs an outdated one has
  // to keep the value in a variable before it starts a transition.
  std::uint64_t gen() const { return account_boundary::generation(); }
  std::string last_target() const {
    const auto requests = srv.requests();
    return requests.empty() ? std::string("(none)") : requests.back().target;
  }

  test::FakeHttpServer srv;
  std::string project_;
  fs::path images_;
};

TEST_F(ExploreCatalogTools, RequestPathsOfEveryArgumentRule) {
  // One answer that suits all three read tools: explore_get accepts it as a record, and the other
  // two find their items array. That lets the table concentrate on the request line.
  srv.set_fallback([](const RecordedRequest&) {
    return json_reply(200, {{"id", "x"}, {"items", Json::array()}});
  });
  using Handler = Json (*)(const Json&, std::uint64_t, const CancelToken&);
  struct Case {
    Handler handler;
    Json args;
    std::string target;
  };
  // Ids are trimmed, a blank id gives way to itemId, and "..." is an ordinary id. hop is sent only
  // when it is a positive JSON integer and is capped at 3, so 2.0 and "2" are dropped while the
  // largest 64-bit value becomes 3. limit takes integers from 0 up, held to 1 to 100: 0 becomes 1
  // and 500 becomes 100, whereas -3 and 2.0 fall back to 24. A blank or non-string category is
  // left out.
  const std::vector<Case> cases = {
      {ec::h_explore_get, {{"itemId", "  abc  "}}, "/explore/refs/abc"},
      {ec::h_explore_get, {{"id", "   "}, {"itemId", "x"}}, "/explore/refs/x"},
      {ec::h_explore_get, {{"id", "a b"}}, "/explore/refs/a+b"},
      {ec::h_explore_get, {{"id", "\xC3\xA9~1"}}, "/explore/refs/%C3%A9~1"},
      {ec::h_explore_get, {{"id", "..."}}, "/explore/refs/..."},
      {ec::h_explore_deal, Json::object(), "/explore/deal"},
      {ec::h_explore_deal, {{"hop", 0}}, "/explore/deal"},
      {ec::h_explore_deal, {{"hop", -1}}, "/explore/deal"},
      {ec::h_explore_deal, {{"hop", 1.5}}, "/explore/deal"},
      {ec::h_explore_deal, {{"hop", 2.0}}, "/explore/deal"},
      {ec::h_explore_deal, {{"hop", "2"}}, "/explore/deal"},
      {ec::h_explore_deal, {{"hop", 2}}, "/explore/deal?hop=2"},
      {ec::h_explore_deal, {{"hop", 7}}, "/explore/deal?hop=3"},
      {ec::h_explore_deal, Json::parse(R"({"hop": 18446744073709551615})"), "/explore/deal?hop=3"},
      {ec::h_explore_search, {{"q", "warm light"}, {"limit", 0}},
       "/explore/catalog?q=warm+light&rank=v2&limit=1"},
      {ec::h_explore_search, {{"query", "x"}, {"limit", 500}, {"category", "  Food  "}},
       "/explore/catalog?q=x&rank=v2&limit=100&category=Food"},
      {ec::h_explore_search, {{"query", ""}, {"q", "dusk"}}, "/explore/catalog?q=dusk&rank=v2&limit=24"},
      {ec::h_explore_search, {{"query", "a"}, {"limit", 2.0}}, "/explore/catalog?q=a&rank=v2&limit=24"},
      {ec::h_explore_search, {{"query", "a"}, {"limit", -3}}, "/explore/catalog?q=a&rank=v2&limit=24"},
      {ec::h_explore_search, {{"query", "a"}, {"limit", 100}}, "/explore/catalog?q=a&rank=v2&limit=100"},
      {ec::h_explore_search, {{"query", "a"}, {"category", "  "}}, "/explore/catalog?q=a&rank=v2&limit=24"},
      {ec::h_explore_search, {{"query", "a"}, {"category", 5}}, "/explore/catalog?q=a&rank=v2&limit=24"},
      {ec::h_explore_search, {{"query", "a"}, {"category", "F&B"}},
       "/explore/catalog?q=a&rank=v2&limit=24&category=F%26B"},
  };
  for (const Case& c : cases) {
    const std::size_t before = srv.requests().size();
    // The token is passed explicitly because a default argument cannot be used through a function
    // pointer.
    c.handler(c.args, gen(), CancelToken::never());
    // Each call makes exactly one request, so the target read next belongs to this case and not to
    // an earlier one.
    EXPECT_EQ(srv.requests().size(), before + 1) << c.args.dump();
    EXPECT_EQ(last_target(), c.target) << c.args.dump();
  }
}

TEST_F(ExploreCatalogTools, ArgumentRefusalsSendNothing) {
  using Handler = Json (*)(const Json&, std::uint64_t, const CancelToken&);
  const std::string missing_id =
      "request rejected (400): missing_id: pass the catalog tile \"id\" (explore_deal / "
      "explore_search show ids).";
  const std::string invalid = "request rejected (400): invalid catalog id";
  const std::string missing_query =
      "request rejected (400): missing_query: pass \"query\" - what to find on the Explore page.";
  struct Case {
    Handler handler;
    Json args;
    std::string error;
  };
  // A blank or non-string id counts as missing, not as invalid. explore_get also refuses an
  // ampersand, whereas explore_send_to_board accepts "a&b" and encodes it, so the two do not share
  // one id rule.
  const std::vector<Case> cases = {
      {ec::h_explore_get, Json::object(), missing_id},
      {ec::h_explore_get, {{"id", "   "}}, missing_id},
      {ec::h_explore_get, {{"id", 7}}, missing_id},
      {ec::h_explore_get, {{"id", "a&b"}}, invalid},
      {ec::h_explore_get, {{"id", "a/b"}}, invalid},
      {ec::h_explore_get, {{"id", "a?b"}}, invalid},
      // Path steps once they are in the request path: another document than a tile.
      {ec::h_explore_get, {{"id", " . "}}, invalid},
      {ec::h_explore_get, {{"itemId", ".."}}, invalid},
      {ec::h_explore_search, Json::object(), missing_query},
      {ec::h_explore_search, {{"query", " "}, {"q", "\t"}}, missing_query},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { c.handler(c.args, gen(), CancelToken::never()); }), c.error)
        << c.args.dump();
  }
  // A generation that is already stale: refused before anything else.
  const std::uint64_t stale = gen();
  { auto transition = account_boundary::begin_transition(); }
  // The transition object has already been destroyed when these calls run, so they are refused
  // because the generation moved on, not because a change is still in progress.
  EXPECT_EQ(error_of([&] { ec::h_explore_deal(Json::object(), stale); }), kAccountRefusal);
  EXPECT_EQ(error_of([&] { ec::h_explore_get({{"id", "a"}}, stale); }), kAccountRefusal);
  // Covers the whole table above as well as the stale calls: no refusal in this test may cost a
  // request.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ExploreCatalogTools, ResultsOfTheThreeReadTools) {
  Json page = {{"items", Json::array()}, {"total_hint", "many"}, {"match_count", 3}};
  for (int i = 0; i < 60; ++i) page["items"].push_back({{"id", "t" + std::to_string(i)}});
  srv.push(json_reply(200, page));
  const Json deal = ec::h_explore_deal({{"hop", 1}}, gen());
  // The page holds 60 items and the deal is cut to 48, so the last id is t47. count is the number
  // of items returned, not the number the server sent.
  EXPECT_EQ(deal["count"], 48);
  EXPECT_EQ(deal["items"].size(), 48u);
  EXPECT_EQ(deal["items"][47]["id"], "t47");
  // The hint is a string here and passes through as it came; nothing requires it to be a number.
  EXPECT_EQ(deal["totalHint"], "many");
  EXPECT_EQ(deal["surface"], "hosted Explore catalog (Inspo / Explore page)");
  EXPECT_EQ(deal["note"],
            "This is the hosted catalog the Inspo tab shows. inspo_list is the local vault only. "
            "explore_send_to_board pulls tiles onto the Board.");
  EXPECT_EQ(deal.size(), 5u);

  srv.push(json_reply(200, page));
  // The server ignores the limit and sends 60 items again, so the five in the result show that the
  // tool cuts the page itself as well as sending limit=5.
  const Json search = ec::h_explore_search({{"query", "  neon sign  "}, {"limit", 5}}, gen());
  EXPECT_EQ(search["query"], "neon sign");
  EXPECT_EQ(search["count"], 5);
  // matchCount is the server's match_count and is independent of count: 3 against 5 in this
  // made-up page.
  EXPECT_EQ(search["matchCount"], 3);
  EXPECT_EQ(search["note"],
            "Catalog search, not the local vault. explore_get for one tile; explore_send_to_board "
            "to place tiles.");
  EXPECT_EQ(search.size(), 6u);
  EXPECT_EQ(last_target(), "/explore/catalog?q=neon+sign&rank=v2&limit=5");

  // No hint or count in the page: null.
  srv.push(json_reply(200, {{"items", Json::array()}}));
  const Json bare = ec::h_explore_deal(Json::object(), gen());
  EXPECT_TRUE(bare["totalHint"].is_null());
  EXPECT_EQ(bare["count"], 0);
  srv.push(json_reply(200, {{"items", Json::object()}}));
  EXPECT_EQ(error_of([&] { ec::h_explore_search({{"query", "a"}}, gen()); }),
            "network: explore catalog response: expected an items array");

  srv.push(json_reply(200, {{"id", "r1"},
                            {"source_title", "  Title  "},
                            {"source_url", 5},
                            {"cdn_url", "https://c.test/r1.jpg"}}));
  const Json one = ec::h_explore_get({{"id", "r1"}}, gen());
  // The source title is returned untouched, spaces included, while the caption derived from it is
  // trimmed. A source_url that is not a string is likewise passed on as it is.
  EXPECT_EQ(one["sourceTitle"], "  Title  ");
  EXPECT_EQ(one["caption"], "Title");
  EXPECT_EQ(one["sourceUrl"], 5);
  EXPECT_EQ(one["thumbUrl"], "https://c.test/r1.jpg");
  EXPECT_EQ(one["surface"], "hosted Explore catalog");
  // The eleven compact keys plus sourceTitle, sourceUrl and surface.
  EXPECT_EQ(one.size(), 14u);

  // An error answer passes through unchanged.
  srv.push(bytes_reply(404, "no such tile"));
  EXPECT_EQ(error_of([&] { ec::h_explore_get({{"id", "gone"}}, gen()); }),
            "request rejected (404): no such tile");
}

TEST_F(ExploreCatalogTools, ThroughTheDispatcher) {
  // The tests above call the handlers directly; the dispatcher can only find them by name once
  // they are installed.
  install_media_tools_handlers();
  srv.push(json_reply(200, {{"items", {{{"id", "a"}}}}, {"match_count", 1}}));
  const Json ok = call_tool_at_with_design_context("zorv-media", "explore_search",
                                                   {{"query", "studio portrait"}, {"limit", 12}},
                                                   gen(), std::nullopt)
                      .value();
  EXPECT_FALSE(ok.contains("isError"));
  EXPECT_EQ(ok["structuredContent"]["items"][0]["id"], "a");
  EXPECT_EQ(last_target(), "/explore/catalog?q=studio+portrait&rank=v2&limit=12");

  const Json refused = call_tool_at_with_design_context("zorv-media", "explore_get",
                                                        {{"id", ".."}}, gen(), std::nullopt)
                           .value();
  // A refusal is still a value at the dispatcher: the result is marked with isError and carries
  // the error as JSON text. The message there is the bare text, without the "request rejected
  // (400): " prefix that AppError::message() adds.
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(Json::parse(refused["content"][0]["text"].get<std::string>()),
            (Json{{"error", "tool_error"}, {"message", "invalid catalog id"}}));
  reset_handler_families();
}

// ---------------------------------------------------------------------------------------------
// Send to board

// A catalog of records by id and tiles by path, both on the one fake.
class ExploreSendToBoard : public ExploreCatalogTools {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since it stores the settings and creates the project that
    // the sends use.
    ExploreCatalogTools::SetUp();
    srv.set_fallback([this](const RecordedRequest& req) { return answer(req); });
  }

  // Serves both kinds of address from the maps. The id is cut from the raw target, still
  // percent-encoded, so the maps are keyed by encoded ids: "a&b" is found under "a%26b". An
  // unknown record gives a 404 with a text, an unknown tile a 404 with no body.
  FakeResponse answer(const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    // The hook runs while mu_ is held, and std::mutex is not recursive, so a hook must not call
    // tile() or record_only().
    if (on_request_) on_request_(req);
    const std::string refs = "/explore/refs/";
    if (req.path.starts_with(refs)) {
      const auto it = records_.find(req.target.substr(refs.size()));
      if (it == records_.end()) return bytes_reply(404, "no such tile");
      return json_reply(200, it->second);
    }
    const auto tile = tiles_.find(req.target);
    if (tile == tiles_.end()) return bytes_reply(404, "");
    return bytes_reply(200, tile->second);
  }

  // A record whose image is served at /tiles/<id>.jpg with these bytes.
  void tile(const std::string& encoded_id, std::string bytes, Json record = Json::object()) {
    std::lock_guard lock(mu_);
    const std::string path = "/tiles/" + encoded_id + ".jpg";
    // An address given by the test is kept. That is how a record with only a thumb_url is made,
    // which checks that the send falls back to it.
    if (!record.contains("cdn_url") && !record.contains("thumb_url")) record["cdn_url"] = srv.url(path);
    records_[encoded_id] = std::move(record);
    tiles_[path] = std::move(bytes);
  }
  void record_only(const std::string& encoded_id, Json record) {
    std::lock_guard lock(mu_);
    records_[encoded_id] = std::move(record);
  }

  // Always uses the current generation, so tests of a stale one call the handler directly.
  Json send(const Json& ids) const {
    return ec::h_explore_send_to_board({{"projectId", project_}, {"itemIds", ids}}, gen());
  }

  std::mutex mu_;
  std::map<std::string, Json> records_;
  std::map<std::string, std::string> tiles_;
  std::function<void(const RecordedRequest&)> on_request_;
};

TEST_F(ExploreSendToBoard, PlacesSavedTilesInOneReferencesFrameAndReportsEverySkip) {
  tile("sun", std::string(70000, 's'), {{"caption", "  Sunset  "}});
  tile("a%26b", "amp-bytes", {{"source_title", " Harbour lights "}});
  tile("thumb", "thumb-bytes", {{"thumb_url", srv.url("/tiles/thumb.jpg")}});
  // Two different failures are prepared here. noaddr has a record without any address, so no
  // download can be tried; gone has a record whose address leads to a 404.
  record_only("noaddr", {{"caption", "nothing to show"}});
  record_only("gone", {{"cdn_url", srv.url("/tiles/missing.jpg")}});
  // A name the intake cannot store.
  tile("n%00l", "nul-bytes");

  // Twelve entries, eleven distinct ids: the second "sun" is dropped by the plan, three tiles are
  // placed and eight are skipped. " a&b " is trimmed before it is looked up and reported.
  const Json out = send({"sun", "a/b", "a?b", ".", "..", "missing", "noaddr", "gone", " a&b ",
                         std::string("n\0l", 3), "thumb", "sun"});
  EXPECT_EQ(out["fileId"], project_);
  EXPECT_EQ(out["fileName"], "Harbour");
  EXPECT_EQ(out["note"],
            "Hosted Explore tiles were copied into Assets and placed in a References frame on "
            "the Board.");
  // The skips are in the order of the request, each with the id as planned and a reason that tells
  // the stage: the id check, the catalog fetch, the missing address, the download or the image
  // intake. The whole array is compared, so the duplicate may not appear as a skip either.
  EXPECT_EQ(out["skipped"], (Json{{{"exploreId", "a/b"}, {"reason", "invalid catalog id"}},
                                  {{"exploreId", "a?b"}, {"reason", "invalid catalog id"}},
                                  {{"exploreId", "."}, {"reason", "invalid catalog id"}},
                                  {{"exploreId", ".."}, {"reason", "invalid catalog id"}},
                                  {{"exploreId", "missing"},
                                   {"reason", "catalog fetch failed: request rejected (404): no such tile"}},
                                  {{"exploreId", "noaddr"}, {"reason", "tile has no cdn_url"}},
                                  {{"exploreId", "gone"},
                                   {"reason", "download failed: network: explore tile HTTP 404"}},
                                  {{"exploreId", std::string("n\0l", 3)},
                                   {"reason", "image intake refused: io: Invalid name: \"explore-n\\0l.jpg\""}}}));

  // The ids with "/", "?" or dots were never asked for.
  for (const RecordedRequest& req : srv.requests()) {
    // These two targets are what "/explore/refs/." and "/explore/refs/.." turn into once the dot
    // segments are resolved. Percent-encoding does not help against that, because a dot is an
    // unreserved character and stays as it is.
    EXPECT_NE(req.target, "/explore/refs/");
    EXPECT_NE(req.target, "/explore/");
    EXPECT_EQ(req.target.find("a%2Fb"), std::string::npos);
  }

  const Json& placed = out["placed"];
  ASSERT_EQ(placed.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"sun", "explore-sun.jpg"}, {"a&b", "explore-a&b.jpg"}, {"thumb", "explore-thumb.jpg"}};
  const board::Board board = board::load_board(project_);
  // Points into board.items, which stays valid because board is const and lives to the end of the
  // test.
  const board::BoardItem* frame = nullptr;
  for (const auto& item : board.items) {
    if (item.kind == "frame") frame = &item;
  }
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->text, "References");
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(placed[i]["exploreId"], want[i].first);
    EXPECT_EQ(placed[i]["filename"], want[i].second);
    const auto item = std::find_if(board.items.begin(), board.items.end(), [&](const auto& it) {
      return it.id == placed[i]["boardItemId"].get<std::string>();
    });
    ASSERT_NE(item, board.items.end());
    EXPECT_EQ(item->src, want[i].second);
    // Each photo has to belong to the frame by its group id; lying inside its area would not be
    // enough.
    EXPECT_EQ(item->group_id, frame->id);
    // The position is compared at float precision. A coordinate that was rounded to float in the
    // result can differ from the same one held at a higher precision.
    EXPECT_EQ(placed[i]["x"], static_cast<float>(item->x));
    EXPECT_EQ(placed[i]["y"], static_cast<float>(item->y));
  }
  // Three photos and one frame: the skipped tiles leave no placeholder on the board.
  EXPECT_EQ(board.items.size(), 4u);
  EXPECT_EQ(test::slurp(images_ / "explore-sun.jpg"), std::string(70000, 's'));
  EXPECT_EQ(test::slurp(images_ / "explore-thumb.jpg"), "thumb-bytes");
  // The list is exact, so the refused intake of the name with the zero byte left no file behind.
  EXPECT_EQ(names_in(images_),
            (std::vector<std::string>{"explore-a&b.jpg", "explore-sun.jpg", "explore-thumb.jpg"}));

  // Tag records: "explore" and the caption, else the source title, else "explore".
  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"explore-sun.jpg", "Sunset"}, {"explore-a&b.jpg", "Harbour lights"},
      {"explore-thumb.jpg", "explore"}};
  for (const auto& [file, description] : descriptions) {
    const registry::AssetTags tags = registry::load_asset_tags(project_, file);
    EXPECT_EQ(tags.tags, std::vector<std::string>{"explore"}) << file;
    EXPECT_TRUE(tags.colors.empty());
    // The caption comes out trimmed ("Sunset"), and so does the source title used in its place.
    // The thumb record has neither and gets the fixed word.
    EXPECT_EQ(tags.description, description) << file;
  }

  // The same id again: a second file under the intake's clash name, in the same frame.
  const Json again = send({"sun"});
  ASSERT_EQ(again["placed"].size(), 1u);
  // Deduplication works within one call only. A repeated send stores the image again under a new
  // name instead of overwriting the first file or skipping the tile.
  EXPECT_EQ(again["placed"][0]["filename"], "explore-sun (2).jpg");
  EXPECT_EQ(again["skipped"], Json::array());
  std::size_t frames = 0;
  // Adds the comparison as 0 or 1, so the sum is the number of frames. Only one may exist, because
  // the second send reuses the References frame.
  for (const auto& item : board::load_board(project_).items) frames += item.kind == "frame";
  EXPECT_EQ(frames, 1u);
}

TEST_F(ExploreSendToBoard, PlanningRefusalsComeBeforeAnyRequest) {
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back("id" + std::to_string(i));
  const std::string missing =
      "request rejected (400): missing_item_ids: choose catalog ids from explore_deal or "
      "explore_search.";
  // Ids that are blank or not strings leave an empty plan, which gets the same answer as an empty
  // list. Too many ids refuse the whole call before the first tile.
  const std::vector<std::pair<Json, std::string>> cases = {
      {many,
       "request rejected (400): too_many_items: add at most 24 Explore references per call. "
       "Nothing was added."},
      {Json::array(), missing},
      {{"  ", ""}, missing},
      {{1, 2}, missing},
  };
  for (const auto& [ids, error] : cases) EXPECT_EQ(error_of([&] { send(ids); }), error) << ids.dump();
  // Only the status is checked for an unknown project, as the rest of the text is not this test's
  // concern.
  EXPECT_TRUE(error_of([&] {
                ec::h_explore_send_to_board({{"projectId", "no-such"}, {"itemIds", {"a"}}}, gen());
              }).starts_with("request rejected (404)"));
  // The old generation is kept and passed to the handler directly, because send() would read the
  // new one and get past the check.
  const std::uint64_t stale = gen();
  { auto transition = account_boundary::begin_transition(); }
  EXPECT_EQ(error_of([&] {
              ec::h_explore_send_to_board({{"projectId", project_}, {"itemIds", {"a"}}}, stale);
            }),
            kAccountRefusal);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(names_in(images_).empty());
}

TEST_F(ExploreSendToBoard, EveryTileSkippedIs422AndStoresNothing) {
  record_only("noaddr", Json::object());
  // One id fails the id check, one the catalog fetch and one for want of an address. Single skips
  // are reported in the result, but when no tile is left the call itself fails.
  EXPECT_EQ(error_of([&] { send({"a/b", "missing", "noaddr"}); }),
            "request rejected (422): no_tiles_placed: every requested Explore tile was skipped; "
            "nothing reached the Board.");
  EXPECT_TRUE(names_in(images_).empty());
  // No items at all means that no empty References frame was left either; the frame must not be
  // made before there is a tile to put into it.
  EXPECT_TRUE(board::load_board(project_).items.empty());
}

TEST_F(ExploreSendToBoard, AnAccountChangeAfterTheFirstSavedTileEndsTheCall) {
  tile("one", "one-bytes");
  tile("two", "two-bytes");
  // Starts at a value the test cannot expect, so a hook that never fires fails the check for 0
  // below instead of passing by accident.
  std::size_t writes_at_change = 99;
  // The change is triggered by the record request for the second tile. By then the first one is
  // downloaded and stored, which places the change exactly between the two.
  on_request_ = [&](const RecordedRequest& req) {
    if (req.target != "/explore/refs/two") return;
    writes_at_change = account_boundary::active_writes_for_testing();
    auto transition = account_boundary::begin_transition();
  };
  const board::Board before = board::load_board(project_);
  // A changed account ends the whole call. It must not be turned into a skip reason for "two", as
  // an ordinary fetch failure would be.
  EXPECT_EQ(error_of([&] { send({"one", "two"}); }), kAccountRefusal);
  // No account write may be open while the tool waits for the network; each one has to be finished
  // before the next request goes out.
  EXPECT_EQ(writes_at_change, 0u);
  // The image already stored stays, but the board equals its earlier state, because placing
  // happens only after the tiles have been gathered and is refused for the new account.
  EXPECT_EQ(names_in(images_), std::vector<std::string>{"explore-one.jpg"});
  EXPECT_EQ(test::slurp(images_ / "explore-one.jpg"), "one-bytes");
  EXPECT_EQ(board::load_board(project_), before);
}

TEST_F(ExploreSendToBoard, ACrashAnywhereLeavesWholeImagesAndABoardBeforeOrAfter) {
  // The two images differ in length and in content, so a truncated file or one holding the other's
  // bytes is noticed.
  const std::string one(40000, '1');
  const std::string two(50000, '2');
  tile("one", one);
  tile("two", two);
  test::CrashSweep sweep;
  // Returns the project to the state before a send. Images left by an earlier pass would push the
  // next one to clash names such as "explore-one (2).jpg", which the check does not accept.
  sweep.setup = [&] {
    fs::remove_all(images_);
    // Back to no board at all: the board file and its backups.
    const fs::path dir = workspace::project_dir_path(project_);
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("board")) fs::remove_all(entry.path());
    }
    // An ASSERT leaves only this lambda, not the test, and needs a function that returns void.
    ASSERT_TRUE(board::load_board(project_).items.empty());
  };
  sweep.operation = [&] { (void)send({"one", "two"}); };
  // Clears away the folders an interrupted write leaves behind, as happens before the data is used
  // again. The check then looks at the state after recovery.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::sweep_write_folders(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "crash before step " << at.step);
    const std::map<std::string, std::string> whole = {{"explore-one.jpg", one},
                                                      {"explore-two.jpg", two}};
    // Either image may be missing after a crash, but one that is present under its final name must
    // be complete, and no other file may be there.
    for (const std::string& name : names_in(images_)) {
      ASSERT_TRUE(whole.contains(name)) << name;
      EXPECT_EQ(test::slurp(images_ / name), whole.at(name)) << name;
    }
    board::Board board;
    // The board has to load after any crash. It is declared outside the macro so that it stays
    // usable below.
    ASSERT_NO_THROW(board = board::load_board(project_));
    std::vector<std::string> photos;
    std::string frame_id;
    for (const auto& item : board.items) {
      if (item.kind == "frame") frame_id = item.id;
      if (item.kind == "photo") photos.push_back(item.src.value_or(""));
    }
    // With no photos the board must be wholly empty, so a frame alone counts as a half-finished
    // state. It is also only allowed when the send did not run to its end.
    if (photos.empty()) {
      EXPECT_TRUE(board.items.empty());
      EXPECT_FALSE(at.completed);
    } else {
      // If any photo is there, both must be, in the order of the request: the frame and its photos
      // reach the board in one write.
      EXPECT_EQ(photos, (std::vector<std::string>{"explore-one.jpg", "explore-two.jpg"}));
      for (const auto& item : board.items) {
        if (item.kind == "photo") EXPECT_EQ(item.group_id, frame_id);
      }
    }
    if (at.completed) EXPECT_EQ(photos.size(), 2u);
  };
  // The lower bound keeps the test from passing when the sweep covered next to nothing.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::first_party_mcp::explore_catalog_test
