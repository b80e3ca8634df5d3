// Frame.io downloads: the address and name rules as tables, transfers from a loopback TLS fake
// reached under host names of the three allowed domains, and the flow's save step and clean-up.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frameio/frameio_download.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/fake_http.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "support/test_tls.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::frameio {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;
using test::FakeResponse;

// Puts the kind of an error and its text into one string, so a single comparison checks both.
// Kinds without a branch of their own, such as config, use the general kind and message of the
// last line.
std::string dl_text_of(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return "client " + std::to_string(c->status) + ": " + c->text;
  if (const auto* io = e.get<app_error::Io>()) return "io: " + io->text;
  if (const auto* n = e.get<app_error::Network>()) return "network: " + n->text;
  if (const auto* st = e.get<app_error::Stream>()) return "stream: " + st->text;
  return std::string(e.kind()) + ": " + e.message();
}

TEST(FrameioDownloadRules, AddressesNamesAndIntakes) {
  // The second value is the expected message; an empty one means the address is accepted. Spaces
  // around it, upper case and a port are allowed. A domain must match on a whole label, so
  // "evilframe.io" is refused although it ends in "frame.io". Text that is no address gets the
  // "Invalid" message, an address outside the rules the "Refusing" one.
  const std::pair<const char*, const char*> urls[] = {
      {"  https://dl.frame.io/a/b?x=1 \n", ""},
      {"https://frame.io/x", ""},
      {"https://bucket.s3.us-east-1.AMAZONAWS.com/k", ""},
      {"https://d111.cloudfront.net:8443/k", ""},
      {"https://DL.Frame.IO./x", "Refusing to download from a non-Frame.io URL."},
      {"http://dl.frame.io/x", "Refusing to download from a non-Frame.io URL."},
      {"https://user@dl.frame.io/x", "Refusing to download from a non-Frame.io URL."},
      {"https://:pw@dl.frame.io/x", "Refusing to download from a non-Frame.io URL."},
      {"https://evilframe.io/x", "Refusing to download from a non-Frame.io URL."},
      {"https://frame.io.evil.com/x", "Refusing to download from a non-Frame.io URL."},
      {"https://notcloudfront.net/x", "Refusing to download from a non-Frame.io URL."},
      {"wss://dl.frame.io/x", "Refusing to download from a non-Frame.io URL."},
      {"not a url", "Invalid Frame.io download URL."},
      {"", "Invalid Frame.io download URL."},
      {"https://", "Invalid Frame.io download URL."},
  };
  for (const auto& [u, want] : urls) {
    auto r = validate_download_url(u);
    if (std::string_view(want).empty()) {
      EXPECT_TRUE(r) << u << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << u;
      EXPECT_EQ(r.error().message(), want) << u;
      EXPECT_STREQ(r.error().kind(), "config");
    }
  }
  // After trimming, a name is either kept whole or replaced whole; characters are never taken out
  // one by one. The longest name kept has 180 characters: 176 letters plus ".jpg" pass, 177 plus
  // ".jpg" fall back.
  const std::pair<std::string, std::string> names[] = {
      {"  Take 3.mov  ", "Take 3.mov"},
      {"a,b.mov", "frameio-download.bin"},
      {"caf\u00e9.jpg", "frameio-download.bin"},
      {"x.", "frameio-download.bin"},
      {"x ", "x"},
      {"", "frameio-download.bin"},
      {"..", "frameio-download.bin"},
      {"(1)-a_b.C", "(1)-a_b.C"},
      {"a/b.jpg", "frameio-download.bin"},
      {"~x.jpg", "frameio-download.bin"},
      {std::string(176, 'a') + ".jpg", std::string(176, 'a') + ".jpg"},
      {std::string(177, 'a') + ".jpg", "frameio-download.bin"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitize_download_name(in), want) << in;
  // The extension decides alone and without regard to case. The fallback name ends in ".bin", so a
  // picture whose name was replaced no longer counts as one.
  for (const char* n : {"A.JPG", "b.heif", "c.TIFF", "d.webp", "e.avif", "f.bmp", "g.jpeg"}) {
    EXPECT_TRUE(is_image_intake_name(n)) << n;
  }
  for (const char* n : {"clip.mov", "noext", "x.", "frameio-download.bin", "a.svg"}) {
    EXPECT_FALSE(is_image_intake_name(n)) << n;
  }
}

// Runs a TLS server on the loopback address and points the download configuration at it, so that
// addresses under the real host names reach it with a certificate that verifies. get() covers the
// address check and the transfer, without the save step.
class FrameioDownloads : public test::TempRootTest {
 protected:
  static constexpr const char* kHosts[] = {"dl.frame.io", "bucket.s3.amazonaws.com", "d1.cloudfront.net"};

  FrameioDownloads()
      : cert_(test::make_test_certificate({kHosts[0], kHosts[1], kHosts[2], "outside.example"})), srv_(cert_) {}
  void SetUp() override {
    ca_ = root() / "ca.pem";
    std::ofstream(ca_) << cert_.cert_pem;
    DownloadConfig c;
    for (const char* h : kHosts) c.host_overrides.push_back({h, srv_.port(), "127.0.0.1"});
    // This host is reachable and covered by the certificate as well. A redirect to it can thus
    // fail only by the domain rule, not because the connection did not come about.
    c.host_overrides.push_back({"outside.example", srv_.port(), "127.0.0.1"});
    // The server's own certificate is the trust anchor, so verification of the connection stays
    // switched on in these tests.
    c.ca_file = ca_.string();
    c.connect_timeout = std::chrono::milliseconds(5000);
    c.total_timeout = std::chrono::milliseconds(20000);
    set_download_config_for_testing(c);
  }
  // The configuration belongs to the whole process and would otherwise leak into the tests that
  // follow.
  void TearDown() override { set_download_config_for_testing(std::nullopt); }
  // Starts from the configuration in force, so the host overrides and the certificate file set up
  // before stay as they are.
  void lower_limit(std::uint64_t limit) {
    auto c = download_config();
    c.limit_bytes = limit;
    set_download_config_for_testing(c);
  }
  // The host is an index into kHosts, 0 to 2. The address carries the server's port, which is
  // known only once it runs.
  std::string at(int host, const std::string& path) const {
    return "https://" + std::string(kHosts[host]) + ":" + std::to_string(srv_.port()) + path;
  }
  // All transfers of a test share this one path. A test removes the file after a success, so that
  // a later check that no file exists speaks of the later transfer.
  fs::path temp() const { return root() / "dl.tmp"; }
  // Meant for addresses the rules accept, since the parsed value is used right after the check.
  // Refusals expected by the tests come from redirects or from the transfer.
  std::expected<std::uint64_t, AppError> get(const std::string& u) {
    auto parsed = validate_download_url(u);
    EXPECT_TRUE(parsed) << u;
    return download_to_temp(*parsed, temp());
  }
  // With chunked set to false the length is declared in the headers, which lets a test choose
  // between the check before the transfer and the count during it.
  static FakeResponse body(std::string b, bool chunked = true) {
    FakeResponse r = FakeResponse::text(200, std::move(b));
    r.chunked = chunked;
    return r;
  }

  // The certificate has to stand before the server, because members are made in the order of their
  // declaration and the server is built from it.
  test::TestCertificate cert_;
  test::FakeHttpServer srv_;
  fs::path ca_;
};

TEST_F(FrameioDownloads, FollowsFiveRedirectsAcrossTheDomainsButNotSix) {
  srv_.set_fallback([this](const test::RecordedRequest& r) {
    // "/r/N" redirects to "/r/N-1" on the next domain; "/r/0" answers the body.
    const int n = std::stoi(r.path.substr(3));
    if (n == 0) return FakeResponse::text(200, "the take");
    // From "/r/5" on host 0 the hops go to hosts 2, 1, 0, 2 and 1, with 302 and 307 taking turns.
    // That is five redirects and a sixth request that gets the body, so each hop changes the
    // domain. "/r/6" needs one redirect more and is refused.
    return FakeResponse::redirect(n % 2 ? 302 : 307, at(n % 3, "/r/" + std::to_string(n - 1)));
  });
  auto five = get(at(0, "/r/5"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(*five, 8u);
  EXPECT_EQ(tst::read_file(temp()), "the take");
  fs::remove(temp());
  auto six = get(at(0, "/r/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(dl_text_of(six.error()), "config: Frame.io download redirected too many times.");
  EXPECT_FALSE(fs::exists(temp()));
  // No header of ours went with any request.
  for (const auto& r : srv_.requests()) {
    for (const char* h : {"Authorization", "Cookie", "X-Frameio-Token", "Proxy-Authorization"}) {
      EXPECT_FALSE(r.has_header(h)) << h << " on " << r.target;
    }
  }
}

TEST_F(FrameioDownloads, ResolvesRelativeLocationsAsTheUrlStandardDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c", "../d?x=1"}, {"/a/b/c?q", "?y=2"}, {"/a/", "//bucket.s3.amazonaws.com:PORT/k/./l"}, {"/a/b", "e%20f"}};
  for (auto [from, loc] : cases) {
    const std::string port = std::to_string(srv_.port());
    // The port is not known when the table is written, so the word PORT stands in its place until
    // here.
    if (auto p = loc.find("PORT"); p != std::string::npos) loc.replace(p, 4, port);
    const std::string base = at(0, from);
    // Node's WHATWG URL resolves the same pair.
    process::Options o;
    // With -e there is no script path among the arguments, so argv[1] is the location and argv[2]
    // the base address.
    o.args = {"-e", "console.log(new URL(process.argv[1], process.argv[2]).href)", loc, base};
    auto node = process::run("node", o);
    ASSERT_TRUE(node && node->ok());
    const std::string want = node->out.substr(0, node->out.find('\n'));
    // The first answer sends the client on and the second one ends the transfer, so the last
    // recorded request shows how the location was resolved.
    srv_.push(FakeResponse::redirect(302, loc));
    srv_.push(FakeResponse::text(200, "x"));
    const std::size_t before = srv_.requests().size();
    ASSERT_TRUE(get(base)) << loc;
    fs::remove(temp());
    const auto reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const std::string host = reqs.back().header("Host");
    // The Host header includes the port, so scheme, host and target together give the full address
    // to hold against Node's. For "/a/b/c" and "../d?x=1" the path is "/a/d?x=1"; for "/a/b/c?q"
    // and "?y=2" only the query is replaced.
    EXPECT_EQ("https://" + host + reqs.back().target, want) << loc;
  }
}

TEST_F(FrameioDownloads, RefusalsOfTheTransferTable) {
  struct Case {
    const char* what;
    std::vector<FakeResponse> answers;
    std::string want;
  };
  // Sets the header on a plain response, so the status and the text of the location can be chosen
  // freely.
  auto with_location = [](int status, std::string loc) {
    FakeResponse r = FakeResponse::text(status, "");
    r.headers.push_back({"Location", std::move(loc)});
    return r;
  };
  // A 3xx status without a usable location is an empty redirect, up to 399. From 400 on the status
  // and its phrase are named, or the number alone where there is no phrase, as for 599. The
  // literal is split after \x01 because a hex escape takes in all hex digits that follow, so
  // "\x01b" would be a single character.
  const std::vector<Case> cases = {
      {"a redirect outside the domains", {FakeResponse::redirect(302, "https://outside.example/x")},
       "config: Refusing to download from a non-Frame.io URL."},
      {"a redirect to http", {FakeResponse::redirect(301, "http://dl.frame.io/x")},
       "config: Refusing to download from a non-Frame.io URL."},
      {"a Location with a control byte", {with_location(302, "/a\x01" "b")}, "network: frameio download: empty redirect"},
      {"a 304 without Location", {FakeResponse::text(304, "")}, "network: frameio download: empty redirect"},
      {"a 399 without Location", {FakeResponse::text(399, "")}, "network: frameio download: empty redirect"},
      {"404", {FakeResponse::text(404, "no")}, "client 404: Frame.io download failed (404 Not Found)"},
      {"503", {FakeResponse::text(503, "busy")}, "client 503: Frame.io download failed (503 Service Unavailable)"},
      {"a status without a phrase", {FakeResponse::text(599, "")}, "client 599: Frame.io download failed (599)"},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) srv_.push(a);
    auto r = get(at(1, "/x"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(dl_text_of(r.error()), c.want) << c.what;
    EXPECT_FALSE(fs::exists(temp())) << c.what;
  }
}

TEST_F(FrameioDownloads, TheLimitHoldsForDeclaredAndStreamedBodies) {
  // The limit is lowered to 10 bytes, while the message keeps speaking of 10 GB because its text
  // does not depend on the configured value.
  lower_limit(10);
  const std::string too_large = "config: This Frame.io file is larger than Zorv's 10 GB download limit.";
  // Exactly the limit is still allowed: 10 bytes pass here, and the 11 bytes below are refused.
  srv_.push(body("0123456789", false));
  auto exact = get(at(2, "/k"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, 10u);
  fs::remove(temp());
  // Declared above the limit: refused before any file exists.
  srv_.push(body("0123456789A", false));
  auto declared = get(at(2, "/k"));
  ASSERT_FALSE(declared);
  EXPECT_EQ(dl_text_of(declared.error()), too_large);
  EXPECT_FALSE(fs::exists(temp()));
  // Without a Content-Length: counted while it streams, the partial file removed.
  FakeResponse streamed = FakeResponse::text(200, "");
  // The pieces are 5, 5 and 1 bytes long, 11 in all. None is above the limit by itself, so the
  // count has to run on from piece to piece, and the last byte is what breaks it.
  streamed.body = {{"01234", {}}, {"56789", std::chrono::milliseconds(20)}, {"A", std::chrono::milliseconds(20)}};
  srv_.push(streamed);
  auto over = get(at(2, "/k"));
  ASSERT_FALSE(over);
  EXPECT_EQ(dl_text_of(over.error()), too_large);
  EXPECT_FALSE(fs::exists(temp()));
  // A body cut in the middle.
  FakeResponse cut = body("01234", true);
  cut.close_mid_body = true;
  srv_.push(cut);
  auto broken = get(at(2, "/k"));
  ASSERT_FALSE(broken);
  // The 26 characters are the fixed start, "stream: frameio download: ". What follows describes
  // the broken connection and is left open.
  EXPECT_EQ(dl_text_of(broken.error()).substr(0, 26), "stream: frameio download: ") << dl_text_of(broken.error());
  EXPECT_FALSE(fs::exists(temp()));
  // An empty body is a transfer of 0 bytes.
  srv_.push(body("", false));
  // At this level an empty body is a success. It is the whole flow that turns it down, as the test
  // of failures after the transfer shows.
  auto empty = get(at(2, "/k"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

// Adds what the whole flow needs beyond the transfer: a project folder "p1" and an upload hook
// that does nothing. Its clean-up doubles as a check for each test of the class.
class FrameioDownloadFlow : public FrameioDownloads {
 protected:
  void SetUp() override {
    FrameioDownloads::SetUp();
    // The setter hands back the hook that was in place, which TearDown puts back. The empty one
    // keeps a stored picture from starting an upload.
    previous_spawner_ = workspace::set_upload_spawner([](std::string_view, const fs::path&) {});
    fs::create_directories(workspace::workspace_dir_path("p1") / "images");
  }
  void TearDown() override {
    workspace::set_upload_spawner(previous_spawner_);
    FrameioDownloads::TearDown();
    // No temporary file stays after any outcome.
    std::error_code ec;
    // A test in which the folder was never made is no failure: with an error code the iterator
    // does not throw but equals the end, and the loop does not run.
    for (const auto& e : fs::directory_iterator(fsutil::data_root() / ".cache" / "frameio", ec)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  // Calls the flow with the real save and transfer steps and the account generation of this
  // moment. Tests that need another generation or another save step call frameio_download_with
  // themselves.
  std::expected<FrameioDownload, AppError> download(const std::string& u, const std::string& name,
                                                    std::string project = "p1") {
    return frameio_download_with(project, u, name, account_boundary::generation(), finish_frameio_download,
                                 download_to_temp);
  }
  workspace::UploadSpawner previous_spawner_;
};

TEST_F(FrameioDownloadFlow, PicturesAndMediaReachTheirIntakes) {
  // The image intake stores a picture's bytes as they came.
  const std::string jpeg = "\xff\xd8\xff\xe0 the bytes of a picture";
  srv_.set_fallback([&](const test::RecordedRequest& r) {
    return FakeResponse::text(200, r.path == "/pic" ? jpeg : std::string("movie bytes"));
  });
  auto first = download(at(0, "/pic"), "Shot.JPG");
  ASSERT_TRUE(first) << first.error().message();
  auto second = download(at(0, "/pic"), "Shot.JPG");
  ASSERT_TRUE(second) << second.error().message();
  // The same picture under the same name is stored twice under different names, so the second
  // download does not overwrite the first.
  EXPECT_NE(first->filename, second->filename);
  EXPECT_EQ(fs::path(second->path).filename().string(), second->filename);
  EXPECT_EQ(first->bytes, jpeg.size());
  EXPECT_EQ(tst::read_file(first->path), jpeg);
  auto clip = download(at(1, "/mov"), " Take 3.mov ");
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(clip->filename, "Take 3.mov");
  EXPECT_EQ(tst::read_file(clip->path), "movie bytes");
  // Comparing the dumped texts also fixes the order of the keys, which a comparison of plain JSON
  // objects would not.
  EXPECT_EQ(to_json(*clip).dump(),
            nlohmann::ordered_json({{"path", clip->path}, {"filename", "Take 3.mov"}, {"bytes", 11}}).dump());
  auto odd = download(at(1, "/mov"), "caf\u00e9.mov");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->filename, "frameio-download.bin");
}

TEST_F(FrameioDownloadFlow, FailuresAfterTheTransferLeaveNoTemporaryFile) {
  srv_.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "bytes"); });
  // The project name is judged in the save step, so the transfer has already left a temporary file
  // when the refusal comes. TearDown then checks that it is gone.
  auto bad_project = download(at(0, "/x"), "a.mov", "../p1");
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(srv_.requests().size(), 1u);  // refused only by the save step
  // A pushed answer is used ahead of the fallback, so this one request gets an empty body.
  srv_.push(FakeResponse::text(200, ""));
  auto empty = download(at(0, "/x"), "a.mov");
  ASSERT_FALSE(empty);
  EXPECT_EQ(dl_text_of(empty.error()), "stream: Frame.io returned an empty file.");
  // The account moved on: refused before any request.
  const std::size_t before = srv_.requests().size();
  auto moved = frameio_download_with("p1", at(0, "/x"), "a.mov", account_boundary::generation() + 1,
                                     finish_frameio_download, download_to_temp);
  ASSERT_FALSE(moved);
  EXPECT_STREQ(moved.error().kind(), "config");
  EXPECT_EQ(srv_.requests().size(), before);
  // The account moves during the transfer: the save fails with the boundary's error.
  std::uint64_t generation = account_boundary::generation();
  // The flow starts with the current generation and lets the transfer run. The wrapper then passes
  // g + 1 to the real save step, so that step meets a generation other than the current one, as it
  // would if the account had changed meanwhile.
  auto during = frameio_download_with(
      "p1", at(0, "/x"), "a.mov", generation,
      [&](std::string_view p, std::string_view n, std::optional<std::string_view> b, const fs::path& t, std::uint64_t g) {
        return finish_frameio_download(p, n, b, t, g + 1);
      },
      download_to_temp);
  ASSERT_FALSE(during);
  EXPECT_STREQ(during.error().kind(), "config");
}

// The process's anonymous resident memory (heap and the like, not mapped files) in KiB.
std::uint64_t rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "RssAnon:" is 8 characters long. stoull skips the blanks after it and stops at the unit, so
    // "RssAnon:   1234 kB" gives 1234.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8));
  }
  // Without such a line in the status file the answer is 0.
  return 0;
}

// Downloads a picture of 1 GiB while a second thread watches the memory of this process. The
// server runs in the same process, so what it holds counts as well and has to stay small.
TEST_F(FrameioDownloadFlow, ALargePictureIsHandedOverWithoutAHeapCopy) {
  constexpr std::size_t kBody = std::size_t{1} << 30;
  const fs::path key = root() / "key.pem";
  std::ofstream(key) << cert_.key_pem;
  // A FakeResponse carries its body in strings, which would add to the memory measured here. This
  // server reads its body piece by piece instead, using the certificate the client already trusts.
  httplib::SSLServer big(ca_.c_str(), key.c_str());
  // The body streams from a sparse file: nothing of it is held by the server.
  const fs::path sparse = root() / "sparse.bin";
  { std::ofstream(sparse).close(); }
  // Growing the file leaves a hole that reads as zeros, so no gigabyte has to be written first.
  fs::resize_file(sparse, kBody);
  big.Get("/big.jpg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBody, "image/jpeg", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      static thread_local std::string buf(1 << 20, '\0');
      std::ifstream in(sparse, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      // The library asks again from the new offset until the full length is sent, so a call may
      // deliver less than asked for. At 1 MiB a call, 1 GiB takes 1024 calls.
      const std::size_t n = std::min(length, buf.size());
      in.read(buf.data(), static_cast<std::streamsize>(n));
      return sink.write(buf.data(), n);
    });
  });
  // Binding comes before the thread starts, so the port is known here and connections can be made
  // as soon as the server listens.
  const int port = big.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { big.listen_after_bind(); });
  while (!big.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = download_config();
  // Replaces the whole list, so dl.frame.io now leads to this server instead of the fixture's. The
  // time limit goes up with it, since 20 seconds may be too short for this body.
  c.host_overrides = {{"dl.frame.io", static_cast<std::uint16_t>(port), "127.0.0.1"}};
  c.total_timeout = std::chrono::milliseconds(600'000);
  set_download_config_for_testing(c);

  // Measured after the server is up, so that its own memory belongs to the starting value.
  const std::uint64_t before = rss_anon_kib();
  std::atomic<bool> done{false};
  // Starts at the first measurement and is only ever raised, so the unsigned difference peak -
  // before cannot wrap around.
  std::atomic<std::uint64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const std::uint64_t now = rss_anon_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = download("https://dl.frame.io:" + std::to_string(port) + "/big.jpg", "big.jpg");
  // Both threads are stopped and joined before the first assertion. A failed ASSERT leaves the
  // function at once, and destroying a thread that is still joinable ends the process.
  done = true;
  sampler.join();
  big.stop();
  serving.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, kBody);
  EXPECT_EQ(fs::file_size(r->path), kBody);
  // AddressSanitizer holds freed blocks in its quarantine (256 MiB by default, and the chunks are
  // freed on another thread than the one that made them), which a plain build does not: with the
  // quarantine off the rise stays under the 300 MiB. A heap copy of the body alone is 1 GiB.
  std::uint64_t allowed_kib = 300u * 1024;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Gives 300 + 512 = 812 MiB, which is still below the 1024 MiB that a copy of the body would
  // add.
  allowed_kib += 512u * 1024;
#endif
#endif
  EXPECT_LT(peak - before, allowed_kib) << "anonymous memory rose by " << (peak - before) << " KiB";
  fs::remove(r->path);
}

TEST_F(FrameioDownloadFlow, StaleTemporaryFilesAreSweptYoungOnesKept) {
  const fs::path dir = fsutil::data_root() / ".cache" / "frameio";
  fs::create_directories(dir);
  // Writes a file and sets its access and modification times back by the given hours; 25 hours are
  // 90000 seconds.
  auto aged = [&](const char* name, int hours) {
    tst::write_file(dir / name, "partial");
    const std::time_t t = std::time(nullptr) - hours * 3600;
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes((dir / name).c_str(), tv);
  };
  aged(".download-old.tmp", 25);
  aged(".download-young.tmp", 23);
  // As old as the first file but without the ".download-" start of the name, so it shows that age
  // alone does not get a file removed.
  aged("other-old.tmp", 25);
  // Asking for the folder is what sets off the sweep; no download is needed.
  ASSERT_TRUE(download_folder());
  EXPECT_FALSE(fs::exists(dir / ".download-old.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".download-young.tmp"));
  EXPECT_TRUE(fs::exists(dir / "other-old.tmp"));
  // The two files that were kept have to go by hand, because TearDown reports anything still in
  // this folder as left behind.
  fs::remove(dir / ".download-young.tmp");
  fs::remove(dir / "other-old.tmp");
}

}  // namespace
}  // namespace zorv::frameio
