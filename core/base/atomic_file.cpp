/*
 * Replaces a file as a whole by writing the text to a temporary file beside it and renaming that
 * over the target, so a reader opening the path finds the old or the new text, not a part. For
 * kSynced the data is flushed before the rename and the folder after it. The first failing step
 * supplies the error text.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"

namespace base {

errs::Error SyncParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current folder.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errs::Error(std::string("open folder: ") + std::strerror(errno));
  // Some file systems refuse to sync a folder and still hold the rename;
  // only an I/O error means it may be lost.
  if (::fsync(fd.get()) != 0 && errno == EIO)
    return errs::Error(std::string("fsync folder: ") + std::strerror(EIO));
  return {};
}

errs::Error AtomicWriteFile(const std::string& path, std::string_view text, Durability durability) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Error("open " + tmp + ": " + std::strerror(errno));
  std::string fail;
  size_t off = 0;
  // write may take only part of the text, so off moves on by what was taken; an interrupted call
  // is repeated.
  while (fail.empty() && off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      fail = std::string("write: ") + (w < 0 ? std::strerror(errno) : "no progress");
    else
      off += size_t(w);
  }
  if (fail.empty() && durability == Durability::kSynced && ::fsync(fd) != 0)
    fail = std::string("fsync: ") + std::strerror(errno);
  if (::close(fd) != 0 && fail.empty()) fail = std::string("close: ") + std::strerror(errno);
  if (fail.empty() && std::rename(tmp.c_str(), path.c_str()) != 0)
    fail = std::string("rename: ") + std::strerror(errno);
  // The rename is done by now, so an error from here reaches the caller with the new text already
  // in place.
  if (fail.empty() && durability == Durability::kSynced)
    if (auto e = SyncParentDir(path)) fail = e.Text();
  if (!fail.empty()) {
    ::unlink(tmp.c_str());
    return errs::Error(fail);
  }
  return {};
}

}  // namespace base
