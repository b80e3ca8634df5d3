// The strict record reader and the writers against plain nlohmann::json on the same documents:
// a registry-shaped document of about 5 MB and a JSON-lines log of about 20 MB (one record per
// line). Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/json_bench
// The ratios that matter: StrictRead/NlohmannParse (target <= 1.2), OutsideParse/NlohmannParse
// (the outside reader is nlohmann's parse behind the nesting scan: target <= 1.05),
// StrictWrite*/NlohmannDump*,
// and against the fastest parser at hand, simdjson: StrictRead/SimdjsonDom (target <= 2; the
// DOM parse validates the whole document but builds no records) and StrictRead/SimdjsonOnDemand
// (simdjson's on-demand API filling the same records field by field, as the strict reader does,
// without the strict reader's checks for missing, duplicate and unknown fields).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "json/json.hpp"

namespace bench {

struct Avatar {
  std::string shape;
  std::string palette;
};
struct Org {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<Avatar> avatar;
};
struct Project {
  std::optional<std::string> linear_issue_id;
  std::string id;
  std::string title;
  std::optional<std::string> client_id;
  std::vector<std::string> talent_ids;
  bool needs_default_rename = false;
  std::optional<std::string> cover;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> org_id;
};
struct Contact {
  std::string name;
  std::optional<std::string> email;
  std::uint32_t priority = 0;
};
struct Client {
  std::string id;
  std::optional<std::string> org_id;
  std::string name;
  std::vector<std::string> project_ids;
  std::vector<Contact> contacts;
  std::map<std::string, std::string> links;
  double day_rate = 0;
  std::optional<double> discount;
  std::uint64_t created_ms = 0;
};
struct Window {
  std::string start;
  std::string end;
  std::optional<std::string> note;
};
struct Talent {
  std::string id;
  std::string name;
  std::vector<Window> availability;
  float score = 0;
  std::vector<std::vector<std::int32_t>> grid;
};
struct Registry {
  std::vector<Project> projects;
  std::vector<Client> clients;
  std::uint32_t version = 1;
  std::vector<Org> orgs;
  std::vector<Talent> talents;
};
struct Event {
  std::string id;
  std::string org_id;
  std::string kind;
  std::string at;
  std::optional<std::string> actor;
  std::string summary;
  nlohmann::json payload;
  std::optional<double> cost_usd;
  std::uint64_t tokens = 0;
};

}  // namespace bench

namespace zorv::json {
using namespace bench;
template <> struct Describe<Avatar> {
  static constexpr std::string_view name = "WorkspaceAvatar";
  static constexpr auto fields = ::zorv::json::field_table(field("shape", &Avatar::shape, Default()),
                                                 field("palette", &Avatar::palette, Default()));
};
template <> struct Describe<Org> {
  static constexpr std::string_view name = "Org";
  static constexpr auto fields =
      ::zorv::json::field_table(field("id", &Org::id), field("name", &Org::name),
                      field("created_at", &Org::created_at),
                      field("avatar", &Org::avatar, Default(), OmitWhenAbsent()));
};
template <> struct Describe<Project> {
  using T = Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = ::zorv::json::field_table(
      field("linear_issue_id", &T::linear_issue_id, OmitWhenAbsent()), field("id", &T::id),
      field("title", &T::title), field("client_id", &T::client_id),
      field("talent_ids", &T::talent_ids, Default()),
      field("needs_default_rename", &T::needs_default_rename, Default()),
      field("cover", &T::cover), field("status", &T::status), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at), field("org_id", &T::org_id, Default()));
};
template <> struct Describe<Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields =
      ::zorv::json::field_table(field("name", &Contact::name), field("email", &Contact::email),
                      field("priority", &Contact::priority, Default()));
};
template <> struct Describe<Client> {
  using T = Client;
  static constexpr std::string_view name = "Client";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("org_id", &T::org_id), field("name", &T::name),
      field("project_ids", &T::project_ids, Default()), field("contacts", &T::contacts, Default()),
      field("links", &T::links, Default()), field("day_rate", &T::day_rate),
      field("discount", &T::discount), field("created_ms", &T::created_ms));
};
template <> struct Describe<Window> {
  static constexpr std::string_view name = "AvailabilityWindow";
  static constexpr auto fields = ::zorv::json::field_table(field("start", &Window::start),
                                                 field("end", &Window::end),
                                                 field("note", &Window::note, Default()));
};
template <> struct Describe<Talent> {
  static constexpr std::string_view name = "Talent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &Talent::id), field("name", &Talent::name),
      field("availability", &Talent::availability, Default()), field("score", &Talent::score),
      field("grid", &Talent::grid, Default()));
};
template <> struct Describe<Registry> {
  static constexpr std::string_view name = "Registry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("projects", &Registry::projects), field("clients", &Registry::clients),
      field("version", &Registry::version), field("orgs", &Registry::orgs, Default()),
      field("talents", &Registry::talents, Default()));
};
template <> struct Describe<Event> {
  using T = Event;
  static constexpr std::string_view name = "ActivityEvent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("org_id", &T::org_id), field("kind", &T::kind),
      field("at", &T::at), field("actor", &T::actor), field("summary", &T::summary),
      field("payload", &T::payload), field("cost_usd", &T::cost_usd, OmitWhenAbsent()),
      field("tokens", &T::tokens));
};
}  // namespace zorv::json

namespace bench {
namespace {

namespace zj = zorv::json;

std::mt19937_64& rng() {
  static std::mt19937_64 r(42);
  return r;
}
std::string hex_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (char& c : s) c = kHex[rng()() % 16];
  return s;
}
std::string words(int n) {
  static const char* kWords[] = {"summer", "campaign", "studio", "north", "launch", "Café",
                                 "review", "brand", "shoot", "déjà vu", "edit", "final \"cut\""};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng()() % std::size(kWords)];
  }
  return s;
}
std::string stamp() {
  return "2025-0" + std::to_string(1 + rng()() % 9) + "-1" + std::to_string(rng()() % 10) +
         "T10:2" + std::to_string(rng()() % 10) + ":00.123+00:00";
}
bool coin() { return rng()() % 2; }

Registry make_registry() {
  Registry reg;
  for (int i = 0; i < 20; ++i) {
    Org o{hex_id(), words(2), stamp(), std::nullopt};
    if (coin()) o.avatar = Avatar{"nub", "dither-red"};
    reg.orgs.push_back(o);
  }
  for (int i = 0; i < 7000; ++i) {
    Project p;
    if (i % 10 == 0) p.linear_issue_id = "LIN-" + std::to_string(i);
    p.id = hex_id();
    p.title = words(3);
    if (coin()) p.client_id = hex_id();
    for (int t = 0, n = static_cast<int>(rng()() % 4); t < n; ++t) p.talent_ids.push_back(hex_id());
    p.needs_default_rename = i % 7 == 0;
    if (coin()) p.cover = "cover-" + hex_id() + ".png";
    p.status = coin() ? "Active" : "Archived";
    p.created_at = stamp();
    p.updated_at = stamp();
    p.org_id = reg.orgs[rng()() % reg.orgs.size()].id;
    reg.projects.push_back(std::move(p));
  }
  for (int i = 0; i < 3000; ++i) {
    Client c;
    c.id = hex_id();
    if (coin()) c.org_id = hex_id();
    c.name = words(2);
    for (int k = 0, n = static_cast<int>(rng()() % 5); k < n; ++k) c.project_ids.push_back(hex_id());
    for (int k = 0, n = static_cast<int>(rng()() % 3); k < n; ++k) {
      c.contacts.push_back({words(2), coin() ? std::optional<std::string>("a@b.example") : std::nullopt,
                            static_cast<std::uint32_t>(rng()() % 10)});
    }
    c.links = {{"site", "https://example.com/" + hex_id()}, {"drive", "https://drive.example/" + hex_id()}};
    c.day_rate = static_cast<double>(rng()() % 200000) / 100.0;
    if (coin()) c.discount = 0.125;
    c.created_ms = 1700000000000ull + rng()() % 100000000000ull;
    reg.clients.push_back(std::move(c));
  }
  for (int i = 0; i < 1500; ++i) {
    Talent t;
    t.id = hex_id();
    t.name = words(2);
    for (int k = 0, n = static_cast<int>(rng()() % 4); k < n; ++k) {
      t.availability.push_back({stamp(), stamp(), coin() ? std::optional<std::string>(words(4)) : std::nullopt});
    }
    t.score = static_cast<float>(rng()() % 1000) / 7.0f;
    t.grid = {{1, -2, 3}, {static_cast<std::int32_t>(rng()() % 1000), 0}};
    reg.talents.push_back(std::move(t));
  }
  return reg;
}

const Registry& registry() {
  static const Registry reg = make_registry();
  return reg;
}
const std::string& registry_text() {
  static const std::string text = zj::to_pretty(registry());
  return text;
}

const std::string& log_text() {
  static const std::string text = [] {
    std::string out;
    while (out.size() < 20u * 1024 * 1024) {
      Event e;
      e.id = hex_id();
      e.org_id = hex_id();
      e.kind = coin() ? "turn.completed" : "render.finished";
      e.at = stamp();
      if (coin()) e.actor = "user:" + hex_id();
      e.summary = words(8);
      e.payload = {{"model", "deepseek/deepseek-v4.1-flash"},
                   {"steps", rng()() % 40},
                   {"ratio", 0.25 + static_cast<double>(rng()() % 100) / 64.0},
                   {"tags", {words(1), words(1)}},
                   {"ok", coin()},
                   {"detail", nullptr}};
      if (coin()) e.cost_usd = static_cast<double>(rng()() % 10000) / 1000.0;
      e.tokens = rng()() % 100000;
      out += zj::to_compact(e);
      out += '\n';
    }
    return out;
  }();
  return text;
}

std::vector<std::string_view> log_lines() {
  std::vector<std::string_view> lines;
  std::string_view all = log_text();
  while (!all.empty()) {
    std::size_t nl = all.find('\n');
    lines.push_back(all.substr(0, nl));
    all.remove_prefix(nl + 1);
  }
  return lines;
}

void BM_NlohmannParse_Registry(benchmark::State& state) {
  const std::string& text = registry_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse_Registry)->Unit(benchmark::kMillisecond);

void BM_OutsideParse_Registry(benchmark::State& state) {
  const std::string& text = registry_text();
  for (auto _ : state) {
    auto r = zj::parse_outside(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutsideParse_Registry)->Unit(benchmark::kMillisecond);

// The nesting scan alone: what the outside reader adds to nlohmann's parse.
void BM_OutsideNestingScan_Registry(benchmark::State& state) {
  const std::string& text = registry_text();
  for (auto _ : state) benchmark::DoNotOptimize(zj::nesting_error(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutsideNestingScan_Registry)->Unit(benchmark::kMillisecond);

void BM_StrictRead_Registry(benchmark::State& state) {
  const std::string& text = registry_text();
  for (auto _ : state) {
    auto r = zj::from_text<Registry>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRead_Registry)->Unit(benchmark::kMillisecond);

void BM_StrictParseValue_Registry(benchmark::State& state) {
  const std::string& text = registry_text();
  for (auto _ : state) benchmark::DoNotOptimize(zj::parse_value(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParseValue_Registry)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpPretty_Registry(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(registry_text());
  for (auto _ : state) benchmark::DoNotOptimize(j.dump(2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * registry_text().size()));
}
BENCHMARK(BM_NlohmannDumpPretty_Registry)->Unit(benchmark::kMillisecond);

void BM_StrictWritePretty_Registry(benchmark::State& state) {
  const Registry& reg = registry();
  for (auto _ : state) benchmark::DoNotOptimize(zj::to_pretty(reg));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * registry_text().size()));
}
BENCHMARK(BM_StrictWritePretty_Registry)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpCompact_Registry(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(registry_text());
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
}
BENCHMARK(BM_NlohmannDumpCompact_Registry)->Unit(benchmark::kMillisecond);

void BM_StrictWriteCompact_Registry(benchmark::State& state) {
  const Registry& reg = registry();
  for (auto _ : state) benchmark::DoNotOptimize(zj::to_compact(reg));
}
BENCHMARK(BM_StrictWriteCompact_Registry)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse_LogLines(benchmark::State& state) {
  const auto lines = log_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_NlohmannParse_LogLines)->Unit(benchmark::kMillisecond);

void BM_OutsideParse_LogLines(benchmark::State& state) {
  const auto lines = log_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(zj::parse_outside(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_OutsideParse_LogLines)->Unit(benchmark::kMillisecond);

void BM_OutsideNestingScan_LogLines(benchmark::State& state) {
  const auto lines = log_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(zj::nesting_error(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_OutsideNestingScan_LogLines)->Unit(benchmark::kMillisecond);

void BM_StrictRead_LogLines(benchmark::State& state) {
  const auto lines = log_lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto r = zj::from_text<Event>(line);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_StrictRead_LogLines)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump_LogLines(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  for (std::string_view line : log_lines()) values.push_back(nlohmann::json::parse(line));
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(v.dump());
  }
}
BENCHMARK(BM_NlohmannDump_LogLines)->Unit(benchmark::kMillisecond);

void BM_StrictWrite_LogLines(benchmark::State& state) {
  std::vector<Event> events;
  for (std::string_view line : log_lines()) events.push_back(zj::from_text<Event>(line).value());
  for (auto _ : state) {
    for (const auto& e : events) benchmark::DoNotOptimize(zj::to_compact(e));
  }
}
BENCHMARK(BM_StrictWrite_LogLines)->Unit(benchmark::kMillisecond);

// ---- simdjson, the yardstick ---------------------------------------------------------------
// Its input must be followed by SIMDJSON_PADDING readable bytes: the documents are copied into
// padded buffers once, outside the timed loops (the strict reader reads the text as it is).

namespace sj = simdjson::ondemand;

std::string sj_text(sj::value v) { return std::string(std::string_view(v.get_string())); }
std::optional<std::string> sj_opt_text(sj::value v) {
  if (v.is_null()) return std::nullopt;
  return sj_text(v);
}
std::vector<std::string> sj_texts(sj::value v) {
  std::vector<std::string> out;
  for (sj::value e : v.get_array()) out.push_back(sj_text(e));
  return out;
}

nlohmann::json sj_any(sj::value v) {
  switch (v.type()) {
    case sj::json_type::object: {
      nlohmann::json o = nlohmann::json::object();
      for (sj::field f : v.get_object()) {
        std::string key(std::string_view(f.unescaped_key()));
        o[std::move(key)] = sj_any(f.value());
      }
      return o;
    }
    case sj::json_type::array: {
      nlohmann::json a = nlohmann::json::array();
      for (sj::value e : v.get_array()) a.push_back(sj_any(e));
      return a;
    }
    case sj::json_type::string: return sj_text(v);
    case sj::json_type::boolean: return bool(v.get_bool());
    case sj::json_type::null: return nullptr;
    case sj::json_type::number:
      switch (sj::number_type(v.get_number_type())) {
        case sj::number_type::unsigned_integer: return std::uint64_t(v.get_uint64());
        case sj::number_type::signed_integer: return std::int64_t(v.get_int64());
        default: return double(v.get_double());
      }
  }
  return nullptr;
}

Org sj_org(sj::value v) {
  Org o;
  for (sj::field f : v.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "id") o.id = sj_text(f.value());
    else if (k == "name") o.name = sj_text(f.value());
    else if (k == "created_at") o.created_at = sj_text(f.value());
    else if (k == "avatar") {
      Avatar a;
      for (sj::field g : f.value().get_object()) {
        const std::string_view ak = g.unescaped_key();
        if (ak == "shape") a.shape = sj_text(g.value());
        else if (ak == "palette") a.palette = sj_text(g.value());
      }
      o.avatar = std::move(a);
    }
  }
  return o;
}

Project sj_project(sj::value v) {
  Project p;
  for (sj::field f : v.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "linear_issue_id") p.linear_issue_id = sj_opt_text(f.value());
    else if (k == "id") p.id = sj_text(f.value());
    else if (k == "title") p.title = sj_text(f.value());
    else if (k == "client_id") p.client_id = sj_opt_text(f.value());
    else if (k == "talent_ids") p.talent_ids = sj_texts(f.value());
    else if (k == "needs_default_rename") p.needs_default_rename = f.value().get_bool();
    else if (k == "cover") p.cover = sj_opt_text(f.value());
    else if (k == "status") p.status = sj_text(f.value());
    else if (k == "created_at") p.created_at = sj_text(f.value());
    else if (k == "updated_at") p.updated_at = sj_text(f.value());
    else if (k == "org_id") p.org_id = sj_opt_text(f.value());
  }
  return p;
}

Client sj_client(sj::value v) {
  Client c;
  for (sj::field f : v.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "id") c.id = sj_text(f.value());
    else if (k == "org_id") c.org_id = sj_opt_text(f.value());
    else if (k == "name") c.name = sj_text(f.value());
    else if (k == "project_ids") c.project_ids = sj_texts(f.value());
    else if (k == "contacts") {
      for (sj::value e : f.value().get_array()) {
        Contact ct;
        for (sj::field g : e.get_object()) {
          const std::string_view ck = g.unescaped_key();
          if (ck == "name") ct.name = sj_text(g.value());
          else if (ck == "email") ct.email = sj_opt_text(g.value());
          else if (ck == "priority") ct.priority = static_cast<std::uint32_t>(std::uint64_t(g.value().get_uint64()));
        }
        c.contacts.push_back(std::move(ct));
      }
    } else if (k == "links") {
      for (sj::field g : f.value().get_object()) {
        std::string key(std::string_view(g.unescaped_key()));
        c.links.emplace(std::move(key), sj_text(g.value()));
      }
    } else if (k == "day_rate") c.day_rate = f.value().get_double();
    else if (k == "discount") {
      sj::value d = f.value();
      if (!d.is_null()) c.discount = double(d.get_double());
    } else if (k == "created_ms") c.created_ms = f.value().get_uint64();
  }
  return c;
}

Talent sj_talent(sj::value v) {
  Talent t;
  for (sj::field f : v.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "id") t.id = sj_text(f.value());
    else if (k == "name") t.name = sj_text(f.value());
    else if (k == "availability") {
      for (sj::value e : f.value().get_array()) {
        Window w;
        for (sj::field g : e.get_object()) {
          const std::string_view wk = g.unescaped_key();
          if (wk == "start") w.start = sj_text(g.value());
          else if (wk == "end") w.end = sj_text(g.value());
          else if (wk == "note") w.note = sj_opt_text(g.value());
        }
        t.availability.push_back(std::move(w));
      }
    } else if (k == "score") t.score = static_cast<float>(double(f.value().get_double()));
    else if (k == "grid") {
      for (sj::value row : f.value().get_array()) {
        std::vector<std::int32_t> cells;
        for (sj::value cell : row.get_array()) cells.push_back(static_cast<std::int32_t>(std::int64_t(cell.get_int64())));
        t.grid.push_back(std::move(cells));
      }
    }
  }
  return t;
}

Registry sj_registry(sj::document& doc) {
  Registry r;
  for (sj::field f : doc.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "projects") {
      for (sj::value e : f.value().get_array()) r.projects.push_back(sj_project(e));
    } else if (k == "clients") {
      for (sj::value e : f.value().get_array()) r.clients.push_back(sj_client(e));
    } else if (k == "version") {
      r.version = static_cast<std::uint32_t>(std::uint64_t(f.value().get_uint64()));
    } else if (k == "orgs") {
      for (sj::value e : f.value().get_array()) r.orgs.push_back(sj_org(e));
    } else if (k == "talents") {
      for (sj::value e : f.value().get_array()) r.talents.push_back(sj_talent(e));
    }
  }
  return r;
}

Event sj_event(sj::document& doc) {
  Event e;
  for (sj::field f : doc.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "id") e.id = sj_text(f.value());
    else if (k == "org_id") e.org_id = sj_text(f.value());
    else if (k == "kind") e.kind = sj_text(f.value());
    else if (k == "at") e.at = sj_text(f.value());
    else if (k == "actor") e.actor = sj_opt_text(f.value());
    else if (k == "summary") e.summary = sj_text(f.value());
    else if (k == "payload") e.payload = sj_any(f.value());
    else if (k == "cost_usd") {
      sj::value c = f.value();
      if (!c.is_null()) e.cost_usd = double(c.get_double());
    } else if (k == "tokens") e.tokens = f.value().get_uint64();
  }
  return e;
}

const simdjson::padded_string& padded_registry() {
  static const simdjson::padded_string p(registry_text());
  return p;
}

std::vector<simdjson::padded_string> padded_log_lines() {
  std::vector<simdjson::padded_string> out;
  for (std::string_view line : log_lines()) out.emplace_back(line);
  return out;
}

void BM_SimdjsonDom_Registry(benchmark::State& state) {
  const simdjson::padded_string& text = padded_registry();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc)) state.SkipWithError("simdjson DOM parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom_Registry)->Unit(benchmark::kMillisecond);

void BM_SimdjsonOnDemand_Registry(benchmark::State& state) {
  const simdjson::padded_string& text = padded_registry();
  sj::parser parser;
  // The records it fills must be the strict reader's, or the race is not the same.
  {
    sj::document doc = parser.iterate(text);
    if (zj::to_compact(sj_registry(doc)) != zj::to_compact(registry()))
      state.SkipWithError("on-demand read differs from the strict reader's");
  }
  for (auto _ : state) {
    try {
      sj::document doc = parser.iterate(text);
      Registry r = sj_registry(doc);
      benchmark::DoNotOptimize(r);
    } catch (const simdjson::simdjson_error& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonOnDemand_Registry)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDom_LogLines(benchmark::State& state) {
  const auto lines = padded_log_lines();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& line : lines) {
      simdjson::dom::element doc;
      if (parser.parse(line).get(doc)) state.SkipWithError("simdjson DOM parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_SimdjsonDom_LogLines)->Unit(benchmark::kMillisecond);

void BM_SimdjsonOnDemand_LogLines(benchmark::State& state) {
  const auto lines = padded_log_lines();
  sj::parser parser;
  {
    sj::document doc = parser.iterate(lines.front());
    if (zj::to_compact(sj_event(doc)) != zj::to_compact(zj::from_text<Event>(log_lines().front()).value()))
      state.SkipWithError("on-demand read differs from the strict reader's");
  }
  for (auto _ : state) {
    try {
      for (const auto& line : lines) {
        sj::document doc = parser.iterate(line);
        Event e = sj_event(doc);
        benchmark::DoNotOptimize(e);
      }
    } catch (const simdjson::simdjson_error& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_SimdjsonOnDemand_LogLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
