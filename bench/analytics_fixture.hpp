#pragma once
// The analytics benchmarks' data root: a client of one organisation with three projects of
// 5,000 published posts each, spread over the last 120 days with metrics, made once per process.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench::analytics {

inline constexpr int kProjects = 3;
inline constexpr int kPosts = 5000;
inline const char* const kProjectIds[kProjects] = {"a0", "a1", "a2"};

inline nlohmann::ordered_json published_post(int project, int i) {
  // Spread over the last 120 days before the real clock's today, at varied hours.
  const SystemTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                         std::chrono::days(i % 120);
  const std::string stamp = fmt::format("{}T{:02}:{:02}:00Z", timefmt::date_ymd(day), i % 24, i % 60);
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["id"] = fmt::format("{}-{}", project, i);
  p["date"] = stamp.substr(0, 10);
  p["time"] = nullptr;
  p["project_id"] = kProjectIds[project];
  p["project_title"] = "Campaign";
  p["platform"] = i % 3 ? "ig_reel" : "tiktok";
  p["caption"] = fmt::format("Caption {} of the spring drop, a hook and a call to action", i);
  p["status"] = "published";
  p["created_at"] = stamp;
  p["published_at"] = stamp;
  p["external_ids"] = {{"ig", fmt::format("https://example.invalid/p/{}", i)}};
  nlohmann::ordered_json snapshot = {{"views", 1000 + i}, {"likes", i % 97}, {"comments", i % 13}, {"shares", i % 7},
                           {"saves", i % 11},   {"reach", 800 + i}, {"followers", 5000 + i}, {"followers_delta", i % 5}};
  p["metrics"] = {{"at", stamp}, {"per_platform", {{p["platform"].get<std::string>(), snapshot}, {"aggregator", {{"views", 3}}}}}};
  return p;
}

inline void arrange() {
  static const bool done = [] {
    bench_root();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    for (int project = 0; project < kProjects; ++project) {
      types::Project p;
      p.id = kProjectIds[project];
      p.title = "Campaign";
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = "o1";
      p.client_id = "c1";
      r.projects.push_back(p);
      nlohmann::ordered_json posts = nlohmann::ordered_json::array();
      for (int i = 0; i < kPosts; ++i) posts.push_back(published_post(project, i));
      const std::filesystem::path dir = bench_root() / "projects" / p.id;
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);
    }
    registry::save_registry_unchecked(r);
    std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    return true;
  }();
  (void)done;
}

}  // namespace zorv::bench::analytics
