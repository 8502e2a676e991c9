// TelnetLogTail: reading the telnet log's new records and the callers' addresses.
#include "samples/host/telnet_log_tail.h"

#include <fstream>
#include <regex>

namespace corvane::samples::host {
namespace {

const std::regex kAddress(R"(Remote caller IP address:\s*(\d+)\.\s*(\d+)\.\s*(\d+)\.\s*(\d+))");
// The captured number is the node as the log names it, one above the node index that caller_of
// takes.
const std::regex kConnect(R"(Connect to TELN(\d+)\.)");
const std::regex kBusy(R"(All nodes busy\.)");

// Answers 0 when the file cannot be opened, so a log that does not exist yet is read from its
// start once it appears.
int64_t file_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<int64_t>(in.tellg()) : 0;
}

}  // namespace

// offset_ is set from path_, not path, because path has already been moved from; this needs path_
// declared before offset_.
TelnetLogTail::TelnetLogTail(std::string path) : path_(std::move(path)), offset_(file_size(path_)) {}

std::vector<std::string> TelnetLogTail::read_new() {
  std::vector<std::string> lines;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  if (size < offset_) offset_ = 0;  // the log was started anew
  if (size == offset_) return lines;
  in.seekg(offset_);
  std::string chunk(static_cast<size_t>(size - offset_), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // The read may deliver fewer bytes than asked for; only those are counted, so offset_ never
  // moves past bytes not yet taken in.
  chunk.resize(static_cast<size_t>(in.gcount()));
  offset_ += static_cast<int64_t>(chunk.size());
  partial_ += chunk;
  size_t start = 0;
  // Only text ended by '\n' becomes a line; whatever follows the last '\n' stays in partial_ and
  // is completed by the next call.
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = partial_.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // After trimming, an empty line and a line of spaces both find nothing here, so neither is
    // learnt from nor returned.
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    learn(line);
    lines.push_back(line);
  }
  // Drops the lines already taken and keeps only the unfinished tail.
  partial_.erase(0, start);
  return lines;
}

// An address record waits in pending_address_ until a "Connect to TELNn." line gives it to node
// n-1; "All nodes busy." drops it, and a connect with no waiting address keeps that node's earlier
// caller.
void TelnetLogTail::learn(const std::string& line) {
  std::smatch m;
  if (std::regex_search(line, m, kAddress)) {
    pending_address_ = m[1].str() + "." + m[2].str() + "." + m[3].str() + "." + m[4].str();
  } else if (std::regex_search(line, m, kConnect)) {
    // For example, "Connect to TELN3." stores the address under node 2.
    const int node = std::stoi(m[1].str()) - 1;
    if (!pending_address_.empty()) callers_[node] = pending_address_;
    pending_address_.clear();
  } else if (std::regex_search(line, kBusy)) {
    pending_address_.clear();
  }
}

std::string TelnetLogTail::caller_of(int node) const {
  auto it = callers_.find(node);
  // A node never given a caller answers an empty string.
  return it != callers_.end() ? it->second : std::string();
}

}  // namespace corvane::samples::host
