/*
 * Checks that a MediaSyncContext ties media work to one workspace and one account generation.
 * Contexts come from from_config, which is handed a session, or from capture, which finds the
 * current one; lease() then tells whether the context may still be used, and await_phase runs a
 * step under the same rule and gives it up when an account transition intervenes. The tests change
 * shared state (registry, active organisation, boundary generation), so the order of steps inside
 * a test matters. Scratch folder clean-up, the lookup of a scope's workspace and the compatibility
 * of pending uploads are covered too.
 */
#include "media_sync/context.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "media_sync/queue.hpp"
#include "net/http.hpp"
#include "store/fsutil.hpp"
#include "support/quiet_fork.hpp"

namespace zorv::media_sync {
namespace {

using namespace std::chrono_literals;
using test_support::MediaSyncTest;

// Both the error type and the text must match, so a Config error with other words, such as the
// boundary's own refusal, does not count as stale.
bool is_stale(const AppError& e) { return e.is<app_error::Config>() && e.message() == kStale; }

// Counts the entries directly below the scratch parent. A parent that does not exist yet sets ec,
// which ends the loop at once and gives 0 instead of an exception.
std::size_t scratch_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(scratch_parent(fsutil::cache_root()), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The generation is read at each call, so a session made after a transition belongs to the new
// generation. Plain http passes the server check here because the host is loopback.
SyncConfig session() { return SyncConfig{"http://127.0.0.1:9", "tok", account_boundary::generation()}; }

class ContextTest : public MediaSyncTest {};

TEST_F(ContextTest, BuildingChecksTheWorkspaceTheSessionAndTheServer) {
  const std::uint64_t g = account_boundary::generation();
  // Listed but not active: only a context the sync engine names may use it.
  auto captured = MediaSyncContext::capture(g, "w2");
  ASSERT_FALSE(captured);
  EXPECT_TRUE(is_stale(captured.error()));
  auto named = MediaSyncContext::from_config(session(), "w2");
  ASSERT_TRUE(named) << named.error().message();
  // from_config accepts a listed workspace that is not active and records that by leaving
  // require_active() false; capture, just above, refused the same workspace.
  EXPECT_FALSE(named->require_active());
  EXPECT_TRUE(named->lease());
  EXPECT_TRUE(named->lease());

  // Path tricks fail before any check and leave no scratch folder.
  for (std::string_view bad : {"..", "a/b", ""}) {
    // Counted anew for each name, so that a folder left behind by one bad name cannot hide in the
    // total of the next.
    const std::size_t before = scratch_count();
    auto ctx = MediaSyncContext::from_config(session(), bad);
    ASSERT_FALSE(ctx) << bad;
    EXPECT_TRUE(ctx.error().is<app_error::Io>()) << ctx.error().message();
    auto cap = MediaSyncContext::capture(g, bad);
    ASSERT_FALSE(cap);
    EXPECT_TRUE(cap.error().is<app_error::Io>());
    EXPECT_EQ(scratch_count(), before);
  }

  // The token only travels encrypted or to this machine.
  for (std::string_view url : {"http://sync.example.com", "ftp://127.0.0.1", "not a url"}) {
    auto ctx = MediaSyncContext::from_config(SyncConfig{std::string(url), "tok", g}, "w1");
    ASSERT_FALSE(ctx) << url;
    EXPECT_EQ(ctx.error().message(), kUnsafeServer);
  }
  // The same remote host that was refused over http is accepted over https, so it is the scheme
  // that decided.
  EXPECT_TRUE(MediaSyncContext::from_config(SyncConfig{"https://sync.example.com", "tok", g}, "w1"));

  // No session: no context and no error.
  signed_in = false;
  auto none = MediaSyncContext::capture(g, "w1");
  // Two layers are tested: the expected holds a value, meaning no error, while the optional inside
  // it is empty, meaning nobody is signed in.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  signed_in = true;

  // A session of another generation than the caller expected.
  config_generation = g + 7;
  auto other = MediaSyncContext::capture(g, "w1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(is_stale(other.error()));
  config_generation.reset();

  // A generation the boundary no longer has: its refusal, unchanged.
  auto old = MediaSyncContext::from_config(SyncConfig{"http://127.0.0.1:9", "tok", g + 1}, "w1");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), account_boundary::kRefusal);
}

TEST_F(ContextTest, LeasesFollowTheWorkspace) {
  auto named = MediaSyncContext::from_config(session(), "w2");
  ASSERT_TRUE(named);
  auto captured = MediaSyncContext::capture(account_boundary::generation(), "w1");
  ASSERT_TRUE(captured && *captured);
  MediaSyncContext& active = **captured;

  // w2 leaves the registry: the named context goes stale; w1 stays active.
  types::Registry r = test_support::sample_registry();
  r.orgs.pop_back();
  registry::save_registry_unchecked(r);
  auto lease = named->lease();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(is_stale(lease.error()));
  EXPECT_TRUE(active.lease());

  // Another organisation becomes active: the captured context goes stale.
  test_support::set_active_org("w2");
  auto gone = active.lease();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_stale(gone.error()));

  // Any transition ends every context built before it.
  test_support::set_active_org("w1");
  // Staleness caused by a change of organisation is not remembered: with w1 active again the same
  // context can be leased once more. A transition, below, has no such way back.
  EXPECT_TRUE(active.lease());
  { auto t = account_boundary::begin_transition(); }
  // The transition object died at its closing brace, so this shows that a finished transition ends
  // the context too, not just one in progress.
  auto after = active.lease();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), account_boundary::kRefusal);
}

TEST_F(ContextTest, EachContextHasItsOwnScratchFolderAndCachePaths) {
  // Held in an optional so that a.reset() below can run the destructor at a chosen moment while b
  // is still alive.
  std::optional<MediaSyncContext> a(*MediaSyncContext::from_config(session(), "w1"));
  auto b = MediaSyncContext::from_config(session(), "w1");
  ASSERT_TRUE(b);
  ASSERT_NE(a->scratch(), b->scratch());
  EXPECT_EQ(a->scratch().parent_path(), scratch_parent(fsutil::cache_root()));
  EXPECT_TRUE(a->scratch().filename().native().starts_with(kScratchPrefix));
  EXPECT_EQ(a->scratch().filename().native().size(), kScratchPrefix.size() + 6);
  // The mask keeps the nine rwx bits, which must equal 0700: nobody but the owner can enter the
  // folder.
  EXPECT_EQ(fs::status(a->scratch()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A file inside makes the folder non-empty, so its removal has to be recursive to succeed.
  test_support::write_bytes(a->scratch() / "part", "x");
  const fs::path gone = a->scratch();
  a.reset();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::is_directory(b->scratch()));
  EXPECT_EQ(b->media_cache_dir(), fsutil::cache_root() / "media-cache" / "w1");
}

TEST_F(ContextTest, AKilledProcessLeavesNoScratchFolderAfterTheNextStart) {
  const pid_t child = zorv::test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status whether the context was built; without that check,
    // a failed build would look like a folder that was cleaned up.
    auto ctx = MediaSyncContext::from_config(session(), "w1");
    ::_exit(ctx ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The leftover has to be there first, otherwise the zero after the sweep would prove nothing.
  ASSERT_EQ(scratch_count(), 1u);
  remove_scratch_leftovers(fsutil::cache_root());
  EXPECT_EQ(scratch_count(), 0u);
}

// ---- await_phase ----

// A loopback listener that takes one connection, reads the request and never answers; it tells
// when the client closed the connection.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname reads it
    // back before the thread starts, which makes url() valid as soon as the constructor returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Both polls give up after 10 seconds, so the join in the destructor ends even if no client
      // connects or the client stays silent.
      if (::poll(&p, 1, 10'000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_ = true;
      char buf[4096];
      while (true) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value an error such as a reset; both count as the
        // client having gone. A poll timeout leaves closed_ false.
        if (n <= 0) {
          closed_ = true;
          break;
        }
      }
      ::close(c);
    });
  }
  ~SilentServer() {
    // Joined before the listener is closed, because the thread still polls and accepts on fd_.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  bool accepted() const { return accepted_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the server thread writes these two flags while the test's threads read them.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

TEST_F(ContextTest, ATransitionDuringARequestAbandonsItAtOnce) {
  SilentServer server;
  auto ctx = MediaSyncContext::from_config(session(), "w1");
  ASSERT_TRUE(ctx);
  // Waits up to 5 seconds (500 times 10 ms) for the connection, then 50 ms more, so the transition
  // falls into a request that is already waiting for its answer.
  std::thread transition([&] {
    for (int i = 0; i < 500 && !server.accepted(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    auto t = account_boundary::begin_transition();
  });
  const auto started = std::chrono::steady_clock::now();
  http::Client client;
  auto got = ctx->await_phase<bool>([&](const CancelToken& token) {
    http::Request req;
    req.url = server.url();
    return client.send(std::move(req), token).has_value();
  });
  const auto took = std::chrono::steady_clock::now() - started;
  transition.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_stale(got.error()) || got.error().message() == account_boundary::kRefusal)
      << got.error().message();
  // Left alone, the server would hold the connection through 10 seconds of silence, so a return in
  // under 5 means that the transition ended the request and not the server.
  EXPECT_LT(took, 5s);
  // The server thread notices the closed socket a little later than the client returns, hence the
  // wait of up to 5 seconds.
  for (int i = 0; i < 500 && !server.closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.closed());
}

TEST_F(ContextTest, AStepIsRunOnlyWhileTheLeaseHoldsAndItsOutputDroppedAfterATransition) {
  auto ctx = MediaSyncContext::from_config(session(), "w1");
  ASSERT_TRUE(ctx);
  auto value = ctx->await_phase<int>([](const CancelToken&) { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);

  // Finished just after a transition: the output is destroyed, never handed back.
  auto alive = std::make_shared<int>(1);
  // Observes the value without owning it. It expires only if await_phase has destroyed the result
  // and no copy is left in the step.
  std::weak_ptr<int> watch = alive;
  auto dropped = ctx->await_phase<std::shared_ptr<int>>(
      [&, out = std::move(alive)](const CancelToken&) mutable {
        // The join guarantees that the transition is over before the step returns its value. The
        // lambda is mutable so that `out` is really moved; a const capture would be copied and
        // keep the object alive.
        std::thread([] { auto t = account_boundary::begin_transition(); }).join();
        return std::move(out);
      });
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(is_stale(dropped.error()) || dropped.error().message() == account_boundary::kRefusal);
  EXPECT_TRUE(watch.expired());

  // A stale context never starts the step.
  bool ran = false;
  auto refused = ctx->await_phase<int>([&](const CancelToken&) {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(ran);
}

// ---- resolution and phases ----

TEST_F(ContextTest, ScopesResolveToTheirWorkspace) {
  // Adds what the sample lacks: a project without an organisation and a client that belongs to w2,
  // so that a correct client lookup differs from the fallback w1.
  types::Registry r = test_support::sample_registry();
  types::Project no_org;
  no_org.id = "p-empty";
  no_org.org_id = "";
  r.projects.push_back(no_org);
  types::Client c2;
  c2.id = "c2";
  c2.org_id = "w2";
  r.clients.push_back(c2);
  registry::save_registry_unchecked(r);
  struct Case {
    std::string_view scope;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"   ", std::nullopt},
      {"p1", "w1"},
      {" p2 ", "w2"},
      {"w2", "w2"},          // unknown as a project, equal to an organisation
      {"p-empty", "w1"},     // no organisation: the fallback
      {"nothing", "w1"},
      {"client:c2", "w2"},
      {"client:", "w1"},     // an empty client id finds nothing
      {"client:zz", "w1"},
      {"talent:t1", "w1"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_sync_workspace_id(c.scope), c.want) << c.scope;
}

TEST_F(ContextTest, TheFallbackIsTheActiveOrganisationElseTheFirst) {
  test_support::set_active_org("w2");
  EXPECT_EQ(active_org_fallback(), "w2");
  // An empty id counts as no active organisation, so the first one listed, w1, is taken; with an
  // empty registry there is nothing left to fall back on.
  test_support::set_active_org("");
  EXPECT_EQ(active_org_fallback(), "w1");
  registry::save_registry_unchecked(types::Registry{});
  test_support::set_active_org(std::nullopt);
  EXPECT_EQ(active_org_fallback(), std::nullopt);
}

TEST(WorkspacePhases, CompatibilityTable) {
  const WorkspaceMediaIdentity x{"https://s", "t0", "inc-1"};
  const WorkspaceMediaIdentity y{"https://s", "t0", "inc-2"};
  // Builds an upload from the three fields that decide its phase: neither flag nor identity is
  // legacy, the flag alone is pending, an identity alone is bound, and both together are invalid.
  auto line = [](bool pending, std::optional<WorkspaceMediaIdentity> id,
                 std::optional<std::string> origin = "https://s") {
    PendingMediaUpload u;
    u.workspace_binding_pending = pending;
    u.workspace_identity = std::move(id);
    u.workspace_binding_origin = std::move(origin);
    return u;
  };
  const PendingMediaUpload legacy = line(false, std::nullopt, std::nullopt);
  const PendingMediaUpload legacy_origin = line(false, std::nullopt);
  const PendingMediaUpload pending = line(true, std::nullopt);
  const PendingMediaUpload bound_x = line(false, x);
  const PendingMediaUpload bound_y = line(false, y);
  const PendingMediaUpload invalid = line(true, x);
  const PendingMediaUpload pending_elsewhere = line(true, std::nullopt, "https://t");
  struct Case {
    // References to the named uploads above, which outlive the table.
    const PendingMediaUpload& a;
    const PendingMediaUpload& b;
    bool want;
    std::string_view what;
  };
  // Pending and bound go together in either order if their origins match. An invalid upload is not
  // even compatible with itself, so equality of the two sides must not be used as a shortcut.
  const Case cases[] = {
      {legacy, legacy, true, "legacy, legacy"},
      {legacy_origin, pending, false, "legacy, pending"},
      {legacy_origin, bound_x, false, "legacy, bound"},
      {pending, pending, true, "pending, pending"},
      {pending, bound_x, true, "pending, bound"},
      {bound_x, pending, true, "bound, pending"},
      {bound_x, bound_x, true, "same identity"},
      {bound_x, bound_y, false, "identities differ in the incarnation"},
      {pending_elsewhere, bound_x, false, "origins differ"},
      {legacy, pending_elsewhere, false, "origin absent on one side"},
      {invalid, invalid, false, "identity and pending"},
      {invalid, pending, false, "identity and pending, pending"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_phases_compatible(c.a, c.b), c.want) << c.what;
}

}  // namespace
}  // namespace zorv::media_sync
