// Starting the simulator: a start that fails leaves nothing open behind it,
// whichever of the DataFlash file, the trace and the line it could not open.
#include <dirent.h>

#include "sim_test_util.h"

namespace {

// Descriptors this process holds now.
size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Whether `path` is mapped into this process.
bool isMapped(const std::string& path) {
  return readText("/proc/self/maps").find(path) != std::string::npos;
}

TEST(SimStart, FailedStartLeavesNothingOpen) {
  TempDir dir;
  const std::string flash = dir.path("flash.bin");
  const std::string trace = dir.path("trace.txt");
  struct Case {
    const char* what;
    std::string dataflashPath;
    std::string tracePath;
    std::string attachPath;
    std::string errorNames;  // the error names what failed
  };
  const Case cases[] = {
      {"the line", flash, trace, "/nonexistent/tty", "/nonexistent/tty"},
      {"the trace", flash, dir.path("no-such-folder/trace.txt"), "", "no-such-folder/trace.txt"},
      {"the DataFlash file", dir.path("no-such-folder/flash.bin"), "", "", "no-such-folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = openDescriptors();
    {
      SimOptions options;
      options.dataflashPath = c.dataflashPath;
      options.tracePath = c.tracePath;
      options.attachPath = c.attachPath;
      BoardSim sim(options);
      std::string error;
      ASSERT_FALSE(sim.start(&error));
      EXPECT_NE(error.find(c.errorNames), std::string::npos) << error;
      // Checked while the simulator still exists: the failed start itself
      // must have let go, not the destructor.
      EXPECT_EQ(openDescriptors(), before);
      EXPECT_FALSE(isMapped(flash));
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
