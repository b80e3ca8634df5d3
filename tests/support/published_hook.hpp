#pragma once
// The account boundary's generation-published hook set to `hook` for the life of the object,
// then taken out again. The boundary keeps no record of an earlier hook, so the end leaves
// none: the state of a process before app::install_services(), which a fixture that wants the
// production hook calls again in its own set-up.

#include "store/account_boundary.hpp"

namespace zorv::test {

class ScopedPublishedHook {
 public:
  explicit ScopedPublishedHook(account_boundary::GenerationPublished hook) {
    account_boundary::set_generation_published_hook(hook);
  }
  ~ScopedPublishedHook() { account_boundary::set_generation_published_hook(nullptr); }
  ScopedPublishedHook(const ScopedPublishedHook&) = delete;
  ScopedPublishedHook& operator=(const ScopedPublishedHook&) = delete;
};

}  // namespace zorv::test
