// The swap of a table's files for new ones, and the clean-up after processes that died in the middle of
// table maintenance. Invariant: before the first rename of a swap an intent record naming every file is
// on disk, so whatever moment a process dies at, the next user of the table completes the swap and
// finds the table wholly new; without a record the table was never touched.
#pragma once

#include <string>
#include <vector>

namespace vaskor {

class TDataEngine;

// One file of a swap, as names in the table's folder: `Incoming` takes the place of `Target`. The old
// target goes to `Keep` (which gives way first) or away when `Keep` is empty. An empty or missing
// incoming file only takes the target away. `Aside` is where the old target waits meanwhile; the swap
// fills it in.
struct TSwapFile {
  std::string Incoming{};
  std::string Target{};
  std::string Keep{};
  std::string Aside{};
};

// The intent record of the swaps of `table`: `table` + ".swp" beside its files.
std::string SwapIntentName(const std::string& table);

// Puts the incoming files in place of the targets in the folder (which ends with a separator). A
// failure moves back what was moved and deletes the incoming files; only when even that fails does the
// record stay, and the next settle completes the swap. 11013 while another swap of the table runs.
void SwapTableFiles(TDataEngine& engine, bool memory, const std::string& folder, const std::string& table,
                    std::vector<TSwapFile> files);

enum class TSwapState { ssNone, ssSettled, ssBusy };

// Completes the swap of `table` that a dead process (or a failed swap of this one) left: every incoming
// file still present moves in, the old files go where the record says, the record goes. ssBusy while a
// running swap holds the record. A record that does not read whole was never acted on and is removed.
// A record whose files contradict it raises 15002.
TSwapState SettleTableSwap(TDataEngine& engine, const std::string& folder, const std::string& table);

// A name for the work files of a maintenance run in the folder, with `extension`, reserved by creating
// that file exclusively: "~", the process id, "_", at most five digits of the thread id, "_", a counter.
// The folder ends with a separator.
std::string ReserveWorkName(TDataEngine& engine, bool memory, const std::string& folder,
                            const std::string& extension);

// Deletes the work files that processes now gone left in the folder: names of the ReserveWorkName form,
// with any extension, whose process id is neither this process nor a running one. No other name is
// touched, so a table of the user's is never taken for one. Files a pending swap record names stay.
// Failures are ignored: a file still open elsewhere is not ours to take.
void RemoveDeadWorkFiles(const std::string& folder);

}  // namespace vaskor
