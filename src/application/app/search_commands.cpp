#include "app/search_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "llm/keys.hpp"
#include "memory/embedding_writes.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "search/content_search.hpp"

namespace zorv::app {

namespace search_detail {

inline constexpr std::size_t kDefaultTopK = 5;

// One hit as the front end reads it: [id, text, score], the score in its shortest f32 form.
struct HitTriple {
  const vectordb::SearchHit* hit = nullptr;
};

}  // namespace search_detail
}  // namespace zorv::app

template <> struct zorv::json::Describe<zorv::app::search_detail::HitTriple> {
  static void write_json(Writer& w, const zorv::app::search_detail::HitTriple& v) {
    w.begin_array();
    w.write_string(v.hit->id);
    w.write_string(v.hit->text);
    w.write_f32(v.hit->score);
    w.end_array();
  }
};

namespace zorv::app {

namespace search_detail {

Answer semantic_search_cmd(const Args& args) {
  const auto orchestrator =
      std::static_pointer_cast<orchestrator::Orchestrator>(args.context().orchestrator);
  if (!orchestrator) throw AppError::config("The language-model client is not available.");
  // A missing key is no error: the settings may still name a backend with a stored key.
  std::string key;
  try {
    key = llm::active_key();
  } catch (const AppError&) {
    key.clear();
  }
  const std::size_t k = static_cast<std::size_t>(args.opt_unsigned_int(2).value_or(kDefaultTopK));
  runtime::declare_long_running();
  auto hits = vectordb::semantic_search(orchestrator->llm(), key, args.text(0), args.text(1), k);
  if (!hits) throw std::move(hits.error());
  std::vector<HitTriple> triples;
  triples.reserve(hits->size());
  for (const vectordb::SearchHit& hit : *hits) triples.push_back(HitTriple{&hit});
  return Answer::json_text(zorv::json::to_compact(triples));
}

// The record layer writes each hit, so every score keeps its shortest f32 form.
Answer search_content_cmd(const Args& args) {
  return Answer::json_text(zorv::json::to_compact(search::search_content(args.text(0), args.texts(1))));
}

}  // namespace search_detail

void register_search_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("semantic_search_cmd", search_detail::semantic_search_cmd);
  dispatcher.register_handler("search_content_cmd", search_detail::search_content_cmd);
}

}  // namespace zorv::app
