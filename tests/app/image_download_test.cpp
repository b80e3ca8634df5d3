// Images downloaded from a web address into a chat scope: the naming rule as one table, the
// command against python3's http.server (a real peer) and a scripted loopback server for the
// statuses, content types, the size limit, an empty body, a stalled answer and the addresses
// that are no web addresses (refused with no request made); and the guarded fetch under it:
// listeners on every address of this machine that no spelling of a private address, direct or
// behind a public-looking host's redirect, may reach.

#include "media_tools/image_download.hpp"

#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/media_commands.hpp"
#include "app/org_fixture.hpp"
#include "media_sync/media_import.hpp"
#include "media_tools/upload.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/fake_image_tool.hpp"
#include "web/public_fetch.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::image_download {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using media_import::download_file_name;
using media_import::usable_content_type;

web::IpAddress ip(const std::string& text) { return web::parse_ip_literal(text).value(); }

// Public addresses and the one loopback address a test's own fake listens on.
web::AddressPolicy public_and(const std::string& fake, web::ResolveResult (*resolve)(const std::string&)) {
  return web::AddressPolicy{
      [allowed = ip(fake)](const web::IpAddress& a) { return web::public_ip(a) || a == allowed; },
      [resolve](const std::string& host, std::uint16_t, const CancelToken&) { return resolve(host); }};
}

TEST(DownloadFileName, TheNamingRule) {
  struct Case {
    std::string url;
    std::optional<std::string> hint;
    std::optional<std::string> type;
    std::string name;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"https://x.test/a/photo.jpg?size=2#top", {}, {}, "photo\\.jpg"},
      {"https://x.test/a/x", std::string("My Photo (1).JPG"), {}, "My-Photo--1-\\.JPG"},
      {"https://x.test/a%20b.png", {}, {}, "a-20b\\.png"},
      {"https://x.test/dir/", {}, std::string("image/png; charset=x"), "download-[0-9a-f]{8}\\.png"},
      {"https://x.test/dir/", {}, {}, "download-[0-9a-f]{8}"},
      {"https://x.test/pic.gif", std::string("..."), {}, "pic\\.gif"},
      {"https://x.test", {}, {}, "x\\.test"},
      {"https://x.test/p", std::string("caf\xc3\xa9 \xe2\x82\xac"), {}, "caf"},
      {"https://x.test/p", std::string("\xc3\xa9t\xc3\xa9"), std::string("IMAGE/JPEG"), "t\\.jpg"},
      {"https://x.test/cover", {}, std::string(" Image/Webp ;q=1"), "cover\\.webp"},
      {"https://x.test/cover.png", {}, std::string("image/jpeg"), "cover\\.png"},
      {"https://x.test/c", {}, std::string("image/avif"), "c\\.avif"},
      {"https://x.test/c", {}, std::string("image/svg+xml"), "c"},
      {"https://x.test/.hidden", {}, std::string("image/png"), "hidden\\.png"},
  };
  for (const Case& c : cases) {
    const std::string got = download_file_name(
        c.url, c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt,
        c.type ? std::optional<std::string_view>(*c.type) : std::nullopt);
    EXPECT_TRUE(std::regex_match(got, std::regex(c.name))) << c.url << " -> " << got;
  }
  EXPECT_TRUE(usable_content_type("image/png;\tq=1"));
  EXPECT_FALSE(usable_content_type("image/png\x7f"));
  EXPECT_FALSE(usable_content_type("image/p\xc3\xa9"));
}

class ImageDownloadTest : public test::OrgFixture {
 protected:
  ImageDownloadTest() {
    arrange("o1");
    app::register_media_commands(harness_.dispatcher());
    previous_tool_ = workspace::set_image_tool(tool_);
    // The scripted servers listen on 127.0.0.1, which the product's policy refuses.
    first_party_mcp::set_download_policy_for_test(public_and("127.0.0.1", [](const std::string&) {
      return web::ResolveResult(std::unexpected(std::string("Name or service not known")));
    }));
  }
  ~ImageDownloadTest() override {
    workspace::set_image_tool(previous_tool_);
    set_download_timeout_for_testing(std::nullopt);
    first_party_mcp::set_download_policy_for_test(std::nullopt);
  }
  static fs::path images() { return workspace::chat_images_dir("p1").value(); }
  // The names in the scope's image folder.
  static std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(images(), ec)) out.push_back(e.path().filename());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  test::CommandAnswer download(const std::string& url, std::optional<std::string> hint = {}) {
    Json args = {{"workspaceId", "p1"}, {"url", url}};
    if (hint) args["fileName"] = *hint;
    return harness_.call("download_image_cmd", args);
  }
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }
  static test::FakeResponse image(std::string type, std::string body, bool chunked = false) {
    test::FakeResponse r;
    r.content_type = std::move(type);
    r.body = {{std::move(body)}};
    r.chunked = chunked;
    return r;
  }

  test::CommandHarness harness_;
  std::shared_ptr<zorv::testing::FakeImageTool> tool_ =
      std::make_shared<zorv::testing::FakeImageTool>();
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
};

// python3's http.server over a folder, on a free loopback port; killed with the object.
class PythonServer {
 public:
  explicit PythonServer(const fs::path& dir) {
    port_ = test::free_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("python3", "python3", "-m", "http.server", std::to_string(port_).c_str(), "--bind",
               "127.0.0.1", "--directory", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const int fd = test::loopback_connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~PythonServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ImageDownloadTest, FromARealServer) {
  const fs::path served = root() / "served";
  fs::create_directories(served);
  const std::string png = zorv::testing::FakeImageTool::tiny_png();
  std::ofstream(served / "moodboard.png", std::ios::binary) << png;
  PythonServer server(served);
  const auto a = download("  " + server.url("/moodboard.png") + " ");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value.get<std::string>(), (images() / "moodboard.png").string());
  EXPECT_EQ(read(images() / "moodboard.png"), png);
}

TEST_F(ImageDownloadTest, AnswersOfAScriptedServer) {
  test::FakeHttpServer server;
  const std::string jpeg("\xff\xd8\xff\xe0 jpeg", 9);
  struct Case {
    std::string what;
    test::FakeResponse response;
    std::optional<std::string> hint;
    bool ok;
    std::string expected;  // the stored name, or the error message
  };
  std::vector<Case> cases = {
      {"hint and type", image("image/jpeg", jpeg), std::string("cover"), true, "cover (upload).jpg"},
      {"avif converted", image("image/avif", "avif bytes"), std::string("still"), true, "still.png"},
      {"404", test::FakeResponse::text(404, "gone"), {}, false, "network: " + std::string("Image download failed (HTTP 404)")},
      {"500", test::FakeResponse::text(500, "oops"), {}, false, "network: " + std::string("Image download failed (HTTP 500)")},
      {"empty", image("image/png", ""), {}, false, "network: " + std::string("Image download was empty")},
      {"html named like an image", image("text/html", "<html></html>"), std::string("page.png"),
       true, "page.png"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.push(std::move(c.response));
    const auto a = download(server.url("/x"), c.hint);
    EXPECT_EQ(a.ok, c.ok) << a.text;
    if (c.ok) {
      EXPECT_EQ(a.value.get<std::string>(), (images() / c.expected).string());
    } else {
      EXPECT_EQ(message(a), c.expected);
    }
  }
  // An HTML answer under a name the intake converts: the conversion refusal names it.
  tool_->set_mode(zorv::testing::FakeImageTool::Op::ToPng, zorv::testing::FakeImageTool::Mode::Fail);
  server.push(image("text/html", "<html></html>"));
  const auto html = download(server.url("/x"), std::string("cover"));
  EXPECT_FALSE(html.ok);
  EXPECT_TRUE(message(html).starts_with("\"cover\" is in a format AI engines can't read")) << html.text;
  EXPECT_FALSE(fs::exists(images() / "cover (upload).png"));
}

TEST_F(ImageDownloadTest, TheSizeLimit) {
  test::FakeHttpServer server;
  const std::string exact(kDownloadMaxBytes, 'g');
  server.push(image("image/gif", exact));
  const auto a = download(server.url("/exact.gif"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(fs::file_size(images() / "exact.gif"), kDownloadMaxBytes);
  for (bool chunked : {false, true}) {
    server.push(image("image/gif", exact + "g", chunked));
    const auto over = download(server.url("/over.gif"));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(message(over), "Image is too large to import");
  }
  // A declared length over the limit is refused from the head: the body after its first byte
  // never comes, so an answer that waited for it would be the deadline's network error.
  test::FakeResponse declared = image("image/gif", "g");
  declared.body.push_back({exact, test::kForever});
  server.push(std::move(declared));
  const auto head_only = download(server.url("/declared.gif"));
  EXPECT_EQ(message(head_only), "Image is too large to import");
  EXPECT_FALSE(fs::exists(images() / "over.gif"));
  EXPECT_FALSE(fs::exists(images() / "declared.gif"));
}

// The guarded fetch's refusal of a non-public address (a literal one, or one a name resolves
// to), reported for the address the command was given.
bool refused_inward(const std::string& message, const std::string& url) {
  return message.starts_with("network: " + url + " (remote ") &&
         message.find(" resolves to non-public address ") != std::string::npos;
}

// Listeners on every address of this machine, IPv4 and IPv6, on one port: any connection that
// a spelling of a non-public address makes lands on one of them.
struct MachineListeners {
  test::CountingListener v4{"0.0.0.0"};
  std::optional<test::CountingListener> v6;
  MachineListeners() {
    try {
      v6.emplace("::", v4.port());
    } catch (const std::exception&) {
      // No IPv6 on this machine (or the port is taken there): the IPv6 spellings fail to connect.
    }
  }
  std::size_t reached() const { return v4.received().size() + (v6 ? v6->received().size() : 0); }
  // Hosts of this machine and of the networks around it, in the spellings a URL parser takes.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out = {
        "127.0.0.1", "127.0.0.2", "2130706433", "0x7f000001", "0177.0.0.1", "127.1", "0x7f.1",
        "0.0.0.0", "0", "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::127.0.0.1]",
        "[0:0:0:0:0:0:0:1]", "169.254.169.254", "2852039166", "10.0.0.1", "192.168.1.1",
        "172.16.0.1", "100.64.0.1", "[fe80::1]", "[fc00::1]", "[fd00::1]",
    };
    for (const std::string& a : test::own_non_loopback_addresses(AF_INET)) out.push_back(a);
    for (const std::string& a : test::own_non_loopback_addresses(AF_INET6))
      out.push_back("[" + a + "]");
    return out;
  }
  std::string url(const std::string& host, std::string_view path = "/pic.png") const {
    return "http://" + host + ":" + std::to_string(v4.port()) + std::string(path);
  }
};

TEST_F(ImageDownloadTest, NoAddressOfThisMachineOrItsNetworksIsFetched) {
  first_party_mcp::set_download_policy_for_test(std::nullopt);  // the product's own policy
  const MachineListeners machine;
  std::vector<std::string> urls;
  for (const std::string& host : machine.hosts()) urls.push_back(machine.url(host));
  urls.push_back(machine.url("localhost"));
  urls.push_back("HTTPS://" + machine.url("127.0.0.1").substr(7));
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const auto a = download(url);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(refused_inward(message(a), url)) << message(a);
  }
  // A name the resolver may not know this way: refused either way, never fetched.
  const auto dotted = download(machine.url("LOCALHOST."));
  EXPECT_FALSE(dotted.ok);
  EXPECT_EQ(machine.reached(), 0u);
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(ImageDownloadTest, APublicHostRedirectingInwardIsRefusedAtThatHop) {
  // "cdn.test" stands for a public host: it resolves to the fake's own loopback address, which
  // the policy admits as if it were public; "inside.test" resolves to this machine.
  const std::string fake_address = "127.0.0.77";
  first_party_mcp::set_download_policy_for_test(
      public_and(fake_address, [](const std::string& host) -> web::ResolveResult {
        if (host == "cdn.test") return std::vector{ip("127.0.0.77")};
        if (host == "inside.test") return std::vector{ip("127.0.0.1"), ip("8.8.8.8")};
        if (host == "metadata.test") return std::vector{ip("169.254.169.254")};
        return std::unexpected(std::string("Name or service not known"));
      }));
  const MachineListeners machine;
  test::FakeHttpServer cdn(std::nullopt, fake_address);
  const std::string start =
      "http://cdn.test:" + std::to_string(cdn.port()) + "/start.png";

  // The path a user meets: redirects between public addresses are followed to the image.
  const std::string png = zorv::testing::FakeImageTool::tiny_png();
  cdn.push(test::FakeResponse::redirect(302, "/moved.png"));
  cdn.push(image("image/png", png));
  const auto followed = download(start);
  ASSERT_TRUE(followed.ok) << followed.text;
  EXPECT_EQ(followed.value.get<std::string>(), (images() / "start.png").string());

  std::vector<std::string> targets;
  for (const std::string& host : machine.hosts()) targets.push_back(machine.url(host));
  targets.push_back(machine.url("inside.test"));
  targets.push_back(machine.url("metadata.test"));
  // Relative and scheme-relative forms resolve against the public hop first.
  targets.push_back("//127.0.0.1:" + std::to_string(machine.v4.port()) + "/pic.png");
  targets.push_back("http:/\\2130706433:" + std::to_string(machine.v4.port()) + "/pic.png");
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    cdn.push(test::FakeResponse::redirect(302, target));
    const auto a = download(start);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(refused_inward(message(a), start)) << message(a);
  }
  // A host name that resolves inward is refused before any connection, first hop or later.
  const auto inside = download(machine.url("inside.test"));
  EXPECT_TRUE(message(inside).find("non-public address 127.0.0.1") != std::string::npos)
      << message(inside);
  EXPECT_EQ(machine.reached(), 0u);
  EXPECT_EQ(cdn.requests().size(), targets.size() + 2);
  EXPECT_EQ(stored(), std::vector<std::string>{"start.png"});
}

TEST_F(ImageDownloadTest, StalledAndRefusedAddresses) {
  test::FakeHttpServer server;
  test::FakeResponse stalled = image("image/png", "x");
  stalled.stall_before_headers = test::kForever;
  server.push(std::move(stalled));
  set_download_timeout_for_testing(std::chrono::milliseconds(300));
  const auto slow = download(server.url("/slow.png"));
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(message(slow).starts_with("network: " + server.url("/slow.png") + " (")) << slow.text;
  const std::size_t before = server.requests().size();
  for (const std::string url : {"ftp://x.test/a.png", "data:image/png;base64,AA==",
                                "file:///etc/hostname", "httpx://x", ""}) {
    const auto a = download(url);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(message(a), "Not an http(s) URL: " + url);
  }
  const auto upper = download(" HTTP://127.0.0.1:" + std::to_string(server.port()) + "/u.png");
  EXPECT_EQ(server.requests().size(), before + 1);
  (void)upper;
}

}  // namespace
}  // namespace zorv::image_download
