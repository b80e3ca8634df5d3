// The update check against loopback update servers, its version order and artifact choice, and
// the rolling update error log.

#include "app_update/app_update.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_harness.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"
#include "support/test_tls.hpp"
#include "sync/server_url.hpp"
#include "types/settings.hpp"
#include "web/public_fetch.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Version order, processor rule, artifact choice

TEST(AppUpdateVersions, CompareDigitRunsWithZeroPadding) {
  // A version is reduced to its digit runs, which compare as numbers from the left, with 0 for a
  // run the shorter one lacks. So 1.0.20 beats 1.0.3 because 20 > 3, and 1.2 equals 1.2.0. Text
  // without digits counts as 0.
  const struct {
    const char* a;
    const char* b;
    int order;  // sign of cmp_version(a, b)
  } cases[] = {
      {"1.0.17", "v1.0.17", 0},
      {"  vv1.0.17 ", "1.0.17", 0},
      {"1.0.17-beta.1", "1.0.17", 1},  // labels play no part: 1.0.17.1
      {"1.0.18-beta.2", "1.0.18", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.1", "1.2", 1},
      {"1.0.20", "1.0.3", 1},
      {"1.9999999999999999999999999.3", "1.3", 0},  // a 25-digit run is dropped
      {"1.18446744073709551615", "1.18446744073709551614", 1},  // u64 max still counts
      {"release", "0", 0},
      {"", "0.0.0", 0},
      {"V1.0.18", "1.0.17", 1},  // an upper-case V is a label, not a prefix: still 1.0.18
      {"2", "10", -1},
  };
  for (const auto& c : cases) {
    const auto order = cmp_version(c.a, c.b);
    // Reduced to its sign, so that the table can hold plain numbers.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    // is_newer has to agree with the order above, and equal versions are not newer: an update is
    // offered only for a strictly higher one.
    EXPECT_EQ(is_newer(c.a, c.b), c.order > 0) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(normalize_version("  v1.0.17\t"), "1.0.17");
}

TEST(AppUpdateVersions, WrongProcessorLooksAtThePathAlone) {
  // aarch64 in the path, in either case, marks the wrong download unless the path also says
  // universal. Text after ? or # does not count, so ?arch=aarch64 is accepted.
  const struct {
    const char* url;
    bool wrong;
  } cases[] = {
      {"https://dl.example/zorv-1.0.20-aarch64.dmg", true},
      {"https://dl.example/Zorv-1.0.20-AARCH64.dmg", true},
      {"https://dl.example/zorv-1.0.20-aarch64-universal.dmg", false},
      {"https://dl.example/zorv-1.0.20.dmg?arch=aarch64", false},
      {"https://dl.example/zorv-1.0.20.dmg#aarch64", false},
      {"https://dl.example/zorv-1.0.20-x86_64.AppImage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wrong_mac_arch(c.url), c.wrong) << c.url;
}

// An unreadable document fails the test here and gives an empty RemoteLatest, so the caller's
// comparison goes on without touching a missing value.
RemoteLatest doc(const char* text) {
  auto read = read_remote_latest(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message());
  return read.value_or(RemoteLatest{});
}

TEST(AppUpdateArtifacts, KeysInOrderUrlsBeforePlatformsThenTheTopLevelUrl) {
  // Two keys are passed in because the build's own list has just one, which could not show how the
  // search moves from key to key.
  constexpr std::string_view kTwoKeys[] = {"linux-x86_64", "linux"};
  // The key order outranks the order of the two maps: with a null url under the first key's
  // "platforms", the second key's "urls" entry is taken. A blank value counts as absent, so " "
  // under "urls" falls through to the same key's "platforms". The aarch64 rule holds for the
  // top-level url too, and keys that were not asked for, such as darwin-x86_64, are passed over.
  const struct {
    const char* doc;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"version":"1","url":" https://a/top.AppImage "})", "https://a/top.AppImage"},
      {R"({"version":"1","url":"  "})", std::nullopt},
      {R"({"version":"1"})", std::nullopt},
      {R"({"version":"1","urls":{"linux-x86_64":" https://a/u "},"platforms":{"linux-x86_64":{"url":"https://a/p"}}})",
       "https://a/u"},
      {R"({"version":"1","urls":{"linux-x86_64":" "},"platforms":{"linux-x86_64":{"url":"https://a/p"}}})",
       "https://a/p"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":null}},"urls":{"linux":"https://a/second"}})",
       "https://a/second"},
      // A dropped "urls" value moves on to the next key, not to that key's "platforms" entry.
      {R"({"version":"1","urls":{"linux-x86_64":"https://a/z-aarch64.bin"},
           "platforms":{"linux-x86_64":{"url":"https://a/p"},"linux":{"url":"https://a/next"}}})",
       "https://a/next"},
      {R"({"version":"1","urls":{"linux-x86_64":"https://a/z-aarch64.bin"},"platforms":{"linux-x86_64":{"url":"https://a/p"}}})",
       std::nullopt},
      {R"({"version":"1","urls":{"linux-x86_64":"https://a/z-aarch64-universal.bin"}})",
       "https://a/z-aarch64-universal.bin"},
      {R"({"version":"1","urls":{"linux-x86_64":"https://a/z.bin?cpu=aarch64"}})", "https://a/z.bin?cpu=aarch64"},
      {R"({"version":"1","url":"https://a/top-aarch64.bin"})", std::nullopt},
      {R"({"version":"1","urls":{"macos-x86_64":"https://a/mac","darwin-x86_64":"https://a/darwin"},"url":"https://a/top"})",
       "https://a/top"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_url(doc(c.doc), kTwoKeys), c.expected) << c.doc;

  // This build asks for and takes only its own key.
  ASSERT_EQ(platform_keys().size(), 1u);
  // The size was asserted first, because indexing an empty list would read out of bounds.
  EXPECT_EQ(platform_keys()[0], "linux-x86_64");
  EXPECT_EQ(latest_query().first, "platform");
  EXPECT_EQ(latest_query().second, "linux-x86_64");
  EXPECT_EQ(artifact_url(doc(R"({"version":"1","urls":{"linux":"https://a/x","linux-x86_64":"https://a/y"}})")),
            "https://a/y");
}

TEST(AppUpdateDocuments, ReadStrictlyWithUnknownKeysIgnored) {
  // Unknown keys are passed over at the top level ("extra", with nested values) and inside a
  // platform ("sha"). A null "url" reads as absent, and blanks after the closing brace are
  // allowed.
  const RemoteLatest full = doc(R"({"version":"1.0.20","url":null,"notes":"n","extra":[1,{"a":null}],
      "urls":{"linux-x86_64":"https://a/u"},"platforms":{"linux-x86_64":{"url":"https://a/p","sha":"x"}}}  )");
  EXPECT_EQ(full.version, "1.0.20");
  EXPECT_EQ(full.url, std::nullopt);
  EXPECT_EQ(full.notes, "n");
  EXPECT_EQ(full.urls.at("linux-x86_64"), "https://a/u");
  EXPECT_EQ(full.platforms.at("linux-x86_64").url, "https://a/p");

  // A single bad part makes the whole document unreadable, even where the version itself is fine.
  // Null is accepted for the top-level "url" but not for "urls" or a value inside it, and a
  // repeated key is refused at each level shown.
  const char* unreadable[] = {
      R"({"url":"https://a/u"})",                                   // no version
      R"({"version":1020})",                                        // a number
      R"({"version":null})",
      R"({"version":"1","version":"2"})",                           // a repeated key
      R"({"version":"1","urls":{"k":"a","k":"b"}})",
      R"({"version":"1","platforms":{"k":{"url":"a"},"k":{}}})",
      R"({"version":"1","platforms":{"k":{"url":"a","url":"b"}}})",
      R"({"version":"1","urls":{"k":null}})",                       // null inside "urls"
      R"({"version":"1","urls":null})",
      R"({"version":"1","urls":["a"]})",
      R"({"version":"1","platforms":{"k":"https://a"}})",
      R"({"version":"1","notes":5})",
      R"({"version":"1"} x)",                                       // text after the value
      R"({"version":"1"}{})",
      "<html><body>Not here</body></html>",
      "",
  };
  for (const char* text : unreadable) EXPECT_FALSE(read_remote_latest(text)) << text;
}

// ---------------------------------------------------------------------------------------------
// The probe list

TEST(AppUpdateBases, BuiltInFirstThenTheSettingsValuesThatDiffer) {
  const std::string b = "https://sync.maker.example";
  // Values are trimmed of blanks and trailing slashes before they are compared, so the second row
  // adds nothing and "///" ends up empty and is left out. Two settings that come out the same give
  // one entry, with the built-in base still first.
  const struct {
    std::optional<std::string> zorv;
    std::optional<std::string> sync;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {b}},                               // no settings / unreadable
      {" https://sync.maker.example//", "https://sync.maker.example/ ", {b}},
      {"  ", "///", {b}},
      {"https://mine.example/", std::nullopt, {b, "https://mine.example"}},
      {std::nullopt, " https://sync.mine.example ", {b, "https://sync.mine.example"}},
      {"https://mine.example", "https://mine.example/", {b, "https://mine.example"}},
      {"https://mine.example", "https://sync.mine.example", {b, "https://mine.example", "https://sync.mine.example"}},
      {"https://SYNC.maker.example", std::nullopt, {b, "https://SYNC.maker.example"}},  // case-sensitive
  };
  // The built-in base is passed with a slash added, so the rows also show that it is cleaned like
  // the settings values.
  for (const auto& c : cases) {
    EXPECT_EQ(probe_bases_from(b + "/", c.zorv, c.sync), c.expected)
        << c.zorv.value_or("(none)") << " | " << c.sync.value_or("(none)");
  }
  // A build whose base is blank still asks the settings' servers.
  EXPECT_EQ(probe_bases_from(" ", "https://mine.example", std::nullopt),
            std::vector<std::string>{"https://mine.example"});
  // The built-in base is the build's, else the default.
  const std::string built = sync::clean_base_url(sync::build_server_base_url());
  // The expected value is worked out from the build's own setting, so the test holds whether or
  // not the build names a server.
  EXPECT_EQ(built_in_base(), built.empty() ? sync::clean_base_url(sync::default_server_base_url()) : built);
}

class AppUpdateSettingsTest : public test::TempRootTest {
 protected:
  // Writes the bytes as they are, past save_settings, which is how the file can be made to hold
  // text that is not JSON.
  void write_settings(const std::string& text) {
    std::ofstream(root() / "settings.json", std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(AppUpdateSettingsTest, TheSettingsFileAddsItsServerAndAnUnreadableOneAddsNothing) {
  // No settings file exists yet, which leaves the built-in base alone.
  EXPECT_EQ(probe_bases(), std::vector<std::string>{built_in_base()});
  types::Settings settings;
  // The blanks and the trailing slash have to be gone when the value comes back as a base.
  settings.sync_server_url = " http://127.0.0.1:9/ ";
  ASSERT_TRUE(workspace::save_settings(settings));
  EXPECT_EQ(probe_bases(), (std::vector<std::string>{built_in_base(), "http://127.0.0.1:9"}));
  // This replaces the file just saved, so the server read from it a moment ago must drop out of
  // the list again.
  write_settings("{not json");
  EXPECT_EQ(probe_bases(), std::vector<std::string>{built_in_base()});
}

// ---------------------------------------------------------------------------------------------
// The check against update servers on 127.0.0.1

// An update server that answers every request with one response.
struct UpdateServer {
  explicit UpdateServer(test::FakeResponse response) {
    // The response is captured by value, because the handler goes on answering long after the
    // constructor's parameter is gone.
    server.set_fallback([response](const test::RecordedRequest&) { return response; });
  }
  // The document is pasted together as text, so extra must be raw JSON that begins with a comma:
  // ,"notes":"n" gives {"version":"1.0.20","notes":"n"}. The returned object is built in place, so
  // the server inside need not be movable.
  static UpdateServer with_version(const std::string& version, const std::string& extra = "") {
    return UpdateServer(test::FakeResponse::text(200, R"({"version":")" + version + "\"" + extra + "}"));
  }
  std::string base(std::string_view path = "") const { return server.url(path); }
  test::FakeHttpServer server;
};

class AppUpdateCheckTest : public ::testing::Test {
 protected:
  // The options stay set between calls of check(), so they are cleared here; otherwise the next
  // test would ask this one's servers, which are gone by then.
  ~AppUpdateCheckTest() override { set_check_options_for_testing(std::nullopt); }
  // Installs the bases and the timeout, then checks as version 1.0.17, the running version in the
  // results below. A failed check is reported here and gives an empty UpdateCheck, so the caller's
  // comparison fails as well instead of reading a missing value.
  UpdateCheck run(std::vector<std::string> bases, std::chrono::milliseconds timeout = kRequestTimeout) {
    set_check_options_for_testing(CheckOptions{std::move(bases), timeout});
    auto result = check("1.0.17");
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result.value_or(UpdateCheck{});
  }
  // What a check answers when no base gave a document, the reason aside.
  static UpdateCheck none_found(UpdateCheck got) {
    EXPECT_FALSE(got.checked);
    EXPECT_TRUE(got.error && got.error->starts_with("no update server answered: ")) << got.error.value_or("");
    // The reason names ports that change from run to run. With it cleared, the rest can be
    // compared with the fixed value from the overload below.
    got.error.reset();
    return got;
  }
  // Without a document, latest repeats the running version and checked is false, which sets this
  // apart from a server that really answered 1.0.17.
  static UpdateCheck none_found() {
    return UpdateCheck{"1.0.17", "1.0.17", false, std::nullopt, std::nullopt, false, std::nullopt};
  }
};

TEST_F(AppUpdateCheckTest, TheNewestDocumentWinsAndEqualVersionsKeepTheEarlierBase) {
  const std::string urls = R"(,"urls":{"linux-x86_64":"https://dl/)";
  UpdateServer a = UpdateServer::with_version("1.0.20", urls + R"(a"},"notes":"from a")");
  UpdateServer b = UpdateServer::with_version("v1.0.21", urls + R"(b"},"notes":"from b")");
  UpdateServer c = UpdateServer::with_version("1.0.21", urls + R"(c"},"notes":"from c")");
  // Server b sends v1.0.21, but latest comes back without the v. The two fields not listed keep
  // their defaults: checked is true and there is no error.
  const UpdateCheck newest{"1.0.17", "1.0.21", true, "https://dl/b", "from b"};
  EXPECT_EQ(run({a.base(), b.base()}), newest);
  EXPECT_EQ(run({b.base(), a.base()}), newest);
  EXPECT_EQ(run({b.base(), c.base()}), newest);  // same version: the earlier base
  // The same two servers in the other order give the other download and notes, so between equal
  // versions the position in the list decides.
  EXPECT_EQ(run({c.base(), b.base()}), (UpdateCheck{"1.0.17", "1.0.21", true, "https://dl/c", "from c"}));
  // Every base is asked, also after one answered.
  EXPECT_EQ(a.server.requests().size(), 2u);
  // Server c took part in the last two runs and was asked both times, also when b had already
  // answered with the same version.
  EXPECT_EQ(c.server.requests().size(), 2u);
}

TEST_F(AppUpdateCheckTest, EachBaseGetsOneGetWithThePlatformQuery) {
  UpdateServer a = UpdateServer::with_version("1.0.17");
  // The base ends in three slashes, and the request still goes to /api/v2/app/latest: trailing
  // slashes are removed before the path is added, while the base's own path is kept.
  EXPECT_EQ(run({a.base("/api/v2/") + "//"}), (UpdateCheck{"1.0.17", "1.0.17", false, std::nullopt, std::nullopt}));
  const auto requests = a.server.requests();
  // Asserted, not just expected, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v2/app/latest?platform=linux-x86_64");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(AppUpdateCheckTest, BasesThatDoNotAnswerADocumentAreSkipped) {
  UpdateServer good = UpdateServer::with_version("1.0.20");
  // The body offers 9.0.0, higher than the good server's 1.0.20, so a document read in spite of
  // the 404 would win and show up in the result. The null, oversized and padded bodies below work
  // the same way.
  UpdateServer missing(test::FakeResponse::text(404, R"({"version":"9.0.0"})"));
  // The response is built in a lambda called on the spot, because its content type has to change
  // before the server takes its copy.
  UpdateServer html([] {
    auto r = test::FakeResponse::text(200, "<!doctype html><html><body>Update</body></html>");
    r.content_type = "text/html";
    return r;
  }());
  // The version is readable, but a null inside "urls" makes the whole document unreadable, so the
  // base is skipped rather than reported without a download.
  UpdateServer null_url(test::FakeResponse::text(200, R"({"version":"9.0.0","urls":{"linux-x86_64":null}})"));
  // A document just over the cap, valid JSON all the same.
  std::string padding(kMaxDocumentBytes, 'x');
  // The padding alone is kMaxDocumentBytes long, so the JSON around it takes the body over the
  // cap.
  UpdateServer huge(test::FakeResponse::text(200, R"({"version":"9.0.0","notes":")" + padding + "\"}"));
  // Another port of the same machine is another server: not followed.
  UpdateServer redirected(test::FakeResponse::redirect(302, good.base("/elsewhere")));
  const UpdateCheck found{"1.0.17", "1.0.20", true, std::nullopt, std::nullopt};
  // The skipped base comes first, so the good answer also shows that the check carries on after a
  // base that fails.
  for (const auto* skipped : {&missing, &html, &null_url, &huge, &redirected}) {
    EXPECT_EQ(run({skipped->base(), good.base()}), found) << skipped->base();
    // One request each: a base that fails is not tried again within the check.
    EXPECT_EQ(skipped->server.requests().size(), 1u);
  }
  // Five runs make five requests. Had the redirect been followed, its hop to /elsewhere would have
  // made a sixth.
  EXPECT_EQ(good.server.requests().size(), 5u);  // only as a base of its own
}

// With no base answering, the answer reads as the running version but says it was not checked,
// and why, base by base.
TEST_F(AppUpdateCheckTest, NoBaseAnsweringSaysItCouldNotCheck) {
  const auto closed_port = test::closed_loopback_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  UpdateServer missing(test::FakeResponse::text(404, "{}"));
  // Four ways of not answering: a refused connection, plain http to a host that is not this
  // machine, a 404, and text that is no URL.
  const UpdateCheck none = run({closed, "http://updates.example", missing.base(), "not a url"});
  // The tuple leaves the error out, since its text depends on the ports and is checked piece by
  // piece below.
  EXPECT_EQ((std::tuple{none.current, none.latest, none.available, none.checked}),
            (std::tuple{std::string("1.0.17"), std::string("1.0.17"), false, false}));
  ASSERT_TRUE(none.error);
  // The closed port was listed first, so its reason has to come first. What follows its colon is
  // left open, as the wording of a failed connection is not fixed here.
  EXPECT_TRUE(none.error->starts_with("no update server answered: " + closed + ": ")) << *none.error;
  // "not asked" marks bases turned down before a request was sent, while the 404 comes from a
  // server that did answer.
  for (const std::string& part : {std::string("http://updates.example: not asked"),
                                  missing.base() + ": answered HTTP 404", std::string("not a url: not asked")})
    EXPECT_NE(none.error->find(part), std::string::npos) << *none.error;
}

// Listeners on every address of this machine, IPv4 and IPv6, on one port, and the spellings of
// this machine's and its networks' hosts that a URL parser takes: a redirect to any of them must
// reach none.
struct Canaries {
  test::CountingListener v4{"0.0.0.0"};
  std::optional<test::CountingListener> v6;
  Canaries() {
    try {
      // The IPv6 listener takes the port v4 already got, so that one port number in the URLs leads
      // to both.
      v6.emplace("::", v4.port());
    } catch (const std::exception&) {
      // No IPv6 here (or the port is taken there): the IPv6 spellings fail to connect.
    }
  }
  std::size_t reached() const { return v4.received().size() + (v6 ? v6->received().size() : 0); }
  std::vector<std::string> urls() const {
    std::vector<std::string> hosts = {
        "127.0.0.1", "127.0.0.2", "2130706433", "0x7f000001", "0177.0.0.1", "127.1", "0x7f.1",
        "0.0.0.0", "0", "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::127.0.0.1]",
        "[0:0:0:0:0:0:0:1]", "169.254.169.254", "2852039166", "10.1.2.3", "192.168.1.1",
        "172.16.0.1", "100.64.0.1", "[fe80::1]", "[fc00::1]", "[fd00::1]", "localhost",
    };
    // The machine's own network addresses are added because a connection to them does arrive at
    // the listeners, though they are not loopback.
    for (const std::string& a : test::own_non_loopback_addresses(AF_INET)) hosts.push_back(a);
    // A URL needs brackets around an IPv6 address, or its colons would run into the port.
    for (const std::string& a : test::own_non_loopback_addresses(AF_INET6)) hosts.push_back("[" + a + "]");
    std::vector<std::string> out;
    const std::string port = std::to_string(v4.port());
    for (const std::string& host : hosts) {
      out.push_back("http://" + host + ":" + port + "/app/latest");
      out.push_back("https://" + host + ":" + port + "/app/latest");
    }
    return out;
  }
};

TEST_F(AppUpdateCheckTest, ARedirectToAnotherHostOrAnInwardAddressIsABaseThatDidNotAnswer) {
  const Canaries canaries;
  std::vector<std::string> targets = canaries.urls();
  // Scheme-relative and relative forms, resolved against the base first.
  targets.push_back("//127.0.0.1:" + std::to_string(canaries.v4.port()) + "/app/latest");
  targets.push_back("http:/\\2130706433:" + std::to_string(canaries.v4.port()) + "/app/latest");
  // The base's own origin is loopback too, which no hop may reach.
  targets.push_back("/app/latest-moved");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    UpdateServer base(test::FakeResponse::redirect(302, target));
    // A refused redirect counts as no answer at all, so the result is the same as when no server
    // could be reached.
    EXPECT_EQ(none_found(run({base.base()})), none_found());
    // The base was asked once and not again. For the relative target a followed hop would have
    // come back to this server as a second request.
    EXPECT_EQ(base.server.requests().size(), 1u);
  }
  // Counted once after the loop, so it covers the targets as a whole. Addresses the machine does
  // not own can never arrive here; for those the result above is the test.
  EXPECT_EQ(canaries.reached(), 0u);
}

TEST_F(AppUpdateCheckTest, ARedirectUpToHttpsOfTheSameHostIsFollowed) {
  test::TempRoot root;
  // The certificate is made for localhost alone, the host that stays the same across the allowed
  // hop.
  const test::TestCertificate cert = test::make_test_certificate({"localhost"});
  const fs::path ca = root.path() / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // policy's path to it is used.
  std::ofstream(ca) << cert.cert_pem;
  // "localhost" stands for the update server's public name: the policy dials its fake as if it
  // were a public address, and nothing else that is not public.
  const auto loopback = web::parse_ip_literal("127.0.0.1").value();
  // The policy carries three things: which addresses may be dialled, how names are resolved, and
  // the certificate file to trust. Only localhost resolves here, so the test does not depend on
  // real name lookup.
  web::AddressPolicy policy{
      [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
      [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
        if (host == "localhost") return std::vector{loopback};
        return std::unexpected(std::string("Name or service not known"));
      },
      ca.string()};
  test::FakeHttpServer secure(cert);
  secure.set_fallback([](const test::RecordedRequest&) {
    return test::FakeResponse::text(200, R"({"version":"1.0.21"})");
  });
  const std::string secure_at = "https://localhost:" + std::to_string(secure.port());
  test::FakeHttpServer plain;
  // Nothing but pushed answers is set up on this server, so one redirect has to be pushed for each
  // check that asks it.
  plain.push(test::FakeResponse::redirect(301, secure_at + "/app/latest?platform=linux-x86_64"));
  // The options are set directly because run() has no way to pass a policy. The policy goes in by
  // address, so it must stay alive through the later checks in this test.
  set_check_options_for_testing(
      CheckOptions{{"http://localhost:" + std::to_string(plain.port())}, kRequestTimeout, &policy});
  auto found = check("1.0.17");
  ASSERT_TRUE(found) << found.error().message();
  // The version comes from the https server, as the plain one sent nothing but the redirect.
  EXPECT_EQ(*found, (UpdateCheck{"1.0.17", "1.0.21", true, std::nullopt, std::nullopt}));
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].target, "/app/latest?platform=linux-x86_64");

  // Down again from https to http, or on to another spelling of the host, is not followed.
  test::FakeHttpServer elsewhere;
  // If the step down to http were followed, 9.0.0 would show in the result.
  elsewhere.set_fallback([](const test::RecordedRequest&) {
    return test::FakeResponse::text(200, R"({"version":"9.0.0"})");
  });
  // The second target is the same server under its address: the host text differs from localhost,
  // and that alone must stop the hop.
  for (const std::string& onward : {"http://localhost:" + std::to_string(elsewhere.port()) + "/app/latest",
                                    "https://127.0.0.1:" + std::to_string(secure.port()) + "/app/latest"}) {
    SCOPED_TRACE(onward);
    // The chain has two hops. The first, up to https on the same host, is allowed, so what is
    // tested is the second one, sent from /hop.
    plain.push(test::FakeResponse::redirect(302, secure_at + "/hop"));
    secure.push(test::FakeResponse::redirect(302, onward));
    // The options set above still hold, so this asks the same base with the same policy.
    found = check("1.0.17");
    ASSERT_TRUE(found);
    EXPECT_EQ(none_found(*found), none_found());
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // One request from the first part and one for /hop in each of the two rounds. As the second
  // target is this same server, following it would have made a fourth.
  EXPECT_EQ(secure.requests().size(), 3u);
}

TEST_F(AppUpdateCheckTest, JustUnderTheCapIsRead) {
  std::string prefix = R"({"version":"1.0.30","notes":")";
  // The 2 leaves room for the closing quote and brace, which brings the body to exactly
  // kMaxDocumentBytes. The cap is therefore inclusive, and the oversized body in the skip test is
  // the other side of it.
  std::string body = prefix + std::string(kMaxDocumentBytes - prefix.size() - 2, 'n') + "\"}";
  ASSERT_EQ(body.size(), kMaxDocumentBytes);
  UpdateServer at_cap(test::FakeResponse::text(200, body));
  EXPECT_EQ(run({at_cap.base()}).latest, "1.0.30");
}

TEST_F(AppUpdateCheckTest, AServerThatNeverAnswersIsSkippedAfterTheTimeOut) {
  test::FakeResponse stalled = test::FakeResponse::text(200, R"({"version":"9.0.0"})");
  // The stall comes before the headers, so the client gets nothing and only its own timeout can
  // end the wait.
  stalled.stall_before_headers = test::kForever;
  UpdateServer silent(stalled);
  UpdateServer good = UpdateServer::with_version("1.0.20");
  const auto started = std::chrono::steady_clock::now();
  // A short timeout of its own keeps the test quick; the silent base comes first so that the good
  // one is reached only after the wait.
  EXPECT_EQ(run({silent.base(), good.base()}, 1500ms), (UpdateCheck{"1.0.17", "1.0.20", true, std::nullopt, std::nullopt}));
  // The lower bound shows that the timeout was really waited out. The steady clock is used because
  // a change of the system time does not move it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(good.server.requests().size(), 1u);
}

TEST_F(AppUpdateCheckTest, NotesOfWhiteSpaceAreNullAndOthersComeUnchanged) {
  // In a raw string \n stays a backslash and an n, which is the JSON escape. Once parsed, the
  // notes hold only blanks and a line feed.
  UpdateServer blank = UpdateServer::with_version("1.0.20", R"(,"notes":"   \n ")");
  UpdateServer padded = UpdateServer::with_version("1.0.20", R"(,"notes":"  Fixes the export.\n")");
  EXPECT_EQ(run({blank.base()}).notes, std::nullopt);
  // Blanks at both ends survive: trimming serves only to tell whether the notes are empty.
  EXPECT_EQ(run({padded.base()}).notes, "  Fixes the export.\n");
  // Older than the running version: found, not available, its download still chosen.
  UpdateServer older = UpdateServer::with_version("1.0.3", R"(,"url":"https://dl/old")");
  // latest reports 1.0.3 although 1.0.17 is running. Only available says whether there is
  // something to install.
  EXPECT_EQ(run({older.base()}), (UpdateCheck{"1.0.17", "1.0.3", false, "https://dl/old", std::nullopt}));
}

TEST_F(AppUpdateCheckTest, OnlyAnHttpsDownloadAddressIsHandedOut) {
  const struct {
    std::string given;
    std::optional<std::string> download_url;
  } cases[] = {
      {"https://dl.example/zorv.tar.gz", "https://dl.example/zorv.tar.gz"},
      {"  HTTPS://DL.example/z  ", "HTTPS://DL.example/z"},
      {"http://dl.example/zorv.tar.gz", std::nullopt},
      {"http://127.0.0.1/zorv.tar.gz", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"ftp://dl.example/z", std::nullopt},
      {"wss://dl.example/z", std::nullopt},
      {"https://", std::nullopt},
      {"/relative/zorv.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string doc = R"(,"urls":{"linux-x86_64":")" + c.given + R"("})";
    UpdateServer server = UpdateServer::with_version("1.0.20", doc);
    // A refused address leaves available true: the update is still announced, just without a
    // download.
    EXPECT_EQ(run({server.base()}), (UpdateCheck{"1.0.17", "1.0.20", true, c.download_url, std::nullopt}))
        << c.given;
  }
  // The top-level address is held to the same rule.
  UpdateServer top = UpdateServer::with_version("1.0.20", R"x(,"url":"javascript:void(0)")x");
  EXPECT_EQ(run({top.base()}).download_url, std::nullopt);
}

TEST_F(AppUpdateCheckTest, APlainHttpBaseIsAskedOnlyOnThisMachine) {
  UpdateServer local = UpdateServer::with_version("1.0.20");
  test::CountingListener elsewhere("0.0.0.0");
  const std::string port = std::to_string(elsewhere.port());
  // Both spellings can lead to this machine, yet neither counts as a local base for plain http.
  std::vector<std::string> bases = {"http://[::ffff:127.0.0.1]:" + port, "http://0.0.0.0:" + port};
  for (const std::string& own : test::own_non_loopback_addresses(AF_INET))
    bases.push_back("http://" + own + ":" + port);
  // The usable base goes last, so its answer shows that those before it were passed over without
  // ending the check.
  bases.push_back(local.base());
  EXPECT_EQ(run(bases), (UpdateCheck{"1.0.17", "1.0.20", true, std::nullopt, std::nullopt}));
  // The result alone could not tell a base that was not asked from one that gave no answer; the
  // listener can.
  EXPECT_EQ(elsewhere.received().size(), 0u);
  EXPECT_EQ(local.server.requests().size(), 1u);
}

TEST_F(AppUpdateCheckTest, TheResultKeepsItsKeyOrder) {
  // download_url and notes are written as null when absent, while error is left out altogether.
  // Whoever reads the JSON sees the error key only on a check that failed, as in the second case.
  EXPECT_EQ(json::to_compact(UpdateCheck{"1.0.17", "1.0.17", false, std::nullopt, std::nullopt}),
            R"({"current":"1.0.17","latest":"1.0.17","available":false,"download_url":null,"notes":null,"checked":true})");
  UpdateCheck unchecked{"1.0.17", "1.0.17", false, std::nullopt, std::nullopt, false, "no update server answered: x"};
  EXPECT_EQ(json::to_compact(unchecked),
            R"({"current":"1.0.17","latest":"1.0.17","available":false,"download_url":null,"notes":null,)"
            R"("checked":false,"error":"no update server answered: x"})");
}

// ---------------------------------------------------------------------------------------------
// The update error log

class UpdateErrorLogTest : public test::TempRootTest {
 protected:
  fs::path file() const { return root() / kErrorLogName; }
  // Binary mode keeps the CR and the stray bytes of the cases below as given, and the stream
  // closes at the end of the statement, so the text is on disk before the append reads it.
  void put(const std::string& bytes) { std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes; }
  // A file that cannot be opened reads as an empty string.
  std::string get() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // numbered(1, 3) gives L1, L2 and L3 joined by line feeds, with none at the end, which is also
  // how the log leaves its text.
  static std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + std::string("L") + std::to_string(i);
    return out;
  }
  test::InstalledFakeClock clock_;  // 1 700 000 000 s after the epoch
};

TEST_F(UpdateErrorLogTest, AppendsTheStampedLineAndKeepsTheLastFifty) {
  // 600 characters of two bytes each make 1200 bytes. The log keeps the first 1000, which is 500
  // whole characters, so the cut does not split one.
  const std::string e600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // Fifty old lines lose the oldest, forty-nine lose none. A final line feed does not become an
  // empty entry, but the empty line between a and b is kept. One CR before a line feed or at the
  // end is removed, so a\r\r becomes a\r. Old text that is not UTF-8 is dropped as a whole.
  const struct {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string msg;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "failed", "1700000000 failed"},
      {"empty file", "", "", "1700000000 "},
      {"fifty lines", numbered(1, 50), "m", numbered(2, 50) + "\n1700000000 m"},
      {"forty-nine lines", numbered(1, 49), "m", numbered(1, 49) + "\n1700000000 m"},
      {"a final line feed", "a\nb\n", "m", "a\nb\n1700000000 m"},
      {"CRLF lines", "a\r\n\r\nb\r\n", "m", "a\n\nb\n1700000000 m"},
      {"one CR removed", "a\r\r\nb\r", "m", "a\r\nb\n1700000000 m"},
      {"not UTF-8", "old\xFF\xFE line", "m", "1700000000 m"},
      {"600 characters", std::nullopt, e600, "1700000000 " + e600.substr(0, 1000)},
      {"line feeds kept", "x", "one\ntwo", "x\n1700000000 one\ntwo"},
  };
  for (const auto& c : cases) {
    // Each case starts without the file; removing one that does not exist is no error.
    fs::remove(file());
    if (c.before) put(*c.before);
    ASSERT_TRUE(append_update_error_log(c.msg)) << c.name;
    EXPECT_EQ(get(), c.after) << c.name;
  }
}

TEST_F(UpdateErrorLogTest, AMessageWithLineFeedsIsOneEntryThenSeveralLines) {
  put(numbered(1, 49));
  ASSERT_TRUE(append_update_error_log("a\nb"));  // 49 + 1 entries: nothing dropped
  // The stamp is put on the message once, so b stands on a line of its own without one.
  EXPECT_EQ(get(), numbered(1, 49) + "\n1700000000 a\nb");
  // With the clock moved on, the new line ends its stamp in 05 while the earlier stamp stays, so
  // old lines are kept as text and not stamped again.
  clock_.fake->advance(5s);
  ASSERT_TRUE(append_update_error_log("c"));  // 51 lines + 1: the two oldest go
  EXPECT_EQ(get(), numbered(3, 49) + "\n1700000000 a\nb\n1700000005 c");
}

TEST_F(UpdateErrorLogTest, AClockBeforeTheEpochWritesZero) {
  // 30 seconds before the epoch would give -30; the stamp stops at 0 instead.
  clock_.fake->set(SystemTime(std::chrono::seconds(-30)));
  ASSERT_TRUE(append_update_error_log("m"));
  EXPECT_EQ(get(), "0 m");
}

TEST_F(UpdateErrorLogTest, AFailedWriteIsTheIoError) {
  // A folder in the file's place: it reads as empty and the rename cannot replace it.
  fs::create_directory(file());
  auto written = append_update_error_log("m");
  ASSERT_FALSE(written);
  // kind() is compared as text, since comparing two C strings directly would compare their
  // addresses.
  EXPECT_STREQ(written.error().kind(), "io");
  // The failed append leaves what stood in the file's place untouched.
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(UpdateErrorLogTest, OverlappingAppendsLoseNoLine) {
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value, because the loop changes it while the thread may still be running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto written = append_update_error_log("t" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(written);
      }
    });
  }
  // Both threads must be finished before the file is read, or later appends would be missing from
  // the count.
  for (auto& t : threads) t.join();
  const std::string text = get();
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    // On the last line nl is npos, so the length is far too large and substr stops at the end of
    // the text.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), kErrorLogMaxLines);
  // Of the 60 lines written the last 50 remain: each thread's in its own order, and together the
  // newest of both (each thread's kept lines end with its last).
  const std::regex shape(R"(1700000000 t([01])-(\d+))");
  // Holds the number each thread's next line must carry, with -1 until its first line is seen. Ten
  // of the 60 lines are dropped, so each thread keeps at least 20 and neither entry stays at -1.
  int next[2] = {-1, -1};
  std::set<std::string> distinct;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    // The first kept line may have any number, as older ones were dropped. After it a gap, say 12
    // followed by 14, would mean that one thread overwrote the other's append.
    if (next[t] >= 0) EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    distinct.insert(line);
  }
  EXPECT_EQ(distinct.size(), kErrorLogMaxLines);
  // The last line written is number 29, so next ends at 30. A lower value would mean that the
  // newest lines were lost.
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

TEST_F(UpdateErrorLogTest, ACrashLeavesTheOldOrTheNewText) {
  const std::string old_text = numbered(1, 50);
  // The old text is already full, so the append both drops L1 and adds a line; a half-done write
  // could not pass for either text.
  const std::string new_text = numbered(2, 50) + "\n1700000000 crashed";
  test::CrashSweep sweep;
  sweep.setup = [&] { put(old_text); };
  // A failed append is turned into an exception, so it cannot pass for a finished one.
  sweep.operation = [&] { test::ok_or_throw(append_update_error_log("crashed")); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string now = get();
    // Once the append has run to its end only the new text will do. If it was cut short either
    // text is right, but never a mixture or an empty file.
    if (at.completed) EXPECT_EQ(now, new_text);
    else EXPECT_TRUE(now == old_text || now == new_text) << "step " << at.step << ": " << now;
  };
  // A sweep that reached no step would pass without having tested anything, so the count must be
  // above zero.
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::app_update
