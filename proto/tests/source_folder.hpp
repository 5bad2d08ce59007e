// Where a test finds the files kept beside its source (scripts, fixtures).
//
// The build records source paths relative to the repository (`-ffile-prefix-map`), so `__FILE__`
// names a path such as "peer/tests/x_test.cpp"; the tests run from a build tree inside the
// checkout, so that path is looked for from the test program's folder upwards.
#pragma once

#include <filesystem>

namespace vornalith::test_files {

// The folder of the source file `file` (pass `__FILE__`) in this checkout; the recorded folder
// itself when it is absolute or nothing above the test program holds it.
inline std::filesystem::path source_folder(const char* file) {
  namespace fs = std::filesystem;
  const fs::path recorded = fs::path(file).parent_path();
  if (recorded.is_absolute()) return recorded;
  fs::path tail;
  for (const fs::path& piece : recorded)
    if (piece != ".." && piece != ".") tail /= piece;
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::is_directory(dir / tail, ec)) return dir / tail;
    if (dir == dir.parent_path()) break;
  }
  return recorded;
}

}  // namespace vornalith::test_files
