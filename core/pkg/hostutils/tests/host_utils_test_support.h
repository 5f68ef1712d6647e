// Helpers for the host utilities' tests: a peer process on pipes and a
// capture of what the logger writes (standard error and today's log file).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/elog/elog.h"
#include "pkg/hostutils/host_utils.h"

extern char** environ;

namespace hutest {

inline std::string SourceDir() {
  if (const char* s = std::getenv("BRIMO_SOURCE_DIR"))
    if (std::filesystem::exists(std::filesystem::path(s) / "testing")) return s;
  // core/pkg/hostutils/tests/<file> -> repository root
  return std::filesystem::path(__FILE__)
      .parent_path()
      .parent_path()
      .parent_path()
      .parent_path()
      .parent_path()
      .string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process whose standard input and output are pipes; closing its
// input tells well-behaved peers to end.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Peer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // One line of the peer's output, without its line feed ("" at the end).
  std::string ReadLine() {
    char buf[512];
    if (!out_ || !fgets(buf, sizeof(buf), out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

inline std::string TodayLogFile() {
  return elog::GetLogPath() + "/" + utils::GetAppName() + "-" + utils::GetTimeNowDate() + ".log";
}

// What the logger writes from now on, wherever it writes it: standard error
// is redirected into a file, and the growth of today's log file is read.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/hu_stderr_XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
    logStart_ = ReadFile(TodayLogFile()).size();
  }
  ~LogCapture() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() {
    elog::Flush();
    fflush(stderr);
    std::string log = ReadFile(TodayLogFile());
    return ReadFile(path_) + (log.size() > logStart_ ? log.substr(logStart_) : std::string());
  }
  void Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
  size_t logStart_ = 0;
};

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace hutest
