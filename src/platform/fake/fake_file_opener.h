/*
 * Both operations append their call string and return the same stored result, so after fail_with
 * every call fails with that error and is still recorded.
 */
#pragma once
// A file opener that records what it was asked: "open:<path>" and "reveal:<path>".
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_opener.h"

namespace platform::fake {

class FakeFileOpener : public FileOpener {
 public:
  lib::Status open_directory(const std::string& path) override { return record("open:" + path); }
  lib::Status reveal_file(const std::string& path) override { return record("reveal:" + path); }
  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  void fail_with(std::string error) {
    std::lock_guard lk(m_);
    result_ = lib::fail(std::move(error));
  }

 private:
  lib::Status record(std::string call) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(call));
    return result_;
  }
  std::mutex m_;
  std::vector<std::string> calls_;
  // Left as constructed until fail_with replaces it; no member restores it.
  lib::Status result_;
};

}  // namespace platform::fake
