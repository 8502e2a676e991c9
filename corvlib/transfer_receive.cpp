// The receiving side of the bi-directional transfer: beginnings and ends of
// files, data blocks with their position answers, position reports for the
// local sender, and the receive directory with its probe.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvlib/library.h"
#include "corvlib/transfer_files.h"
#include "platform/message_box.h"
#include "platform/paths.h"

namespace corvane::corvlib {
namespace {

constexpr const char* kCreateWarningPrefix = "Warning: Could not create File [";
constexpr const char* kCreateWarningSuffix = "]";
constexpr const char* kWarningCaption = "Warning";
constexpr const char* kNoDirectoryText = "No Directory";
constexpr const char* kNoDirectoryCaption = "No Receive Directory Specified";
constexpr const char* kProbeFailedText = "Directory";
constexpr const char* kProbeFailedCaption = "Could not create receive directory!";
constexpr const char* kProbeName = "ABC";
constexpr uint8_t kMaxRepeats = 8;

int32_t position_of(const FrameRecord& frame) {
  uint8_t p[4] = {};
  std::memcpy(p, frame.data, frame.length < 4 ? frame.length : 4);
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

// The digits after the semicolon, read as a number (0 without digits).
int32_t announced_size(std::string_view text) {
  int64_t size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    size = size * 10 + (c - '0');
    if (size > INT32_MAX) size = INT32_MAX;
  }
  return static_cast<int32_t>(size);
}

// Writes the whole block at the position (a short write is continued);
// false when the file takes less than all of it.
bool write_block(int fd, const uint8_t* data, int32_t length, int32_t position) {
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(length) - done,
                               static_cast<off_t>(position) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends a receive whose block could not be written: the file keeps exactly
// the bytes acknowledged so far.
void stop_failed_receive(ReceiveFile& file) {
  if (file.fd >= 0) {
    if (::ftruncate(file.fd, file.write_position) != 0) {
      // The bytes before the failed block are still right; nothing more to do.
    }
    ::close(file.fd);
  }
  file.fd = -1;
  file.failed = true;
}

bool ends_with_separator(const std::string& s) {
  return !s.empty() && (s.back() == '\\' || s.back() == '/');
}

// One level only; a failure shows in the probe. (Mapping a drive letter
// makes the drive's own directory.)
void make_one_directory(const std::string& dir) {
  const std::string mapped = platform::map_path(dir);
  if (!mapped.empty()) ::mkdir(mapped.c_str(), 0777);
}

}  // namespace

void Library::report_receive(uint8_t kind, const ShortString& name, int32_t size, int32_t position) {
  OutsideBatch outside;  // the program's code runs
  receive_progress_(kind, name, size, position);
}

void Library::transfer_effects(int32_t port, PortState& ps, const FrameRecord& frame) {
  const uint8_t s = frame.sequence;
  switch (frame.command) {
    case kFileBegin:
      begin_receive(port, ps, false, frame);
      break;
    case kFileEnd:
      if (ps.regular_receive.fd >= 0) {
        if (receive_progress_) report_receive(1, ShortString(), 0, 0);
        close_receive(ps.regular_receive);
      }
      break;
    case kFileAck:
      ps.file_ack_flag[s] = 1;
      ps.file_report_position[s] = position_of(frame);
      break;
    case kFileRewind:
      ps.file_rewind_flag[s] = 1;
      ps.file_report_position[s] = position_of(frame);
      break;
    case kFilePosition:
      ps.file_position_flag = 1;
      ps.file_position_position = position_of(frame);
      break;
    case kFileAbort:
      ps.stop_regular = 1;
      break;
    case kQuickAbort:
      ps.stop_quick = 1;
      break;
    case kQuickBegin:
      begin_receive(port, ps, true, frame);
      break;
    case kQuickEnd:
      close_receive(ps.quick_receive);
      break;
    case kQuickRewind:
      if (ps.sequence < 2) ps.sequence = 2;
      ps.quick_rewind_flag[ps.sequence] = 1;
      ps.quick_rewind_position[ps.sequence] = position_of(frame);
      break;
    case kQuickAck:
      if (ps.sequence < 2) ps.sequence = 2;
      ps.quick_flag = 1;
      ps.quick_position = position_of(frame);
      break;
    case kQuickPosition:
      ps.quick_flag = 1;
      ps.quick_position = position_of(frame);
      break;
    default:
      break;
  }
}

void Library::begin_receive(int32_t port, PortState& ps, bool quick, const FrameRecord& frame) {
  ReceiveFile& file = quick ? ps.quick_receive : ps.regular_receive;
  close_receive(file);

  // "NAME.EXT;1234": the name and the announced size. Both kinds take the
  // name before the semicolon.
  const std::string_view data(reinterpret_cast<const char*>(frame.data), frame.length);
  const size_t semi = data.find(';');
  std::string_view name = semi == std::string_view::npos ? data : data.substr(0, semi);
  const int32_t size = semi == std::string_view::npos ? 0 : announced_size(data.substr(semi + 1));
  if (!quick) name = name.substr(0, kReceiveNameMax);

  // The sender's name never leaves the receive directory. A refused name is
  // shown (and reported) escaped: it comes from the peer as it is.
  const std::optional<std::string> safe = files::safe_receive_name(name);
  const std::string directory = receive_directory_.str();
  const std::string shown = safe ? *safe : files::printable_name(name);
  if (!quick) {
    ps.receive_name = ShortString(shown);
    ps.announced_size = size;
  }

  int fd = safe ? files::create_for_receive(directory + *safe) : -1;
  if (fd < 0) {
    const std::string text = kCreateWarningPrefix + directory + files::printable_name(shown);
    OutsideBatch outside;
    platform::message_box(nullptr, text + kCreateWarningSuffix, kWarningCaption, platform::BoxIcon::Warning);
  }
  file.fd = fd;
  file.write_position = 0;
  file.last_reported = -1;
  file.repeat_count = 0;
  file.failed = false;
  if (quick) return;
  if (fd < 0) {
    file.failed = true;
    fast_send(port, ps, kFileAbort, ShortString());
  }
  if (receive_progress_) report_receive(0, ps.receive_name, size, 0);
  if (fd < 0 && receive_progress_) report_receive(1, ps.receive_name, size, kReceiveFailed);
}

void Library::receive_block(int32_t port, PortState& ps, bool quick, const FrameRecord& frame) {
  ReceiveFile& file = quick ? ps.quick_receive : ps.regular_receive;
  const int32_t abort = quick ? kQuickAbort : kFileAbort;
  const int32_t position = position_of(frame);
  const int32_t length = frame.length > 4 ? frame.length - 4 : 0;
  const int32_t here = file.write_position;

  // A failed receive moves no further: whatever block comes stops the
  // sender again (in case the first stop was lost), and nothing is
  // acknowledged that was not stored.
  if (file.failed) {
    fast_send(port, ps, abort, ShortString());
    return;
  }

  if (position == here) {
    if (file.fd >= 0 && !write_block(file.fd, frame.data + 4, length, here)) {
      stop_failed_receive(file);
      fast_send(port, ps, abort, ShortString());
      if (!quick && receive_progress_)
        report_receive(1, ps.receive_name, ps.announced_size, kReceiveFailed);
      return;
    }
    if (file.fd < 0 && !quick) {
      // No regular receive to store it in.
      fast_send(port, ps, kFileAbort, ShortString());
      return;
    }
    // (A quick receive without a file skips its data.)
    file.write_position = static_cast<int32_t>(static_cast<uint32_t>(here) + uint32_t(length));
    if (!quick && receive_progress_)
      report_receive(0, ps.receive_name, ps.announced_size, file.write_position);
    file.repeat_count = 0;
    send_position(port, ps, quick ? kQuickAck : kFileAck, file.write_position);
    return;
  }

  // Not the block that continues the file.
  if (file.last_reported == here) ++file.repeat_count;
  const bool repeat_allowed = file.last_reported == here && file.repeat_count <= kMaxRepeats;
  if (!quick) {
    if (repeat_allowed) {
      send_position(port, ps, kFilePosition, here);
    } else {
      file.repeat_count = 0;
      file.last_reported = here;
      if (position >= here) send_position(port, ps, kFileRewind, here);
    }
    return;
  }
  if (!repeat_allowed) {
    file.repeat_count = 0;
    file.last_reported = here;
    if (position >= here) send_position(port, ps, kQuickRewind, here);
  }
  send_position(port, ps, kQuickPosition, here);
}

void Library::set_receive_directory(const ShortString& directory) {
  receive_directory_ = directory;
  if (directory.empty()) {
    platform::message_box(nullptr, kNoDirectoryText, kNoDirectoryCaption);
    return;
  }
  std::string dir = directory.str();
  if (!ends_with_separator(dir)) dir += '\\';
  make_one_directory(dir.substr(0, dir.size() - 1));
  receive_directory_ = ShortString(dir);

  // Probe: can files be made there?
  std::string probe = dir;
  while (!probe.empty() && probe.back() == ' ') probe.pop_back();
  if (!ends_with_separator(probe)) probe += '\\';
  probe += kProbeName;
  if (!files::file_exists(probe)) {
    // Made exclusively, so that only a probe made here is deleted again and
    // nothing that stands under its name can hold the open.
    // Something else of that name (a directory, a FIFO) is left alone too.
    const int fd = files::create_new(probe);
    if (fd < 0) {
      if (errno != EEXIST) platform::message_box(nullptr, kProbeFailedText, kProbeFailedCaption);
    } else {
      ::close(fd);
      files::delete_file(probe);
    }
  }
}

}  // namespace corvane::corvlib
