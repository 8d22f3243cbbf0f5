// A private folder for one test's fixtures, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace vaskor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The folder joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a whole file; returns false when it cannot.
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot.
std::string ReadWholeFile(const std::string& path);

}  // namespace vaskor::test
