// A scratch folder in the temporary directory, removed with everything in
// it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vesk::testing {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace vesk::testing
