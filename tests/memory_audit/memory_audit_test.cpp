#include "memory_audit/memory_audit.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "crash_report/client.hpp"
#include "crash_report/envelope.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory_audit {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const Json row = Json::parse(line);
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

// A fresh key per call: the seen-keys set lives as long as the process, and tests repeat.
std::string fresh(std::string_view prefix) { return std::string(prefix) + ids::uuid_v4(); }

class AuditLogTest : public test::TempRootTest {};

TEST_F(AuditLogTest, RowsKeepTheKeyOrderAndLeaveOutWhatIsAbsent) {
  ASSERT_TRUE(record_in(root(), "c1", "brain_clear_refused", kOriginRemoteSync, std::nullopt, "*",
                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(record("c1", "fact_delete", kOriginLocal, "Ada <u1>", "tone", std::string(64, 'a'),
                     R"({"key":"tone"})", "a detail"));
  const std::vector<std::string> lines = lines_of(root() / "clients/c1/memory-audit.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"at", "op", "origin", "client_id", "target"}));
  EXPECT_EQ(keys_of(lines[1]), (std::vector<std::string>{"at", "op", "origin", "actor", "client_id", "target",
                                                         "payload_hash", "snapshot", "detail"}));
  const Json row = Json::parse(lines[1]);
  EXPECT_EQ(row["op"], "fact_delete");
  EXPECT_EQ(row["origin"], "local");
  EXPECT_EQ(row["actor"], "Ada <u1>");
  EXPECT_EQ(row["client_id"], "c1");
  EXPECT_EQ(row["snapshot"], R"({"key":"tone"})");
  EXPECT_TRUE(row["at"].get<std::string>().ends_with("+00:00"));
  // Compact: no white space between tokens.
  EXPECT_EQ(lines[0].find(": "), std::string::npos);
  const auto read = json::from_text<MemoryAuditRow>(lines[1]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->detail, "a detail");
}

TEST_F(AuditLogTest, SecretsNeverReachTheLog) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  ASSERT_TRUE(record_in(root(), "c1", "fact_delete", kOriginLocal, std::nullopt, "api_key", std::nullopt,
                        R"({"key":"api_key","value":")" + key + R"("})", "token=" + key));
  const std::string line = lines_of(root() / "clients/c1/memory-audit.jsonl").at(0);
  EXPECT_EQ(line.find(key), std::string::npos) << line;
  EXPECT_NE(line.find("[REDACTED]"), std::string::npos);
}

TEST_F(AuditLogTest, AppendFailuresAreErrors) {
  // The entity's folder cannot be made where a file stands.
  fs::create_directories(root() / "clients");
  std::ofstream(root() / "clients/c2") << "x";
  const auto failed = record_in(root(), "c2", "doc_delete", kOriginLocal, std::nullopt, "a.pdf",
                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<app_error::Io>());
}

TEST_F(AuditLogTest, TheLogRotatesAtTwoMebibytesKeepingThreeBackups) {
  // Rows of about 70 KB (a capped snapshot): 31 fit under the cap.
  const std::string big(70'000, 'x');
  for (int i = 0; i < 160; ++i)
    ASSERT_TRUE(record_in(root(), "c1", "brain_clear", kOriginLocal, std::nullopt, "*", std::nullopt, big,
                          std::nullopt));
  const fs::path log = root() / "clients/c1/memory-audit.jsonl";
  EXPECT_LE(fs::file_size(log), kAuditLogCapBytes);
  EXPECT_EQ(fsutil::newest_backups(log).size(), kAuditLogBackups);
}

TEST(CapSnapshot, CutsByCharactersNeverInsideOne) {
  const std::string ell = "\xE2\x80\xA6[truncated]";
  const std::string a(kSnapshotChars, 'a');
  std::string e;
  for (std::size_t i = 0; i < kSnapshotChars; ++i) e += "\xC3\xA9";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {a, a},
      {a + "b", a + ell},
      {e, e},
      {e + "\xF0\x9F\x98\x80", e + ell},
      {std::string(kSnapshotChars - 1, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       std::string(kSnapshotChars - 1, 'a') + "\xF0\x9F\x98\x80" + ell},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(cap_snapshot(c.in), c.out);
  }
}

TEST(Sha256File, MatchesPythonHashlibAcrossChunkBorders) {
  test::TempRoot dir;
  const std::size_t sizes[] = {0, 1, 65'535, 65'536, 65'537, 5 * 1024 * 1024};
  std::vector<std::string> paths;
  for (const std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const fs::path p = dir.path() / ("f" + std::to_string(size));
    std::ofstream(p, std::ios::binary) << bytes;
    paths.push_back(p.string());
    // The digest of the same bytes in memory agrees.
    EXPECT_EQ(sha256_file(p).value(), hash::sha256_hex(bytes)) << size;
  }
  const Json expected = Json::parse(test::python_oracle(R"(
import hashlib, json, sys
print(json.dumps([hashlib.sha256(open(p, "rb").read()).hexdigest() for p in json.load(sys.stdin)]))
)", Json(paths).dump()));
  ASSERT_EQ(expected.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(sha256_file(paths[i]).value(), expected[i].get<std::string>());
  }
  EXPECT_EQ(sha256_file(dir.path() / "f0").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto missing = sha256_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
  const auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().io_kind(), IoKind::IsADirectory);
}

TEST(LocalActor, NameThenIdInAngleBrackets) {
  identity::set_settings_access(identity::SettingsAccess{
      .read = []() -> std::expected<identity::UserSettings, AppError> {
        return identity::UserSettings{.user_id = "u1", .user_name = "Ada"};
      }});
  EXPECT_EQ(local_actor(), "Ada <u1>");
  identity::set_settings_access({});
  EXPECT_EQ(local_actor(), "You <local>");
}

TEST(SeenKeys, FirstSightingIsOncePerKeyAndKeepsItsOwnPrefix) {
  const std::string key = fresh("feed-parse:c1:");
  EXPECT_TRUE(first_sighting(key));
  EXPECT_FALSE(first_sighting(key));
  EXPECT_FALSE(already_noted(key));
  EXPECT_TRUE(already_noted("signal:" + key));
  // A key the caller notes itself is apart from its signal.
  const std::string noted = fresh("feed-parse:c2:");
  note(noted);
  EXPECT_TRUE(already_noted(noted));
  EXPECT_TRUE(first_sighting(noted));
}

TEST(SeenKeys, AFullSetKeepsItsKeysAndForgetsNewOnes) {
  SeenKeys keys;
  for (int i = 0; i < 5000; ++i) keys.note("k" + std::to_string(i));
  EXPECT_EQ(keys.size(), kSeenKeysCap);
  EXPECT_TRUE(keys.already_noted("k4095"));
  EXPECT_FALSE(keys.already_noted("k4096"));
  // Past the cap every new key is a first sighting, every time.
  EXPECT_TRUE(keys.first_sighting("late"));
  EXPECT_TRUE(keys.first_sighting("late"));
  EXPECT_EQ(keys.size(), kSeenKeysCap);
}

TEST(SeenKeys, ThreadsOfferingOneKeyAreToldTrueAtLeastOnce) {
  constexpr int kThreads = 8;
  const std::string key = fresh("race:");
  std::atomic<int> told_true{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (first_sighting(key)) ++told_true;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_GE(told_true.load(), 1);
  EXPECT_LE(told_true.load(), kThreads);
  EXPECT_FALSE(first_sighting(key));
}

TEST(OneTimeWarnings, OneLinePerKeyWithSecretsCleared) {
  test::LogCapture log(std::string(kLogTarget), spdlog::level::warn);
  const std::string once = fresh("clear-applied-local:c1:");
  const std::string signal = fresh("feed-parse:c1:");
  breadcrumb(once, "brain cleared (local, user-confirmed) for c1");
  breadcrumb(once, "brain cleared (local, user-confirmed) for c1");
  signal_once(signal, "memory feed for c1 holds an unparseable line Bearer abcdefghijklmnop1234");
  signal_once(signal, "again");
  const std::string text = log.text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("brain cleared (local, user-confirmed) for c1"), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnop1234"), std::string::npos) << text;
  EXPECT_EQ(text.find("again"), std::string::npos);
}

// Besides their line, a breadcrumb goes to the crash-report client as a "brain" breadcrumb and a
// signal as a warning event, each once per key and cleared of secrets.
TEST(OneTimeWarnings, ReachTheCrashReportClientOnce) {
  struct Recording final : client::Transport {
    std::mutex mu;
    std::vector<envelope::Envelope> sent;
    void send_envelope(envelope::Envelope e) override {
      std::lock_guard lock(mu);
      sent.push_back(std::move(e));
    }
    bool flush(std::chrono::milliseconds) override { return true; }
    bool shutdown(std::chrono::milliseconds) override { return true; }
  };
  Recording* recording = nullptr;
  client::ClientOptions options;
  options.transport_factory = [&recording](const client::ClientOptions&) {
    auto t = std::make_unique<Recording>();
    recording = t.get();
    return t;
  };
  client::Guard guard = client::init(std::move(options));
  ASSERT_TRUE(guard.active());
  const std::string crumb = fresh("fact-delete-local:c1:");
  const std::string signal = fresh("feed-parse:c1:");
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  breadcrumb(crumb, "profile fact deleted (local) for c1: " + key);
  breadcrumb(crumb, "again");
  signal_once(signal, "memory feed for c1 holds an unparseable line Bearer abcdefghijklmnop1234");
  signal_once(signal, "again");
  std::vector<envelope::Envelope> sent;
  {
    std::lock_guard lock(recording->mu);
    sent = recording->sent;
  }
  guard.reset();
  ASSERT_EQ(sent.size(), 1u);
  const Json event = Json::parse(sent[0].items.at(0).payload);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], "memory feed for c1 holds an unparseable line Bearer [REDACTED]");
  const Json& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["category"], "brain");
  EXPECT_EQ(crumbs[0]["message"], "profile fact deleted (local) for c1: [REDACTED]");
}

}  // namespace
}  // namespace zorv::memory_audit
