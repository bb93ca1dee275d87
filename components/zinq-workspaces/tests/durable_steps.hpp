// A file layer for the tests that show which files a step writes and syncs, and in what order.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zinq/fs/file_layer.hpp>

namespace zinq::workspaces::test {

// Passes every call on to the system and records, in order, each fsync (by the path of what
// was synced), each rename (from, to) and each unlink.
class DurableSteps : public fs::FileLayer {
 public:
  struct Step {
    std::string kind;
    std::string path;
    std::string to;  // a rename's target
  };
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return ::pwritev(fd, iov, count, offset);
  }
  int fsync(int fd) override { add({"fsync", path_of(fd), {}}); return ::fsync(fd); }
  int fdatasync(int fd) override { add({"fsync", path_of(fd), {}}); return ::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int rename(const char* from, const char* to) override {
    add({"rename", from, to});
    return ::rename(from, to);
  }
  int unlink(const char* path) override {
    add({"unlink", path, {}});
    return ::unlink(path);
  }
  std::vector<Step> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  static std::string path_of(int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : path.string();
  }
  void add(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::mutex mu_;
  std::vector<Step> steps_;  // guarded by mu_
};

// How often each file or directory was synced, a temporary file counted as the file its
// rename made of it.
inline std::map<std::string, int> synced_by_target(const std::vector<DurableSteps::Step>& steps) {
  std::map<std::string, std::string> placed;  // temporary file -> the file it became
  for (const auto& step : steps) {
    if (step.kind == "rename") placed[step.path] = step.to;
  }
  std::map<std::string, int> synced;
  for (const auto& step : steps) {
    if (step.kind != "fsync") continue;
    auto it = placed.find(step.path);
    ++synced[it == placed.end() ? step.path : it->second];
  }
  return synced;
}

}  // namespace zinq::workspaces::test
