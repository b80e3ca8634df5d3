// Crashes and disk errors inside an image intake and a media intake: at every stop the intake
// name is absent or holds the whole file, and the file already in the folder is untouched.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "core/fd.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Each test hands sweep_over an intake and the name it should produce; the sweep repeats that
// intake with crashes and faults at its steps.
class IntakeCrashTest : public test::OrgFixture {
 protected:
  IntakeCrashTest() { arrange("o1"); }
  static fs::path images() { return workspace::chat_images_dir("p1").value(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void sweep_over(const std::string& stored_name, const std::function<void()>& operation) {
    const std::string kept = "kept file";
    test::CrashSweep sweep;
    // The folder is emptied before each run so that the intake name is free again and no earlier
    // leftover is counted.
    sweep.setup = [&] {
      std::error_code ec;
      fs::remove_all(images(), ec);
      fs::create_directories(images());
      std::ofstream(images() / "keep.png", std::ios::binary) << kept;
    };
    sweep.operation = operation;
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE("step " + std::to_string(at.step) + " fault " + std::to_string(at.fault_step));
      EXPECT_EQ(read(images() / "keep.png"), kept);
      for (const auto& entry : fs::directory_iterator(images())) {
        const std::string name = entry.path().filename().string();
        // A crash may leave an atomic write's temporary behind; anything else must be the intake
        // name with the whole payload.
        if (name == "keep.png" || fsutil::is_atomic_write_temp(name)) continue;
        EXPECT_EQ(name, stored_name);
        EXPECT_EQ(read(entry.path()), payload_);
      }
      // The file is demanded only from a run that finished with no fault injected, as a faulted
      // intake may rightly have failed.
      if (at.completed && at.fault_step == 0) EXPECT_TRUE(fs::exists(images() / stored_name));
    };
    test::run_crash_sweep(sweep);
    test::run_fault_crash_sweep(sweep);
  }
  const std::string payload_ = std::string("GIF89a") + std::string(5000, 'g');
};

TEST_F(IntakeCrashTest, ImageIntake) {
  sweep_over("shot.gif", [&] {
    auto stored = workspace::save_image("p1", "shot.gif", payload_);
    // The error is thrown because the operation returns nothing through which the sweep could
    // learn of it.
    if (!stored) throw stored.error();
  });
}

TEST_F(IntakeCrashTest, MediaIntakeFromADescriptor) {
  // Kept outside the image folder, which the setup deletes before each run.
  const fs::path source = root() / "source.gif";
  std::ofstream(source, std::ios::binary) << payload_;
  sweep_over("Clip.gif", [&] {
    // Opened inside the operation, so every run reads from the start of the file.
    const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    auto stored = workspace::save_media_file_from_fd("p1", in.get(), "Clip.GIF");
    if (!stored) throw stored.error();
  });
}

}  // namespace
}  // namespace zorv::app
