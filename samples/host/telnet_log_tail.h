// TelnetLogTail: follows the line driver's telnet log as it grows, line by
// line, and learns from it the address of each node's caller (the listener
// logs the address, then the node it gave the caller to).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::samples::host {

class TelnetLogTail {
 public:
  // Starts at the file's present end: earlier runs' records are not news.
  explicit TelnetLogTail(std::string path);

  // The lines written since the last call (whole lines only, without their
  // line ends, blank ones left out).
  std::vector<std::string> read_new();
  // The address of the caller the log last gave node k ("TELN(k+1)"), or "".
  std::string caller_of(int node) const;
  const std::string& path() const { return path_; }

 private:
  void learn(const std::string& line);

  std::string path_;
  int64_t offset_ = 0;
  std::string partial_;
  std::string pending_address_;
  std::map<int, std::string> callers_;
};

}  // namespace corvane::samples::host
