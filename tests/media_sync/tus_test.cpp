/*
 * Drives tus uploads and media retirement against a scripted local service and checks what goes
 * over the wire as well as what the caller gets back. The path runs from input checks and an
 * intent id, through one POST that creates the upload, to PATCH pieces of at most 2 MiB and, after
 * some failures, one HEAD and a resume. The chunk tests call patch_file_chunks directly on an
 * upload named u1; later ones go through the whole upload. The service answers by itself unless a
 * script set with set_script does, and that script stays until it is replaced. Requests and events
 * add up during a test, so some steps clear events or compare counts.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "media_sync/retire.hpp"
#include "media_sync/tus_transfer.hpp"
#include "media_sync/tus_upload.hpp"
#include "upload_fixture.hpp"

namespace zorv::media_sync {
namespace {

using test::FakeResponse;
using test::RecordedRequest;
using test_support::own_text;
using test_support::pattern_bytes;
using test_support::UploadTest;

constexpr std::uint64_t kMiB = 1048576;

// Each transfer in these tests gets a newly opened file, so reading begins at byte 0 whatever an
// earlier transfer has read.
UploadFile open_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return UploadFile(Fd(fd));
}

// The body stays empty and the given list replaces whatever headers text() has set, so a case
// contains just the headers it names.
FakeResponse with_headers(int status, std::vector<std::pair<std::string, std::string>> headers) {
  FakeResponse r = FakeResponse::text(status, "");
  r.headers = std::move(headers);
  return r;
}

class TusTest : public UploadTest {
 protected:
  fs::path write_file(std::string_view bytes, std::string_view name = "src.bin") {
    const fs::path p = root() / std::string(name);
    test_support::write_bytes(p, bytes);
    return p;
  }
  // An upload "u1" that the service holds with `length` bytes expected.
  void open_upload(std::uint64_t length) {
    // The intent header decides the id: the service files the upload under u1, and its address
    // becomes /upload/u1. That lets the chunk tests start without the client's own create. The
    // assertion asks only that an answer arrived, not for its status.
    http::Client c;
    http::Request req;
    req.method = "POST";
    req.url = service.base() + "/upload/v2";
    req.headers = {{"x-zorv-upload-intent", "u1"}, {"Upload-Length", std::to_string(length)}};
    ASSERT_TRUE(c.fetch(req));
  }
  std::string held(const std::string& id = "u1") { return service.uploads()[id].bytes; }
  http::Client client;
};

// ---- error rules ----------------------------------------------------------------------------

TEST(TusErrors, HttpFailuresTakeTheirFormAndTerminalErrorsAreTheListedOnes) {
  const AppError create413 = upload_http_error("create", 413);
  ASSERT_TRUE(create413.is<app_error::Client>());
  EXPECT_EQ(create413.get<app_error::Client>()->text, "tus create HTTP 413 Payload Too Large");
  // 299 has no registered reason phrase, so the text falls back to a fixed one instead of ending
  // after the number.
  EXPECT_EQ(upload_http_error("patch", 299).get<app_error::Client>()->text,
            "tus patch HTTP 299 <unknown status code>");
  // 429 and 5xx become types of their own, so callers can tell them from a plain client error
  // without reading the text.
  EXPECT_TRUE(upload_http_error("patch", 429).is<app_error::RateLimited>());
  EXPECT_EQ(upload_http_error("patch", 503).get<app_error::Server>()->status, 503);

  // Terminal means that trying again cannot help: the upload is not resumed after such an error. A
  // refusal of the content itself, such as 413, is terminal, whereas 401, 403, 404, 408 and 429
  // can pass with a new token, a restored service or time. Errors made with config() share one
  // type, so their wording decides. A new or reworded message can therefore change class and
  // belongs in this table.
  const struct {
    AppError error;
    bool terminal;
  } cases[] = {
      {AppError::client(400, "x"), true},  {AppError::client(413, "x"), true},
      {AppError::client(422, "x"), true},  {AppError::client(204, "x"), true},
      {AppError::client(302, "x"), true},  {AppError::client(401, "x"), false},
      {AppError::client(403, "x"), false}, {AppError::client(404, "x"), false},
      {AppError::client(429, "x"), false}, {AppError::client(408, "x"), false},
      {AppError(app_error::Server{500}), false},
      {AppError::network("tus patch: timed out"), false},
      {AppError::config("tus create missing Location"), true},
      {AppError::config("tus patch returned invalid Upload-Offset 7; expected 8"), true},
      {AppError::config(std::string(kSourceChanged)), true},
      {AppError::config("queued media upload has an invalid persisted digest"), true},
      {AppError::config("queued brain document media id changed"), true},
      {AppError::config("pending workspace upload belongs to another server origin"), true},
      {AppError::config("queued workspace upload has inconsistent server origin"), false},
      {AppError::config("tus patch HTTP 409 Conflict at byte 9 after resuming at byte 3"), false},
      {AppError::config("server media capability mismatch: tus create missing "
                        "X-Zorv-Scope-Owner-Created-At acknowledgement"),
       false},
      {AppError::config(std::string(kStale)), false},
      {AppError::config(std::string(kBrainDocUnavailable)), false},
      {AppError::io(IoKind::NotFound, "gone"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_upload_error(c.error), c.terminal) << c.error.message();
  }
}

TEST(TusErrors, SmallFunctionsFollowTheirTables) {
  // The type follows from what comes after the last dot, in any letter case, so archive.tar.gz is
  // judged by "gz" alone. A name without a dot is taken as the extension itself, which is why
  // "png" gives image/png.
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"Photo.JPG", "image/jpeg"}, {"archive.tar.gz", "application/octet-stream"},
           {"png", "image/png"}, {"", "application/octet-stream"}, {"clip.MoV", "video/quicktime"},
           {"a.webm", "video/webm"}, {"doc.pdf", "application/pdf"}}) {
    EXPECT_EQ(guess_mime(name), type) << name;
  }
  EXPECT_EQ(digest_hex(hash::Digest256{}), std::string(64, '0'));
  // 32 bytes make exactly 64 digits, so 63 and 65 are refused, as is a text of the right length
  // with a "g" in it. Capital digits are accepted when read: "FF" gives 255.
  EXPECT_FALSE(parse_digest_hex(std::string(63, 'a')));
  EXPECT_FALSE(parse_digest_hex(std::string(65, 'a')));
  EXPECT_FALSE(parse_digest_hex(std::string(63, 'a') + "g"));
  const auto upper = parse_digest_hex(std::string(64, 'F'));
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[31], 0xFF);

  // Blanks around the number and a single plus sign are accepted. The largest 64-bit value passes,
  // and one more gives no value instead of wrapping round to 0, which would look like a fresh
  // upload.
  for (auto [value, offset] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {" 12 ", 12}, {"+7", 7}, {"18446744073709551615", 18446744073709551615ull},
           {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
           {"0x10", std::nullopt}, {"+", std::nullopt}, {"1 2", std::nullopt}}) {
    EXPECT_EQ(parse_upload_offset(value), offset) << value;
  }
  const std::string create = "https://h/upload/v2?workspace_id=w1";
  // The id is the last path segment, found after the query and the fragment are cut off; a slash
  // in either must not move it. Percent signs are decoded only after the split, so "a%20b%2Fc" is
  // one segment and becomes "a b/c". The host of the Location does not affect the id, and a
  // relative address is read against the create address.
  for (auto [location, id] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/upload/abc123?sig=x", "abc123"},
           {"https://h/files/abc?next=/x", "abc"},
           {"https://h/files/abc?next=/x#/y", "abc"},
           {"https://h/files/abc#frag/x", "abc"},
           {"/upload/abc", "abc"},
           {"  https://other.example:8443/deep/path/abc  ", "abc"},
           {"https://h/upload/a%20b%2Fc", "a b/c"},
           {"https://h/upload/a b", "a b"}}) {
    EXPECT_EQ(tus_id_of_location(location, create), id) << location;
  }
  // Refused are addresses without a last segment, dot segments even when written as %2e, an
  // address without a host, another scheme and a port above 65535. A dot segment used as an id
  // would make the later PATCH address point at a different path.
  for (std::string_view bad : {"https://h/upload/", "", "  ", "https://h/upload/..", "/upload/.",
                               "https://h/upload/%2e%2E", "?x", "?next=/x", "#/x", "https://",
                               "mailto:a@b", "https://h:99999/upload/abc"}) {
    EXPECT_FALSE(tus_id_of_location(bad, create)) << bad;
  }
  // Values are base64 and keys are plain: "a.png" becomes YS5wbmc=. Without a scope the two scope
  // pairs are left out altogether, not sent empty.
  EXPECT_EQ(upload_metadata("a.png", "image/png", std::nullopt, std::nullopt, std::nullopt),
            "filename YS5wbmc=,filetype aW1hZ2UvcG5n");
}

// ---- chunk transfer -------------------------------------------------------------------------

TEST_F(TusTest, FiveMebibytesGoAsThreePiecesWithOneProgressEventEach) {
  const std::string bytes = pattern_bytes(5 * kMiB);
  const fs::path p = write_file(bytes);
  open_upload(bytes.size());
  auto ctx = context();
  auto file = open_file(p);
  // 5 MiB split at 2 MiB gives pieces starting at 0, 2097152 and 4194304, the last one 1 MiB long.
  ASSERT_TRUE(patch_file_chunks("p1", "u1", "src.bin", bytes.size(), 0, hash::sha256(bytes), ctx,
                                client, file));
  const auto patches = service.requests("PATCH");
  ASSERT_EQ(patches.size(), 3u);
  const char* offsets[] = {"0", "2097152", "4194304"};
  const char* lengths[] = {"2097152", "2097152", "1048576"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(patches[i].header("Upload-Offset"), offsets[i]);
    EXPECT_EQ(patches[i].header("Content-Length"), lengths[i]);
    EXPECT_EQ(patches[i].header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(patches[i].header("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(patches[i].header("Authorization"), "Bearer " + token);
  }
  EXPECT_EQ(held(), bytes);
  ASSERT_EQ(events.size(), 3u);
  // The uploaded count in an event is the total so far, not the size of the piece, so the last one
  // equals the file size.
  const std::uint64_t uploaded[] = {2097152, 4194304, 5242880};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i], (nlohmann::json{{"state", "progress"}, {"scope", "p1"}, {"file", "src.bin"},
                                         {"uploaded", uploaded[i]}, {"total", 5242880},
                                         {"media_id", nullptr}, {"error", nullptr}}));
  }
}

TEST_F(TusTest, AResumeHashesThePrefixWithoutSendingItAndAnEndOffsetSendsNothing) {
  const std::string bytes = pattern_bytes(5 * kMiB, 2);
  const fs::path p = write_file(bytes);
  open_upload(bytes.size());
  {
    // The service already holds the first 2 MiB.
    http::Request req;
    // Sent without patch_file_chunks, so that the service is 2 MiB ahead before the transfer under
    // test begins. This request shows up in the PATCH count below.
    req.method = "PATCH";
    req.url = service.base() + "/upload/u1";
    req.headers = {{"Upload-Offset", "0"}};
    req.body = bytes.substr(0, 2 * kMiB);
    ASSERT_TRUE(client.fetch(req));
  }
  auto ctx = context();
  auto file = open_file(p);
  // The digest covers the whole file, so the 2 MiB that the service holds still have to be read
  // and hashed, though not sent. Hashing from the offset on would give a different digest and
  // refuse an unchanged file.
  ASSERT_TRUE(patch_file_chunks(std::nullopt, "u1", "src.bin", bytes.size(), 2 * kMiB,
                                hash::sha256(bytes), ctx, client, file));
  const auto patches = service.requests("PATCH");
  ASSERT_EQ(patches.size(), 3u);  // the set-up's and two of the transfer
  EXPECT_EQ(patches[1].header("Upload-Offset"), "2097152");
  EXPECT_EQ(patches[2].header("Upload-Offset"), "4194304");
  EXPECT_EQ(held(), bytes);

  // Nothing left to send: success without a request, even with a digest that would not match.
  auto again = open_file(p);
  ASSERT_TRUE(patch_file_chunks(std::nullopt, "u1", "src.bin", bytes.size(), bytes.size(),
                                hash::Digest256{}, ctx, client, again));
  EXPECT_EQ(service.requests("PATCH").size(), 3u);
}

TEST_F(TusTest, EveryAnswerButAnExactAcknowledgementFailsThePiece) {
  const std::string bytes = pattern_bytes(1000, 3);
  const fs::path p = write_file(bytes);
  // Only status 204 with an Upload-Offset equal to the end of the piece counts: 0 + 1000 here. A
  // 200 with the right offset fails, 0x3e8 is not read as 1000, and 999 is reported together with
  // the expected value. ok is false unless a row sets it.
  const struct {
    FakeResponse answer;
    std::string message;
    bool ok = false;
  } cases[] = {
      {with_headers(200, {{"Upload-Offset", "1000"}}), "tus patch HTTP 200 OK"},
      {with_headers(404, {}), "tus patch HTTP 404 Not Found"},
      {with_headers(204, {{"Upload-Offset", " 1000 "}}), "", true},
      {with_headers(204, {{"Upload-Offset", "+1000"}}), "", true},
      {with_headers(204, {}), "tus patch returned invalid Upload-Offset"},
      {with_headers(204, {{"Upload-Offset", ""}}), "tus patch returned invalid Upload-Offset"},
      {with_headers(204, {{"Upload-Offset", "-1000"}}), "tus patch returned invalid Upload-Offset"},
      {with_headers(204, {{"Upload-Offset", "0x3e8"}}), "tus patch returned invalid Upload-Offset"},
      {with_headers(204, {{"Upload-Offset", "999"}}),
       "tus patch returned invalid Upload-Offset 999; expected 1000"},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    // The script answers in place of the service, so no upload has to be opened first. It refers
    // to c, which lives for one round only; the next round and the line after the loop replace it
    // before another request is made.
    service.set_script([&](const RecordedRequest&, int) { return c.answer; });
    auto file = open_file(p);
    auto r = patch_file_chunks(std::nullopt, "u1", "src.bin", bytes.size(), 0, std::nullopt, ctx,
                               client, file);
    EXPECT_EQ(r.has_value(), c.ok) << c.message;
    if (!r) EXPECT_EQ(own_text(r.error()), c.message);
  }
  service.set_script([](const RecordedRequest&, int) { return with_headers(429, {}); });
  auto file = open_file(p);
  auto limited = patch_file_chunks(std::nullopt, "u1", "f", bytes.size(), 0, std::nullopt, ctx,
                                   client, file);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is<app_error::RateLimited>());
}

TEST_F(TusTest, AChangedFileNeverCompletesAndAShortOneIsAnIoError) {
  const std::string bytes = pattern_bytes(3 * kMiB, 4);
  const fs::path p = write_file(bytes);
  open_upload(bytes.size());
  auto ctx = context();
  // A digest of other bytes stands for a file that changed after it was hashed. One flipped bit in
  // the last byte is enough.
  std::string changed = bytes;
  changed.back() ^= 1;
  auto file = open_file(p);
  auto r = patch_file_chunks(std::nullopt, "u1", "src.bin", bytes.size(), 0,
                             hash::sha256(changed), ctx, client, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(own_text(r.error()), kSourceChanged);
  // The 3 MiB go as 2 + 1. The digest is known only when the last piece has been read, and it is
  // compared before that piece is sent. The service is left with 2 MiB and never holds a complete
  // file with the wrong content.
  EXPECT_EQ(service.requests("PATCH").size(), 1u);  // the first piece only
  EXPECT_EQ(held().size(), 2 * kMiB);

  // Now the file ends at 1 MiB while the transfer is to start at 2 MiB. The prefix cannot be read
  // in full, and that is an Io error instead of a short piece.
  test_support::write_bytes(p, bytes.substr(0, kMiB));
  auto shorter = open_file(p);
  auto s = patch_file_chunks(std::nullopt, "u1", "src.bin", bytes.size(), 2 * kMiB, std::nullopt,
                             ctx, client, shorter);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<app_error::Io>()) << own_text(s.error());
}

TEST_F(TusTest, ATransitionDuringAPatchEndsTheTransferAtOnce) {
  const std::string bytes = pattern_bytes(1000, 5);
  const fs::path p = write_file(bytes);
  // The answer would be a valid one but never arrives, so the transfer can end only through the
  // account transition.
  service.set_script([](const RecordedRequest&, int) {
    FakeResponse r = with_headers(204, {{"Upload-Offset", "1000"}});
    r.stall_before_headers = test::kForever;
    return r;
  });
  // The context is made before the transition and carries the old generation. One made afterwards
  // would not be stale.
  auto ctx = context();
  std::thread transition([&] {
    // Waiting for the request makes sure that the transition falls into the PATCH and not before
    // it, where another check might report the same error.
    service.server().wait_for_requests(1, std::chrono::seconds(10));
    auto t = account_boundary::begin_transition();
  });
  auto file = open_file(p);
  const auto started = std::chrono::steady_clock::now();
  auto r = patch_file_chunks(std::nullopt, "u1", "f", bytes.size(), 0, std::nullopt, ctx, client, file);
  // Joined ahead of the assertions, because a failed ASSERT returns at once and destroying a
  // thread that has not been joined ends the program.
  transition.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(own_text(r.error()), kStale);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  service.server().stop();
}

// ---- create and resume ----------------------------------------------------------------------

UploadInput input(std::string name, std::optional<std::string> scope = std::nullopt,
                  std::optional<std::string> owner = std::nullopt) {
  UploadInput in;
  in.file_name = std::move(name);
  // Reads in.file_name and not name, which was moved from on the line before.
  in.mime = guess_mime(in.file_name);
  in.scope = std::move(scope);
  in.scope_owner_created_at = std::move(owner);
  return in;
}

TEST_F(TusTest, AnUploadCreatesTransfersAndReportsItsMediaId) {
  const std::string bytes = pattern_bytes(3 * kMiB, 6);
  const fs::path p = write_file(bytes, "a.png");
  auto ctx = context();
  auto id = upload_file_for_scope_with_context_and_intent(ctx, p, input("a.png", "p1", "c-p1"));
  // The result has two levels: an error, or success with or without a media id. The second check
  // matters because an empty file succeeds without one.
  ASSERT_TRUE(id) << own_text(id.error());
  ASSERT_TRUE(*id);
  const auto posts = service.requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/upload/v2?workspace_id=w1");
  EXPECT_EQ(posts[0].header("Upload-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(posts[0].header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + token);
  // The header states a precondition on the workspace, so an upload for a project must not carry
  // it.
  EXPECT_FALSE(posts[0].has_header("X-Zorv-Expected-Workspace-Incarnation"));
  EXPECT_EQ(posts[0].header("Upload-Metadata"),
            "filename YS5wbmc=,filetype aW1hZ2UvcG5n,scope cDE=,scope_owner_created_at Yy1wMQ==");
  const std::string intent = posts[0].header("x-zorv-upload-intent");
  // The service builds the media id from the first eight characters of the intent id, which ties
  // the returned id to the id in the create request.
  EXPECT_EQ(**id, "m-" + intent.substr(0, 8));
  EXPECT_EQ(service.uploads()[intent].bytes, bytes);
  EXPECT_EQ(states(), (std::vector<std::string>{"started", "progress", "progress", "complete"}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"state", "complete"}, {"scope", "p1"}, {"file", "a.png"},
                                           {"uploaded", bytes.size()}, {"total", bytes.size()},
                                           {"media_id", **id}, {"error", nullptr}}));

  // The same upload again: the service answers it whole and no byte is sent.
  events.clear();
  // The intent id is derived from content and input, so the repeat sends the same one and the
  // service answers that it is complete. The PATCH count stays at the two pieces of the first
  // call, and no progress event is reported.
  auto again = upload_file_for_scope_with_context_and_intent(ctx, p, input("a.png", "p1", "c-p1"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **id);
  EXPECT_EQ(service.requests("POST")[1].header("x-zorv-upload-intent"), intent);
  EXPECT_EQ(service.requests("PATCH").size(), 2u);
  EXPECT_EQ(states(), (std::vector<std::string>{"started", "complete"}));
}

TEST_F(TusTest, TheDirectIntentIdDependsOnEveryInputAndEmptyFilesSendNothing) {
  auto ctx = context();
  // The same path is overwritten at each call, so only content and input can make the ids differ,
  // not the location of the file.
  auto intent_of = [&](std::string_view bytes, UploadInput in) {
    const fs::path p = write_file(bytes);
    auto file = open_file(p);
    auto s = stable_upload_intent(ctx, file, bytes.size(), in, in.scope_owner_created_at);
    EXPECT_TRUE(s) << own_text(s.error());
    EXPECT_EQ(s->digest, hash::sha256(bytes));
    return s->intent_id;
  };
  const std::string base = intent_of("abc", input("a.png", "p1", "c-p1"));
  // The id has the form of a UUID: 36 characters, the version digit 5 at index 14 and, at index
  // 19, one of 8, 9, a or b, the digits whose top two bits are 10.
  EXPECT_EQ(base.size(), 36u);
  EXPECT_EQ(base[14], '5');
  EXPECT_TRUE(std::string("89ab").find(base[19]) != std::string::npos);
  EXPECT_EQ(intent_of("abc", input("a.png", " p1 ", "c-p1")), base);  // the scope is trimmed
  // One input differs in each row: the bytes, the name, the scope and the owner. If one of them
  // were left out of the hash, two different uploads would share an id, and the second would be
  // answered as already complete.
  for (const std::string& other : {intent_of("abd", input("a.png", "p1", "c-p1")),
                                   intent_of("abc", input("b.png", "p1", "c-p1")),
                                   intent_of("abc", input("a.png", "p2", "c-p1")),
                                   intent_of("abc", input("a.png", "p1", "c-p2"))}) {
    EXPECT_NE(other, base);
  }

  const fs::path empty = write_file("", "empty.bin");
  auto none = upload_file_for_scope_with_context_and_intent(ctx, empty, input("empty.bin"));
  ASSERT_TRUE(none);
  // An empty file is a success without a media id, reached before any request or event, so callers
  // have to look at the inner value as well.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(events.empty());

  // A queued upload carries its recorded id, which needs a digest that still matches.
  const fs::path p = write_file("abc");
  UploadInput queued = input("a.png");
  // With a recorded id the call does not derive one. The id alone no longer shows that the file is
  // what was queued, so the recorded digest has to be present and to match. The three steps below
  // try no digest, that of "abd" and the right one.
  queued.intent_id = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  auto missing = upload_file_for_scope_with_context_and_intent(ctx, p, queued);
  ASSERT_FALSE(missing);
  EXPECT_EQ(own_text(missing.error()), kInvalidDigest);
  queued.content_digest = digest_hex(hash::sha256("abd"));
  auto changed = upload_file_for_scope_with_context_and_intent(ctx, p, queued);
  ASSERT_FALSE(changed);
  EXPECT_EQ(own_text(changed.error()), "media spool digest changed while upload was queued");
  queued.content_digest = digest_hex(hash::sha256("abc"));
  ASSERT_TRUE(upload_file_for_scope_with_context_and_intent(ctx, p, queued));
  // The recorded id is normalised before it is sent: the braces go and the letters become small.
  EXPECT_EQ(service.requests("POST").back().header("x-zorv-upload-intent"),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // The digest is right by now, so the malformed id is the only reason left for a refusal.
  queued.intent_id = "not-a-uuid";
  EXPECT_EQ(upload_file_for_scope_with_context_and_intent(ctx, p, queued).error().message(),
            kInvalidIntentId);
}

TEST_F(TusTest, RefusalsBeforeTheCreateSendNothing) {
  const fs::path p = write_file("abc", "a.png");
  auto ctx = context();
  const workspace_binding::WorkspaceMediaIdentity identity{
      service.base(), "2026-01-01T00:00:00Z", "6f9619ff-8b86-4011-b42d-00c04fc964ff"};
  // In the two identity cases one part is wrong at a time: first the scope is not the workspace
  // w1, then the scope fits but the server address differs from that of the context.
  UploadInput wrong_scope = input("a.png", "p1", "c-p1");
  wrong_scope.identity = identity;
  UploadInput wrong_server = input("a.png", "w1", "c-w1");
  wrong_server.identity = identity;
  wrong_server.identity->server_url = "http://127.0.0.1:1";
  UploadInput project_precondition = input("a.png", "p1", "c-p1");
  project_precondition.expected_workspace_incarnation = "x";
  // A scope of blanks counts as none, and then the mere presence of an owner is refused, even an
  // empty one. With a real scope it is the other way round: an owner of blanks counts as missing.
  const struct {
    UploadInput in;
    std::string message;
  } cases[] = {
      {input("a.png", "   ", ""), "unscoped media upload carried an owner incarnation"},
      {input("a.png", std::nullopt, "c-p1"), "unscoped media upload carried an owner incarnation"},
      {input("a.png", "p1", "  "), "scoped media upload is missing its owner incarnation"},
      {input("a.png", "p1"), "scoped media upload is missing its owner incarnation"},
      {wrong_scope, "workspace upload binding does not match its captured destination"},
      {wrong_server, "workspace upload binding does not match its captured destination"},
      {project_precondition, "workspace precondition requires workspace scope"},
  };
  for (const auto& c : cases) {
    auto r = upload_file_for_scope_with_context_and_intent(ctx, p, c.in);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(own_text(r.error()), c.message);
  }
  EXPECT_TRUE(service.requests().empty());

  // A base written with trailing slashes matches the identity's URL without them.
  auto slashed = MediaSyncContext::from_config(
      SyncConfig{service.base() + "//", token, account_boundary::generation()}, "w1");
  ASSERT_TRUE(slashed);
  UploadInput bound = input("a.png", "w1");
  // No owner is given for this workspace upload; the identity supplies it, so the check for a
  // missing owner does not fire.
  bound.identity = identity;
  auto ok = upload_file_for_scope_with_context_and_intent(*slashed, p, bound);
  ASSERT_TRUE(ok) << own_text(ok.error());
  const auto post = service.requests("POST").at(0);
  // Both trailing slashes are gone from the request path as well; joining the base as written
  // would have given "///upload/v2".
  EXPECT_EQ(post.path, "/upload/v2");
  // The incarnation is sent twice, as a header that states the precondition and within the
  // metadata, and both have to name the same value.
  EXPECT_EQ(post.header("X-Zorv-Expected-Workspace-Incarnation"), identity.storage_incarnation);
  EXPECT_EQ(test_support::decode_metadata(post.header("Upload-Metadata"))["scope_workspace_incarnation"],
            identity.storage_incarnation);
}

TEST_F(TusTest, TheCreateAnswerIsCheckedInOrder) {
  const fs::path p = write_file("abc", "a.png");
  using H = std::vector<std::pair<std::string, std::string>>;
  // An answer that passes each check. The cases below take one header out or replace it, so the
  // error names the one that was touched.
  const H good = {{"X-Zorv-Scope-Owner-Created-At", "c-p1"}, {"X-Zorv-Media-Id", "m1"},
                  {"X-Zorv-Upload-Complete", "true"}};
  auto without = [&](std::string_view name) {
    H h;
    for (auto& kv : good) {
      if (kv.first != name) h.push_back(kv);
    }
    return h;
  };
  // The old value is removed before the new one is added, since two headers of one name would
  // leave open which of them is read.
  auto with = [&](std::string_view name, std::string value) {
    H h = without(name);
    h.emplace_back(std::string(name), std::move(value));
    return h;
  };
  const std::string mismatch = "server media capability mismatch: ";
  // The rows follow the order of the checks: status, owner acknowledgement, media id,
  // completeness, Location. 405 is told apart as a service that lacks the route, and the 307 is
  // reported, not followed. An acknowledgement with a control character counts as missing, while a
  // readable but different one is invalid. "TRUE" is refused because the value has to match
  // exactly, and Location is needed only when the answer says "false".
  const struct {
    FakeResponse answer;
    std::string message;
  } cases[] = {
      {with_headers(405, {}), mismatch + "POST /upload/v2 is unsupported"},
      {with_headers(413, {}), "tus create HTTP 413 Payload Too Large"},
      {with_headers(307, {{"Location", "http://127.0.0.1:1/upload/v2"}}),
       "tus create HTTP 307 Temporary Redirect"},
      {with_headers(201, without("X-Zorv-Scope-Owner-Created-At")),
       mismatch + "tus create missing X-Zorv-Scope-Owner-Created-At acknowledgement"},
      {with_headers(201, with("X-Zorv-Scope-Owner-Created-At", "c-p2")),
       mismatch + "tus create returned invalid X-Zorv-Scope-Owner-Created-At acknowledgement"},
      {with_headers(201, with("X-Zorv-Scope-Owner-Created-At", "c-p1\x7f")),
       mismatch + "tus create missing X-Zorv-Scope-Owner-Created-At acknowledgement"},
      {with_headers(201, without("X-Zorv-Media-Id")), "tus create missing X-Zorv-Media-Id"},
      {with_headers(201, with("X-Zorv-Media-Id", "  ")), "tus create missing X-Zorv-Media-Id"},
      {with_headers(201, with("X-Zorv-Media-Id", "../name")), "tus create returned invalid X-Zorv-Media-Id"},
      {with_headers(201, with("X-Zorv-Upload-Complete", "TRUE")),
       "tus create missing or invalid X-Zorv-Upload-Complete"},
      {with_headers(201, without("X-Zorv-Upload-Complete")),
       "tus create missing or invalid X-Zorv-Upload-Complete"},
      {with_headers(201, with("X-Zorv-Upload-Complete", "false")), "tus create missing Location"},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    service.set_script([&](const RecordedRequest&, int) { return c.answer; });
    auto r = upload_file_for_scope_with_context_and_intent(ctx, p, input("a.png", "p1", "c-p1"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(own_text(r.error()), c.message);
  }
  // No case got past the create.
  EXPECT_EQ(service.requests().size(), std::size(cases));

  // A trimmed acknowledgement and a complete answer: the media id without any PATCH.
  events.clear();
  // Blanks around the acknowledged owner are dropped before the comparison. With "true" in the
  // answer the missing Location does not matter, as there is nothing left to send.
  service.set_script([&](const RecordedRequest&, int) {
    return with_headers(201, with("X-Zorv-Scope-Owner-Created-At", " c-p1 "));
  });
  auto done = upload_file_for_scope_with_context_and_intent(ctx, p, input("a.png", "p1", "c-p1"));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, "m1");
  EXPECT_EQ(states(), (std::vector<std::string>{"started", "complete"}));
}

TEST_F(TusTest, ATransientTransferFailureResumesOnceFromTheServicesOffset) {
  const std::string bytes = pattern_bytes(5 * kMiB, 7);
  const fs::path p = write_file(bytes);
  auto ctx = context();
  struct Case {
    std::string name;
    std::function<std::optional<FakeResponse>(const RecordedRequest&, int)> script;
    bool ok;
    std::string message;
    std::size_t patches;
  };
  int patch_count = 0;
  // Numbers the PATCH requests of a case from 1 and gives 0 for other methods. Each call counts,
  // so a script may call it only once per request.
  auto nth_patch = [&](const RecordedRequest& r) { return r.method == "PATCH" ? ++patch_count : 0; };
  // The file needs three pieces, which explains the counts. In the first case pieces one and two
  // go out, the second fails, and the resume at 2 MiB sends two more: four. A conflict on the
  // first piece resumes at 0 and sends all three again, also four. A result of nullopt hands the
  // request to the service's own answer, so its offsets are real.
  const std::vector<Case> cases = {
      {"the second piece fails once, the resume sends the rest",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         if (nth_patch(r) == 2) return with_headers(500, {});
         return std::nullopt;
       },
       true, "", 4},
      {"the resume fails too: its own error, never a third transfer",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         const int n = nth_patch(r);
         if (n == 2) return with_headers(500, {});
         if (n == 3) return with_headers(403, {});
         return std::nullopt;
       },
       false, "tus patch HTTP 403 Forbidden", 3},
      {"a HEAD past the size: the first error",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         if (nth_patch(r) == 1) return with_headers(503, {});
         if (r.method == "HEAD") return with_headers(200, {{"Upload-Offset", "99999999"}});
         return std::nullopt;
       },
       false, "Server returned 503", 1},
      {"a conflict (a PATCH that reached the service unseen) resumes from its offset",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         if (nth_patch(r) == 1) return with_headers(409, {});
         return std::nullopt;
       },
       true, "", 4},
      {"a second conflict at the offset the service gave is terminal",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         // The method has to be tested first: nth_patch gives 0 for the POST and the HEAD, and 0
         // <= 2 would turn those into conflicts too.
         if (r.method == "PATCH" && nth_patch(r) <= 2) return with_headers(409, {});
         return std::nullopt;
       },
       false, "tus patch HTTP 409 Conflict", 2},
      {"a conflict further into the resume waits for a later drain",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         // The resume at 0 gets its first piece accepted and meets the conflict at 2097152. As the
         // upload did advance, the message names both offsets, and that form is not terminal.
         const int n = nth_patch(r);
         if (n == 1 || n == 3) return with_headers(409, {});
         return std::nullopt;
       },
       false, "tus patch HTTP 409 Conflict at byte 2097152 after resuming at byte 0", 3},
      {"a terminal failure is not resumed",
       [&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
         if (nth_patch(r) == 1) return with_headers(204, {{"Upload-Offset", "5"}});
         return std::nullopt;
       },
       false, "tus patch returned invalid Upload-Offset 5; expected 2097152", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts share this counter, so a case that did not start from 0 would fail the wrong
    // piece.
    patch_count = 0;
    // The service keeps the requests of earlier cases, so each case is judged by the difference.
    const std::size_t patches_before = service.requests("PATCH").size();
    const std::size_t heads_before = service.requests("HEAD").size();
    service.set_script(c.script);
    // A fresh upload per case: the scope names the case.
    UploadInput in = input("src.bin", c.name, "x");
    auto r = upload_file_for_scope_with_context_and_intent(ctx, p, in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r && !c.message.empty()) {
      // A server error is checked by its status, not by its text. Only the case with the HEAD past
      // the size ends in one, and 503 shows that the first error was kept.
      if (r.error().is<app_error::Server>()) {
        EXPECT_EQ(r.error().get<app_error::Server>()->status, 503);
      } else {
        EXPECT_EQ(own_text(r.error()), c.message);
      }
    }
    EXPECT_EQ(service.requests("PATCH").size() - patches_before, c.patches);
    // One HEAD per upload at most, whatever happens afterwards, so a failing service is not asked
    // again and again within one call.
    EXPECT_LE(service.requests("HEAD").size() - heads_before, 1u);
    if (c.ok) EXPECT_EQ(service.uploads()[service.requests("POST").back().header("x-zorv-upload-intent")].bytes, bytes);
  }
}

TEST_F(TusTest, AHeadAtTheSizeFinishesTheUploadWithoutAnotherPiece) {
  const std::string bytes = pattern_bytes(100, 8);
  const fs::path p = write_file(bytes);
  // The PATCH seems to fail with 502, yet the HEAD reports all 100 bytes: they arrived and only
  // the answer was lost. The upload then counts as done, and sending the piece again would be
  // wrong.
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method == "PATCH") return with_headers(502, {});
    if (r.method == "HEAD") return with_headers(200, {{"Upload-Offset", "100"}});
    return std::nullopt;
  });
  auto ctx = context();
  auto r = upload_file_for_scope_with_context_and_intent(ctx, p, input("src.bin"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(service.requests("PATCH").size(), 1u);
  EXPECT_EQ(service.requests("HEAD").at(0).header("Tus-Resumable"), "1.0.0");
}

TEST_F(TusTest, IdsInAddressesAreOneEncodedSegment) {
  const fs::path p = write_file("abc");
  // The id is decoded from the Location and encoded again for the PATCH. Left as it is, the "#"
  // would start a fragment and the request would go to /upload/a. A space has to become %20, since
  // a plus sign stands for itself in a path.
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method == "POST") {
      return with_headers(201, {{"X-Zorv-Media-Id", "m1"}, {"X-Zorv-Upload-Complete", "false"},
                                {"Location", "/upload/a%23b%20c"}});
    }
    if (r.method == "PATCH") return with_headers(204, {{"Upload-Offset", "3"}});
    return std::nullopt;
  });
  auto ctx = context();
  ASSERT_TRUE(upload_file_for_scope_with_context_and_intent(ctx, p, input("src.bin")));
  EXPECT_EQ(service.requests("PATCH").at(0).target, "/upload/a%23b%20c");
  // Removing the script returns the service to its own answers, which the deletion needs.
  service.set_script(nullptr);
  ASSERT_TRUE(retire_media_asset(ctx, "m 1#x"));
  EXPECT_EQ(service.requests("DELETE").at(0).target, "/media/m%201%23x");
}

// ---- retirement -----------------------------------------------------------------------------

TEST_F(TusTest, RetirementAcceptsOnly204And404) {
  auto ctx = context();
  // A 404 means that the asset is already gone, so retiring it twice succeeds. A 200 is not the
  // agreed answer and fails like a 500, and the redirect is reported, not followed.
  const struct {
    FakeResponse answer;
    std::string message;  // empty: success
  } cases[] = {
      {with_headers(204, {}), ""},
      {with_headers(404, {}), ""},
      {with_headers(200, {}), "media retirement HTTP 200 OK"},
      {with_headers(500, {}), "media retirement HTTP 500 Internal Server Error"},
      {FakeResponse::redirect(302, "http://127.0.0.1:1/media/m1"), "media retirement HTTP 302 Found"},
  };
  for (const auto& c : cases) {
    service.set_script([&](const RecordedRequest&, int) { return c.answer; });
    auto r = retire_media_asset(ctx, "m1");
    EXPECT_EQ(r.has_value(), c.message.empty()) << c.message;
    if (!r) {
      // Refused statuses come back as network errors with the status in the text, not as client or
      // server errors like those of an upload.
      EXPECT_TRUE(r.error().is<app_error::Network>());
      EXPECT_EQ(own_text(r.error()), c.message);
    }
  }
  const auto deletes = service.requests("DELETE");
  ASSERT_EQ(deletes.size(), std::size(cases));
  EXPECT_EQ(deletes[0].target, "/media/m1");
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(deletes[0].body.empty());

  // These ids cannot be one path segment. They are refused as Io errors before a request is made,
  // which the unchanged DELETE count below confirms.
  for (std::string_view bad : {"..", "a/b", ""}) {
    auto r = retire_media_asset(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<app_error::Io>());
  }
  EXPECT_EQ(service.requests("DELETE").size(), std::size(cases));

  const auto closed_port = test::closed_loopback_port();
  auto closed = MediaSyncContext::from_config(
      SyncConfig{"http://127.0.0.1:" + std::to_string(closed_port.port()), token,
                 account_boundary::generation()},
      "w1");
  ASSERT_TRUE(closed);
  auto refused = retire_media_asset(*closed, "m1");
  ASSERT_FALSE(refused);
  // Only the beginning is compared, as the rest of the text describes the failed connection and
  // depends on the system.
  EXPECT_TRUE(own_text(refused.error()).starts_with("media retirement: ")) << own_text(refused.error());
}

}  // namespace
}  // namespace zorv::media_sync
