// The client picture lifted from a brand's site, against a fake site on 127.0.0.1 reached through
// an admitting address policy: which meta image is taken, which answers are stored (checked with
// libvips' decoders) and which are not (types, sizes, bytes that are no image of the declared
// kind, statuses, addresses the guarded fetch refuses), and what happens while the download runs
// (a picture stored by the user, an account change, the client gone). Then the task as a job of a
// test runtime: a shutdown ends it while the site or the client's lock holds it up.

#include "brand_analyzer/client_picture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "memory/distill_lock.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/clients.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/image_fixtures.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"

namespace zorv::brand_analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using testing::FixtureFormat;

// A fixture that cannot be written throws, so a test fails loudly instead of serving an empty body
// that would be refused for the wrong reason.
std::string noise_image(FixtureFormat format, int width = 64, int height = 48) {
  auto bytes = testing::make_image(format, {.width = width, .height = height});
  if (!bytes) throw std::runtime_error("this libvips cannot write the fixture");
  return *bytes;
}

// A valid JPEG of exactly `total` bytes: a small one with comment segments after its start
// marker that fill it up (decoders skip them).
std::string jpeg_of_size(std::size_t total) {
  const std::string base = noise_image(FixtureFormat::Jpeg, 8, 8);
  // The smallest comment segment takes 4 bytes, two for the marker and two for the length, so a
  // smaller gap could not be filled.
  if (total < base.size() + 4) throw std::runtime_error("the base JPEG is too large");
  std::string filler;
  std::size_t left = total - base.size();
  while (left > 0) {
    // The largest segment is 65,537 bytes: the two marker bytes plus a 16-bit length of at most
    // 65,535. With 65,539 bytes left, a full segment would leave 2, so it shrinks to 65,533 and
    // leaves 6.
    std::size_t segment = std::min<std::size_t>(left, 65'537);
    // A segment is at least 4 bytes; never leave fewer than that for the next one.
    if (left - segment > 0 && left - segment < 4) segment -= 4;
    // The JPEG length field counts its own two bytes but not the marker's two.
    const std::size_t length = segment - 2;
    filler += "\xff\xfe";
    // The length is stored high byte first: 1,000 becomes 0x03 0xe8.
    filler.push_back(static_cast<char>(length >> 8));
    filler.push_back(static_cast<char>(length & 0xff));
    // Marker and length have used 4 bytes of the segment; a segment of exactly 4 gets no payload.
    filler.append(segment - 4, 'z');
    left -= segment;
  }
  std::string out = base.substr(0, 2) + filler + base.substr(2);
  if (out.size() != total) throw std::runtime_error("padded JPEG has the wrong size");
  return out;
}

// The body is one piece sent without delay. Passing false for chunked gives the answer a declared
// length, so the size limit can be tested both with the size known up front and with it found
// while reading.
FakeResponse image_answer(std::string content_type, std::string bytes, bool chunked = true) {
  FakeResponse r;
  r.content_type = std::move(content_type);
  r.body = {{std::move(bytes), 0ms}};
  r.chunked = chunked;
  return r;
}

// Answers every connection with the same raw bytes, for answers the fake server cannot send (it
// always names a Content-Type).
class RawHttpAnswer {
 public:
  explicit RawHttpAnswer(std::string answer, const char* address = "127.0.0.1") : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which makes the kernel pick a free one;
    // getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("raw answer: bad address");
    // The descriptor is tested first, so bind and listen are not called when socket failed.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("raw answer: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening descriptor and the answer at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends serve() and lets the join return. The
  // descriptor is closed after the join, so its number cannot be reused while the thread may still
  // accept on it.
  ~RawHttpAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Requests read so far.
  int served() const { return served_.load(); }

 private:
  // Connections are handled one after another on the single thread, and each is closed after its
  // answer.
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // Searches the whole text gathered so far, so a blank line split over two reads is still
      // found. A peer that closes early ends the loop too, and still counts as served.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the answer goes out, so a client that has its answer sees the count.
      ++served_;
      // A write may take just part of the answer, so the loop continues from the bytes already
      // sent.
      for (std::size_t sent = 0; sent < answer_.size();) {
        const ssize_t n = ::write(conn, answer_.data() + sent, answer_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(conn);
    }
  }
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Raised on the serving thread and read from the test's thread.
  std::atomic<int> served_{0};
  std::thread thread_;
};

class ClientPictureTest : public test::OrgFixture {
 protected:
  ClientPictureTest() {
    arrange_with_clients("o1");
    // Requests are answered from the routes at the time they arrive, so a test can change the site
    // between two lifts without restarting the server.
    server_.set_fallback([this](const test::RecordedRequest& request) {
      FakeResponse answer = FakeResponse::text(404, "not here");
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(request.path); it != routes_.end()) answer = it->second;
        // The hook and the answer are copied under the lock, but the hook runs after it is
        // released. A hook may block for a long time, and holding the lock would stall other
        // requests and calls to route(). The answer is already chosen by then, so a hook cannot
        // alter it.
        if (request.path == "/img") hook = during_download_;
      }
      // Runs while the client waits for the image's answer.
      if (hook) hook();
      return answer;
    });
  }
  // The handler captures this fixture, so the server is stopped before the routes and the mutex it
  // uses are destroyed.
  ~ClientPictureTest() override { server_.stop(); }

  void route(const std::string& path, FakeResponse response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
  }
  void during_download(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_download_ = std::move(hook);
  }
  void home(const std::string& html) { route("/", FakeResponse::text(200, html)); }

  // Port 0 stands for the fake server. Another port reaches a raw listener under the same host
  // name, since the policy's resolver ignores the port.
  std::string site(std::uint16_t port = 0) const {
    return "http://northwind.test:" + std::to_string(port ? port : server_.port());
  }
  static web::AddressPolicy policy() {
    const auto loopback = web::parse_ip_literal("127.0.0.1").value();
    return web::AddressPolicy{
        [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
        [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          if (host == "northwind.test") return std::vector{loopback};
          return std::unexpected(std::string("Name or service not known"));
        }};
  }
  // The account generation is read at the call, so it is current when the lift starts; just a
  // change during the lift makes it stale.
  bool lift(const CancelToken& cancel = CancelToken::never()) {
    return try_fetch_picture("c1", site(), account_boundary::generation(), cancel, policy());
  }
  // Pictures of different types have different file names, so removal repeats until the lookup
  // finds none.
  static void forget_picture() {
    while (auto path = registry::clients::find_client_picture("c1")) fs::remove(*path);
  }
  // The server's record is not cleared between lifts, so loops over several cases compare with an
  // earlier count.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Guards the routes and the hook, which the test sets while the server may be answering.
  std::mutex mu_;
  std::map<std::string, FakeResponse> routes_;
  std::function<void()> during_download_;
  FakeHttpServer server_;
};

// The address is relative, so it has to be resolved against the page's own address before the
// image can be fetched.
constexpr const char* kOgPage = R"(<html><head><meta property="og:image" content="/img"></head></html>)";

TEST_F(ClientPictureTest, EachMetaImageInEachAcceptedFormatIsStoredAsItsPicture) {
  struct Markup {
    const char* name;
    const char* html;
  };
  // The decoys fix the choice: og:image wins over twitter:image, and a plain icon link is passed
  // over. The last markup has no leading slash; from the home page "img" still resolves to "/img".
  const Markup markups[] = {
      {"og:image", R"(<meta property="og:image" content="/img"><meta name="twitter:image" content="/other">)"},
      {"twitter:image only", R"(<link rel="icon" href="/other"><meta name="twitter:image" content="/img">)"},
      {"apple-touch-icon only", R"(<link rel="apple-touch-icon" sizes="180x180" href="img">)"},
  };
  struct Format {
    FixtureFormat format;
    const char* content_type;
    const char* file;
    const char* loader;
  };
  // The file extension follows the declared type with its parameters removed, so "image/jpeg;
  // charset=binary" is stored as picture.jpg.
  const Format formats[] = {
      {FixtureFormat::Png, "image/png", "picture.png", "pngload"},
      {FixtureFormat::Jpeg, "image/jpeg; charset=binary", "picture.jpg", "jpegload"},
      {FixtureFormat::Webp, "image/webp", "picture.webp", "webpload"},
      {FixtureFormat::Gif, "image/gif", "picture.gif", "gifload"},
  };
  for (const Markup& m : markups) {
    for (const Format& f : formats) {
      SCOPED_TRACE(std::string(m.name) + " as " + f.content_type);
      // A client that has a picture is left alone, so the previous round's must go first.
      forget_picture();
      const std::string bytes = noise_image(f.format);
      ASSERT_GE(bytes.size(), kPictureMinBytes);
      home(std::string("<html><head>") + m.html + "</head><body>Northwind</body></html>");
      route("/img", image_answer(f.content_type, bytes));
      // The decoy is a valid PNG that would be stored if chosen, so a wrong choice shows up in the
      // request count and not as a failed download.
      route("/other", image_answer("image/png", noise_image(FixtureFormat::Png)));
      const std::size_t before = requests_for("/img");
      ASSERT_TRUE(lift());
      EXPECT_EQ(requests_for("/img"), before + 1);
      EXPECT_EQ(requests_for("/other"), 0u);
      const auto stored = registry::clients::find_client_picture("c1");
      ASSERT_TRUE(stored);
      EXPECT_EQ(fs::path(*stored).filename(), f.file);
      EXPECT_TRUE(testing::read_file(*stored) == bytes) << "the stored bytes are not the served ones";
      const auto decoded = testing::decode(*stored);
      ASSERT_TRUE(decoded) << "libvips cannot decode the stored picture";
      EXPECT_EQ(decoded->loader, f.loader);
      EXPECT_EQ(decoded->width, 64);
    }
  }
  // The image request carries none of the browser headers of the page fetch.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/img");
  EXPECT_FALSE(requests.back().has_header("Accept-Language"));
  // The first recorded request is the page fetch. That it does carry the header shows the check
  // above can tell the two kinds of request apart.
  EXPECT_NE(requests.front().header("Accept-Language"), "");
}

TEST_F(ClientPictureTest, OnlyAnAcceptedImageWithinTheSizesIsStored) {
  const std::string png = noise_image(FixtureFormat::Png);
  // The padding takes this page and the SVG below past the minimum size, so they are refused for
  // their type or content and not for being small.
  std::string html_page = "<!doctype html><html><body>" + std::string(2'000, 'x') + "</body></html>";
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><!--)" +
                    std::string(2'000, ' ') + "--></svg>";
  // The bytes and type are those of an acceptable picture; the status alone differs.
  FakeResponse missing = image_answer("image/png", png);
  missing.status = 404;
  struct Case {
    const char* name;
    std::string html;
    FakeResponse image;
    std::optional<std::string> stored;  // the file name of the stored picture; none: no picture
  };
  // The type comparison is strict: image/jpg and upper-case spellings are refused even with valid
  // bytes, as are control characters, except a tab in the parameters. Both size limits are
  // inclusive: 1,024 bytes and 10 MiB pass, one byte less or more does not. A side of 16,384
  // pixels passes and 16,385 fails. An empty og:image ends the search, so the touch icon after it
  // is not tried.
  const Case cases[] = {
      {"SVG", kOgPage, image_answer("image/svg+xml", svg), std::nullopt},
      {"a JPEG declared image/jpg", kOgPage, image_answer("image/jpg", noise_image(FixtureFormat::Jpeg)),
       std::nullopt},
      {"upper-case type", kOgPage, image_answer("IMAGE/PNG", png), std::nullopt},
      {"a control character in the type", kOgPage, image_answer("image/png\x01", png), std::nullopt},
      {"DEL in the type", kOgPage, image_answer("image/png;\x7f", png), std::nullopt},
      {"a tab in the type", kOgPage, image_answer("image/png;\tq=1", png), "picture.png"},
      {"1,023 bytes of a valid JPEG", kOgPage, image_answer("image/jpeg", jpeg_of_size(1'023)), std::nullopt},
      {"exactly 1,024 bytes of a valid JPEG", kOgPage, image_answer("image/jpeg", jpeg_of_size(1'024)),
       "picture.jpg"},
      {"exactly 10 MiB", kOgPage, image_answer("image/jpeg", jpeg_of_size(kPictureMaxBytes), false),
       "picture.jpg"},
      {"10 MiB + 1, with its length declared", kOgPage,
       image_answer("image/jpeg", jpeg_of_size(kPictureMaxBytes + 1), false), std::nullopt},
      {"10 MiB + 1, chunked", kOgPage, image_answer("image/jpeg", jpeg_of_size(kPictureMaxBytes + 1), true),
       std::nullopt},
      {"an HTML page served as image/png", kOgPage, image_answer("image/png", html_page), std::nullopt},
      {"a PNG served as image/jpeg", kOgPage, image_answer("image/jpeg", png), std::nullopt},
      {"a PNG 16,384 pixels wide", kOgPage, image_answer("image/png", noise_image(FixtureFormat::Png, 16384, 2)),
       "picture.png"},
      {"a PNG beyond the decoder's 16,384 pixels a side", kOgPage,
       image_answer("image/png", noise_image(FixtureFormat::Png, 2, 16385)), std::nullopt},
      {"a 404 image", kOgPage, missing, std::nullopt},
      {"a page without a meta image", "<html><head><title>Northwind</title></head></html>",
       image_answer("image/png", png), std::nullopt},
      {"an empty og:image", R"(<meta property="og:image" content=""><link rel="apple-touch-icon" href="/img">)",
       image_answer("image/png", png), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_picture();
    home(c.html);
    route("/img", c.image);
    // The return value must agree with what is on disk: true exactly when a picture was stored.
    EXPECT_EQ(lift(), c.stored.has_value());
    const auto stored = registry::clients::find_client_picture("c1");
    EXPECT_EQ(stored ? std::optional(fs::path(*stored).filename().string()) : std::nullopt, c.stored);
    if (stored) {
      const auto decoded = testing::decode(*stored);
      ASSERT_TRUE(decoded) << "libvips cannot decode the stored picture";
      // PNG and JPEG are the two kinds these cases store, so one comparison picks the loader.
      EXPECT_EQ(decoded->loader, c.stored == "picture.png" ? "pngload" : "jpegload");
      std::string served;
      for (const auto& piece : c.image.body) served += piece.bytes;
      EXPECT_TRUE(testing::read_file(*stored) == served) << "the stored bytes are not the served ones";
    }
  }
  // The mapping is also checked directly, including an empty type, which has no extension.
  EXPECT_EQ(picture_extension("image/webp"), "webp");
  EXPECT_EQ(picture_extension("image/jpeg"), "jpg");
  EXPECT_EQ(picture_extension(""), std::nullopt);
}

TEST_F(ClientPictureTest, AnImageWithoutContentTypeIsNotStored) {
  const std::string png = noise_image(FixtureFormat::Png);
  // The length is declared and correct, so the missing Content-Type is the one thing that sets
  // this answer apart from an acceptable one.
  RawHttpAnswer raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(png.size()) +
                    "\r\nConnection: close\r\n\r\n" + png);
  // An absolute address with the same host but the raw listener's port; the page itself still
  // comes from the fake server.
  home(R"(<meta property="og:image" content=")" + site(raw.port()) + R"(/img">)");
  EXPECT_FALSE(lift());
  // The image was requested and answered, so the refusal comes from the answer and not from a
  // failed connection.
  EXPECT_EQ(raw.served(), 1);
  EXPECT_FALSE(registry::clients::has_client_picture("c1"));
}

// The image address comes from the page: the guarded fetch refuses one the policy does not admit
// before connecting (a listener there would have served a valid PNG).
TEST_F(ClientPictureTest, AnImageOnAnAddressThePolicyRefusesIsNeverOpened) {
  const std::string png = noise_image(FixtureFormat::Png);
  RawHttpAnswer raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                        std::to_string(png.size()) + "\r\nConnection: close\r\n\r\n" + png,
                    "127.0.0.2");
  home(R"(<meta property="og:image" content="http://127.0.0.2:)" + std::to_string(raw.port()) + R"(/img">)");
  EXPECT_FALSE(lift());
  EXPECT_EQ(raw.served(), 0);
  EXPECT_FALSE(registry::clients::has_client_picture("c1"));

  // The counter-check: with the same page and listener but a policy that admits the address, the
  // picture is stored. This shows that the policy caused the refusal above.
  web::AddressPolicy admitting = policy();
  admitting.permits = [](const web::IpAddress& a) { return a.to_string() == "127.0.0.2" || a.to_string() == "127.0.0.1"; };
  EXPECT_TRUE(try_fetch_picture("c1", site(), account_boundary::generation(), CancelToken::never(), admitting));
  EXPECT_EQ(raw.served(), 1);
}

TEST_F(ClientPictureTest, AHomePageThatIsNotUsableEndsIt) {
  // The error page carries a usable meta image and the route behind it works, so the status alone
  // has to stop the lift.
  route("/", FakeResponse::text(404, R"(<meta property="og:image" content="/img">)"));
  route("/img", image_answer("image/png", noise_image(FixtureFormat::Png)));
  EXPECT_FALSE(lift());
  // One request also shows that the failed page is not tried again.
  EXPECT_EQ(requests_for("/"), 1u);
  EXPECT_EQ(requests_for("/img"), 0u);
  EXPECT_FALSE(registry::clients::has_client_picture("c1"));
}

TEST_F(ClientPictureTest, AClientWithAPictureIsLeftAloneBeforeAnyRequest) {
  const std::string user = noise_image(FixtureFormat::Gif);
  // The picture is stored through the registry, as raw bytes, so the lift finds it the way it
  // would find a user's own.
  const std::string path = registry::clients::set_client_picture(
      "c1", "picture.gif", std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
  home(kOgPage);
  route("/img", image_answer("image/png", noise_image(FixtureFormat::Png)));
  EXPECT_FALSE(lift());
  // The check comes before the home page is fetched, not just before the image.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(testing::read_file(path) == user) << "the user's picture changed";

  // A generation that has moved on before the start is refused before any request too.
  forget_picture();
  // The picture was removed first; otherwise its presence would explain the refusal and the stale
  // generation would go untested.
  EXPECT_FALSE(try_fetch_picture("c1", site(), account_boundary::generation() - 1, CancelToken::never(),
                                 policy()));
  EXPECT_TRUE(server_.requests().empty());
}

// The hook runs after the first check has passed and before the image arrives, so what it changes
// can be noticed only by a check made after the download.
TEST_F(ClientPictureTest, WhatHappensDuringTheDownloadDecidesTheSecondCheck) {
  const std::string png = noise_image(FixtureFormat::Png);
  const std::string user = noise_image(FixtureFormat::Webp);
  // Removes c1 from the registry and, when an organisation is given, adds it again under that one.
  // Null therefore means deletion.
  const auto move_client_to = [](const char* org) {
    types::Registry r = registry::load_registry_current();
    std::erase_if(r.clients, [](const types::Client& c) { return c.id == "c1"; });
    if (org) {
      types::Client c;
      c.id = "c1";
      c.name = "Client c1";
      c.org_id = org;
      r.clients.push_back(c);
    }
    registry::save_registry_unchecked(r);
  };
  // The two fixtures differ in format, so the bytes found afterwards tell whose picture it is.
  struct Case {
    const char* name;
    std::function<void()> during;
    const char* picture;  // whose picture the client has afterwards: "lifted", "user's" or none
  };
  const Case cases[] = {
      {"nothing happens", [] {}, "lifted"},
      {"the user stores a picture",
       [&] {
         (void)registry::clients::set_client_picture(
             "c1", "picture.webp", std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
       },
       "user's"},
      {"the account changes", [] { (void)account_boundary::begin_transition(); }, nullptr},
      {"the client is deleted", [&] { move_client_to(nullptr); }, nullptr},
      {"the client moves to another organisation", [&] { move_client_to("o2"); }, nullptr},
  };
  home(kOgPage);
  route("/img", image_answer("image/png", png));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have deleted or moved the client, so the registry is set up afresh each
    // round.
    arrange_with_clients("o1");
    forget_picture();
    during_download(c.during);
    // Finding the user's picture in place counts as a miss: the lift returns false although the
    // client has a picture.
    EXPECT_EQ(lift(), c.picture && std::string_view(c.picture) == "lifted");
    const auto stored = registry::clients::find_client_picture("c1");
    const std::string bytes = stored ? testing::read_file(*stored) : "";
    // "other" would mean bytes that match neither picture, such as a partly overwritten file.
    const char* whose = !stored ? nullptr : bytes == png ? "lifted" : bytes == user ? "user's" : "other";
    // EXPECT_STREQ accepts null pointers and holds a null equal only to another null, so "no
    // picture" compares correctly.
    EXPECT_STREQ(whose, c.picture);
  }
}

TEST_F(ClientPictureTest, TheStoredPictureIsLoggedWithItsAddress) {
  home(kOgPage);
  route("/img", image_answer("image/png", noise_image(FixtureFormat::Png)));
  // Must be in place before the lift, whose message it is to catch.
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::info);
  ASSERT_TRUE(lift());
  // The logged address is the resolved one, although the page gave just "/img".
  EXPECT_NE(log.text().find("Client picture set from " + site() + "/img"), std::string::npos) << log.text();
}

// The task on a runtime of its own: a job of the blocking pool under the shutdown token.
class ClientPictureTaskTest : public ClientPictureTest {
 protected:
  ClientPictureTaskTest() {
    home(kOgPage);
    route("/img", image_answer("image/png", noise_image(FixtureFormat::Png)));
  }
  // Runs before the base destructor stops the server, so a handler still held does not have to
  // wait out its minute.
  ~ClientPictureTaskTest() override { release_image(); }

  // The image answer waits until release_image() (or a minute).
  void hold_image() {
    during_download([this] {
      std::unique_lock lock(hold_mu_);
      // The predicate covers both a release that came before the wait and a spurious wake-up. The
      // time limit keeps a failed test from hanging forever.
      hold_cv_.wait_for(lock, 60s, [this] { return released_; });
    });
  }
  void release_image() {
    {
      std::lock_guard lock(hold_mu_);
      // Set under the mutex, so a waiter that has just tested the flag cannot miss the
      // notification. The flag is not reset, so later image requests in the same test pass
      // straight through.
      released_ = true;
    }
    hold_cv_.notify_all();
  }
  // The generation is the one current at the spawn, not when the job gets to run.
  void spawn(const shell::Application& app) {
    spawn_client_picture_task(app.handle(), "c1", site(), account_boundary::generation(), policy());
  }
  std::string missed_line() const { return "No client picture lifted from " + site(); }

  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

// The hold is set up before the job starts, so the image answer cannot slip through.
TEST_F(ClientPictureTaskTest, AShutdownEndsTheJobWhileTheSiteHoldsItsAnswer) {
  hold_image();
  // Debug level is needed, since a miss is not reported at a higher one.
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::debug);
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app{rt};
  spawn(app);
  // The fake's own request wait is told only after an answer, so poll its record.
  ASSERT_TRUE(test::eventually([&] { return requests_for("/img") == 1; }, 60s));
  // The image is still held here and is released in the fixture's destructor, so the job has to
  // end through its cancel token and not through an answer.
  rt.shutdown();  // returns once the job has ended
  EXPECT_FALSE(registry::clients::has_client_picture("c1"));
  EXPECT_NE(log.text().find(missed_line()), std::string::npos) << log.text();
}

// The same wait is ended in two ways: first by releasing the lock, after which the picture is
// stored, then by a shutdown while the lock is still held.
TEST_F(ClientPictureTaskTest, TheJobWaitsForTheClientsLockAndAShutdownEndsTheWait) {
  const auto lock = memory::distill_lock("c1");
  {
    runtime::Runtime rt{runtime::RuntimeOptions{1, 2, 1000ms}};
    shell::Application app{rt};
    // Taken before the spawn, so the job is certain to find the lock busy.
    memory::DistillHolder held = lock->acquire();
    spawn(app);
    // A waiter count of 1 shows that the job has reached the lock; checking for the picture
    // earlier would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return lock->waiters() == 1; }, 60s));
    EXPECT_FALSE(registry::clients::has_client_picture("c1"));
    held.release();
    EXPECT_TRUE(test::eventually([] { return registry::clients::has_client_picture("c1"); }, 60s));
    rt.shutdown();
  }
  // With the first half's picture still there, the second job would give up at its first check and
  // never reach the lock.
  forget_picture();
  {
    test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::debug);
    runtime::Runtime rt{runtime::RuntimeOptions{1, 2, 1000ms}};
    shell::Application app{rt};
    memory::DistillHolder held = lock->acquire();
    spawn(app);
    ASSERT_TRUE(test::eventually([&] { return lock->waiters() == 1; }, 60s));
    // The lock is still held by this thread, so a wait that ignored the shutdown could not end
    // here.
    rt.shutdown();
    // The abandoned wait must also leave the lock's queue, or the count would stay at 1.
    EXPECT_EQ(lock->waiters(), 0u);
    // Released only after the shutdown, so the job had no chance to get the lock and store a
    // picture.
    held.release();
    EXPECT_FALSE(registry::clients::has_client_picture("c1"));
    EXPECT_NE(log.text().find(missed_line()), std::string::npos) << log.text();
  }
}

TEST_F(ClientPictureTaskTest, AMissIsLoggedAtDebugAndAHandleWithoutRuntimeStartsNothing) {
  // Called while the client has no picture and the site is ready, so a job started by mistake
  // would send requests and fail the last check.
  spawn_client_picture_task(shell::AppHandle(), "c1", site(), account_boundary::generation(), policy());
  // A stored picture makes the next job a miss without any request, which keeps the record empty
  // for both calls.
  const std::string user = noise_image(FixtureFormat::Gif);
  (void)registry::clients::set_client_picture(
      "c1", "picture.gif", std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::debug);
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app{rt};
  spawn(app);
  // The job runs on another thread, so the line is polled for and not expected at once.
  EXPECT_TRUE(test::eventually([&] { return log.text().find(missed_line()) != std::string::npos; }, 60s));
  rt.shutdown();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zorv::brand_analyzer
