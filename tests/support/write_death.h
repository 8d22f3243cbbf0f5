// Kills an operation at every one of its file writes, or at every change of a file's name (a rename or a
// delete): a child counts them in one run, then for each k the folder is put back, a child dies at the
// k-th (a write torn at odd k) and a fresh child checks.
// Invariant: every run starts from the same bytes, so each death point is tried on its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vaskor::test {

// The files of a folder as bytes, and the folder set back to exactly them.
using TFolderImage = std::map<std::string, std::vector<char>>;
TFolderImage Snapshot(const std::string& folder);
void PutBack(const std::string& folder, const TFolderImage& files);

// Runs `operation` once per death point (at most `maxWrites`) from `start` in `folder`. The operation calls
// `arm` once its set-up is done, so only the writes after it count. `check` runs in a fresh child after
// each death and returns 0 when the folder is sound. Reports failures through gtest.
using TArm = std::function<void()>;
void KillAtEveryWrite(const std::string& folder, const TFolderImage& start,
                      const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                      int maxWrites = 200);
// The same with a death before each rename or delete of a file by name.
void KillAtEveryRename(const std::string& folder, const TFolderImage& start,
                       const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                       int maxRenames = 200);

// What a finished or settled maintenance run must not leave in a folder: swap records, and work names (a
// process id, with or without the "~" of a maintenance run's work files, leads them).
std::vector<std::string> LeftOverFiles(const std::string& folder);

}  // namespace vaskor::test
