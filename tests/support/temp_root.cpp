#include "support/temp_root.hpp"

#include "store/internal/owed_flush.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zorv::test {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = (tmpdir && *tmpdir ? std::string(tmpdir) : std::string("/tmp")) +
                        "/zorv-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
  if (const char* old = std::getenv("ZORV_DATA_ROOT")) previous_ = old;
  ::setenv("ZORV_DATA_ROOT", path_.c_str(), 1);
  // A fresh data root starts as a fresh process: no folder flush owed by an earlier test, whose
  // step would otherwise count in this one's.
  fsutil::internal::forget_owed_flushes_for_testing();
}

TempRoot::~TempRoot() {
  if (previous_) {
    ::setenv("ZORV_DATA_ROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("ZORV_DATA_ROOT");
  }
  std::error_code ec;
  // Tests may take permissions away to provoke failures; give them back so removal works.
  ::chmod(path_.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
  fsutil::internal::forget_owed_flushes_for_testing();
}

}  // namespace zorv::test
