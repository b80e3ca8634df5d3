// Every test ends with the process clock and random source it started with: a test that puts in
// a fake clock or a seeded source and leaves it fails here, by name, instead of some later test
// that happens to run after it in the same process (a crash sweep whose forked runs all draw the
// same temporary names never ends, for one). The real ones are put back so that the rest of the
// run is not affected.
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace {

class ProcessHooksCheck final : public ::testing::EmptyTestEventListener {
 public:
  ProcessHooksCheck() : clock_type_(&typeid(zorv::clock())), random_type_(&typeid(zorv::random())) {}

  // Runs before the printers' OnTestEnd (the end events go to the listeners in reverse order),
  // so a failure added here is the test's own and is reported with it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (const std::type_info& now = typeid(zorv::clock()); now != *clock_type_) {
      ADD_FAILURE() << "the test left the process clock replaced (" << now.name()
                    << "); put back the one set_clock answered";
      zorv::set_clock(nullptr);
    }
    if (const std::type_info& now = typeid(zorv::random()); now != *random_type_) {
      ADD_FAILURE() << "the test left the process random source replaced (" << now.name()
                    << "); put back the one set_random answered";
      zorv::set_random(nullptr);
    }
  }

 private:
  const std::type_info* clock_type_;
  const std::type_info* random_type_;
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessHooksCheck);
  return true;
}();

}  // namespace
