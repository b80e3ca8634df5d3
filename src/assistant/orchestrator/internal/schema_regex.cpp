// Lower than Boost's default, so that a catastrophic pattern on a long string gives up within a
// fraction of a second instead of several; ordinary patterns stay far below it. It must come
// before any Boost.Regex header, and this is the one unit that includes them.
#define BOOST_REGEX_MAX_STATE_COUNT 20000000

#include "orchestrator/internal/schema_regex.hpp"

#include <stdexcept>

#include <boost/regex.hpp>

namespace zorv::orchestrator::internal {

struct SchemaRegex::Impl {
  boost::regex re;
};

// Boost's own exception types stay inside this unit.
SchemaRegex::SchemaRegex(const std::string& pattern) {
  try {
    impl_ = std::make_unique<Impl>(Impl{boost::regex(pattern, boost::regex::ECMAScript)});
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

SchemaRegex::~SchemaRegex() = default;
SchemaRegex::SchemaRegex(SchemaRegex&&) noexcept = default;
SchemaRegex& SchemaRegex::operator=(SchemaRegex&&) noexcept = default;

bool SchemaRegex::search(const std::string& s) const {
  try {
    return boost::regex_search(s, impl_->re);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

bool SchemaRegex::match(const std::string& s, std::vector<std::string>* groups) const {
  try {
    boost::smatch m;
    if (!boost::regex_match(s, m, impl_->re)) return false;
    if (groups) {
      groups->clear();
      for (std::size_t i = 0; i < m.size(); ++i) groups->push_back(m[static_cast<int>(i)].str());
    }
    return true;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace zorv::orchestrator::internal
