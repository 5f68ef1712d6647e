// Replaces a file in one step: readers and a crashed writer see the old
// contents or the new, never a part.
#pragma once

#include <string>
#include <string_view>

#include "base/errs.h"

namespace base {

enum class Durability {
  // On disk before the call returns (file and folder synced): survives a
  // power cut.
  kSynced,
  // Renamed into place only: survives the writer's crash, not the machine's.
  kRenamed,
};

// Writes text to "<path>.tmp.<pid>" (mode 0600), then renames it over path.
// An error reads "<step>: <reason>" (open <tmp>, write, fsync, close,
// rename, fsync folder); the temporary file is gone after a failure.
errs::Error AtomicWriteFile(const std::string& path, std::string_view text,
                            Durability durability = Durability::kSynced);

// Syncs the folder that holds path, so that a rename or unlink in it lasts.
// A file system that refuses to sync folders is not an error; an I/O error is.
errs::Error SyncParentDir(const std::string& path);

}  // namespace base
