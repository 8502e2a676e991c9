// OpenFile with the Zmodem resume rules, CloseAndStamp, StripPath, received
// names made safe, and file reads and writes within 32-bit positions.
#include "linedrv/engine/file_layer.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cctype>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "platform/paths.h"

namespace corvane::linedrv {
namespace {

// Longest component of a received name (the file system's own limit), and
// of the whole relative path below the receive folder.
constexpr size_t kLongestComponent = 255;
constexpr size_t kLongestReceivedPath = 1024;

bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

bool has_control(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// Cuts to `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// A name with its control characters shown as "?", for the trace.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// The path stays inside the folder even through links already there: its
// folder resolves inside, and a link in its place points inside.
bool stays_inside(const std::string& folder, const std::string& path) {
  const std::string root = real_path(folder);
  if (root.empty()) return false;
  // The nearest folder of the path that exists must resolve inside.
  std::string parent = path;
  for (;;) {
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? folder : parent.substr(0, slash);
    const std::string resolved = real_path(parent.empty() ? "/" : parent);
    if (!resolved.empty()) {
      if (!inside(root, resolved)) return false;
      break;
    }
    if (slash == std::string::npos || parent.empty()) return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const std::string target = real_path(path);
    if (target.empty() || !inside(root, target)) return false;
  }
  return true;
}

int64_t file_length(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(::ftello(f));
}

// Engine time of a file's last change; 0 when there is no such file.
EngineTime local_file_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return engine_time_from_utc(static_cast<int64_t>(st.st_mtime));
}

// The modification time of an engine time, seconds rounded down to even.
timespec stamp_time(EngineTime t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(utc_from_engine_time(t - t % 2));
  ts.tv_nsec = 0;
  return ts;
}

void stamp_path(const std::string& path, EngineTime t) {
  const timespec times[2] = {{0, UTIME_OMIT}, stamp_time(t)};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string open_path(const TransferJob& job) {
  if (!job.local_path.empty()) return job.local_path;
  return job.file_name != nullptr ? platform::map_path(job.file_name) : std::string();
}

// A transfer moves a file front to back in blocks of a kilobyte or so: a
// stream buffer of this size reads and writes it in few system calls (the
// C library's own is a page).
constexpr size_t kFileBufferSize = 64 * 1024;

// A transfer opens regular files only: a FIFO, a folder or a device that a
// name or a pattern happens to match would hold the run in its open or its
// reads and writes for good. The driver's own open refuses them without
// waiting; the look before it keeps any other open function from waiting
// on one, and the look after it at what was opened catches one that came
// in between.
bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }

std::FILE* refuse_irregular(TransferJob& job, const std::string& path, std::FILE* opened) {
  if (opened != nullptr) std::fclose(opened);
  trace(job, kTraceNotRegular, job.file_name != nullptr ? job.file_name : path.c_str());
  errno = kNotRegularErrno;
  return nullptr;
}

// Opens through the file-open hook and gives the stream the job's buffer
// before anything is read or written. The job keeps the buffer until the
// next open: any stream opened before this one has been closed by then.
std::FILE* open_with_hook(TransferJob& job, const std::string& path, const char* mode) {
  if (path.empty()) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !is_regular(st)) return refuse_irregular(job, path, nullptr);
  std::FILE* f = file_open_hook()(path.c_str(), mode);
  if (f == nullptr) {
    if (errno == kNotRegularErrno && (::stat(path.c_str(), &st) != 0 || !is_regular(st)))
      return refuse_irregular(job, path, nullptr);
    return nullptr;
  }
  const int fd = ::fileno(f);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !is_regular(st)) return refuse_irregular(job, path, f);
  if (job.file != nullptr) return f;
  std::shared_ptr<char[]> buffer(new (std::nothrow) char[kFileBufferSize]);
  if (buffer != nullptr && std::setvbuf(f, buffer.get(), _IOFBF, kFileBufferSize) == 0) job.file_buffer = buffer;
  return f;
}

constexpr int64_t kAppendEndUnknown = -2;

// Whether the job's file is open for appending, and where it ends then.
void learn_append_end(TransferJob& job) {
  job.append_end = -1;
  const int flags = ::fcntl(::fileno(job.file), F_GETFL);
  if (flags < 0 || (flags & O_APPEND) == 0) return;
  std::fflush(job.file);
  struct stat st {};
  if (::fstat(::fileno(job.file), &st) == 0) job.append_end = static_cast<int64_t>(st.st_size);
}

// The Zmodem receiver's open: resume, append and skip.
std::FILE* open_zmodem_received(TransferJob& job, const ZmodemOffer& offer, const std::string& path) {
  const bool resume = offer.resume;
  const int32_t manage = offer.management;
  const int64_t announced = job.file_size;
  const EngineTime local_time = local_file_time(path);
  std::FILE* f = nullptr;
  int64_t length = 0;
  if (resume || manage == kManageAppend) {
    f = open_with_hook(job, path, "ab");
    if (f == nullptr) return nullptr;
    length = file_length(f);
    if (length < 0) length = 0;
  } else {
    return open_with_hook(job, path, "wb");
  }
  const int32_t length32 = static_cast<int32_t>(std::min<int64_t>(length, kLargestFileSize));
  if (!resume) {  // appending (management 3)
    job.position = length32;
    if (length > 0) trace(job, kTraceAppending, static_cast<long>(length32));
    return f;
  }
  if (length == 0) return f;
  if (length < announced) {
    job.position = length32;
    trace(job, kTraceResuming, static_cast<long>(length32));
    return f;
  }
  if (length == announced) {  // the whole file is here already
    std::fclose(f);
    if (job.file_time >= 0 && local_time != job.file_time) stamp_path(path, job.file_time);
    job.status = kFileSkipped;
    return nullptr;
  }
  // The local file is longer than the one offered.
  switch (manage) {
    case kManageProtect:
      std::fclose(f);
      job.status = kFileSkipped;
      return nullptr;
    case kManageNewerOrLonger:
    case kManageNewer:
      if (local_time >= job.file_time) {
        std::fclose(f);
        job.status = kFileSkipped;
        return nullptr;
      }
      break;
    case kManageAppend:  // the whole incoming file is added at the end
      return f;
    default:
      break;
  }
  // Rewritten from the start: the sender sends from 0, and nothing of it
  // may land behind the longer old contents.
  std::fclose(f);
  return open_with_hook(job, path, "wb");
}

}  // namespace

std::string_view strip_path(std::string_view name) {
  const size_t last = name.find_last_of("\\/");
  if (last != std::string_view::npos) return name.substr(last + 1);
  if (is_drive_prefix(name)) return name.substr(2);
  return name;
}

int32_t open_file(TransferJob& job, const ZmodemOffer& offer) {
  job.position = 0;
  std::FILE* f = nullptr;
  int64_t size = -1;
  if (job.sending) {
    if (job.file_list != nullptr) {
      job.name_text = job.file_list->full_name();
      job.file_name = job.name_text.c_str();
      job.local_path = job.file_list->path();
      size = job.file_list->size();
    }
    trace(job, kTraceOpening, job.file_name != nullptr ? job.file_name : "");
    if (size > kLargestFileSize) {
      trace(job, kTraceTooLarge, job.file_name != nullptr ? job.file_name : "");
    } else {
      f = open_with_hook(job, open_path(job), "rb");
      if (f != nullptr && size < 0) {
        struct stat st {};
        if (::fstat(::fileno(f), &st) == 0 && static_cast<int64_t>(st.st_size) > kLargestFileSize) {
          trace(job, kTraceTooLarge, job.file_name != nullptr ? job.file_name : "");
          std::fclose(f);
          f = nullptr;
        }
      }
    }
  } else if (job.kind != kKindZmodem) {
    trace(job, kTraceOpening, job.file_name != nullptr ? job.file_name : "");
    f = open_with_hook(job, open_path(job), "wb");
  } else {
    f = open_zmodem_received(job, offer, open_path(job));
  }

  if (f != nullptr) {
    job.file = f;
    learn_append_end(job);
    ++job.files_opened;
    if (job.sending && size >= 0) job.file_size = static_cast<int32_t>(size);
    return progress_check(job) ? 0 : 1;
  }
  if (job.status == kFileSkipped) return 1;
  job.status = kFileOpenFailed;
  trace(job, "%s", kTraceOpenFailed);
  cleanup(job);
  return 0;
}

int32_t close_and_stamp(TransferJob& job) {
  if (job.file == nullptr) return 0;
  // What the stream still holds reaches the file here: a disk that is full
  // (or a file system that fails) shows in the flush or the close, and the
  // file is not whole then, whatever the writes before answered.
  bool stored = std::fflush(job.file) == 0 && std::ferror(job.file) == 0;
  // Only a received file takes the announced time; a file being sent keeps its own.
  if (!job.sending && job.file_time >= 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, stamp_time(job.file_time)};
    ::futimens(::fileno(job.file), times);
  }
  if (std::fclose(job.file) != 0) stored = false;
  job.file = nullptr;
  job.file_buffer.reset();
  job.append_end = kAppendEndUnknown;
  if (stored || job.sending) return 0;
  trace(job, kTraceStoreFailed, job.file_name != nullptr ? job.file_name : "");
  if (job.status == 0) job.status = kFileWriteFailed;
  return kFileWriteFailed;
}

std::string received_name_path(std::string_view announced, bool keep_path, const std::string& receive_folder,
                               std::string* checked_name) {
  const std::string_view name = keep_path ? announced : strip_path(announced);
  if (name.empty() || name.front() == '/' || name.front() == '\\' || is_drive_prefix(name) || has_control(name))
    return std::string();
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find_first_of("\\/", begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(begin, end - begin);
    if (part == "." || part == "..") return std::string();
    if (!part.empty()) parts.push_back(cut_utf8(part, kLongestComponent));
    begin = end + 1;
  }
  if (parts.empty()) return std::string();
  std::string relative;
  for (const std::string& p : parts) {
    if (!relative.empty()) relative += '/';
    relative += p;
  }
  if (relative.size() > kLongestReceivedPath) return std::string();
  const std::string folder = receive_folder.empty() ? std::string() : platform::map_path(receive_folder);
  std::string path = relative;
  if (!folder.empty()) path = folder.back() == '/' ? folder + relative : folder + "/" + relative;
  if (!stays_inside(folder.empty() ? std::string(".") : folder, path)) return std::string();
  if (checked_name != nullptr) *checked_name = relative;
  return path;
}

std::string announced_name(const TransferJob& job) {
  const std::string_view name = job.file_name != nullptr ? std::string_view(job.file_name) : std::string_view();
  if (job.strip_path != 0) return std::string(strip_path(name));
  std::string out(is_drive_prefix(name) ? name.substr(2) : name);
  for (char& c : out)
    if (c == '\\') c = '/';
  out.erase(0, out.find_first_not_of('/'));
  return out;
}

bool take_received_name(TransferJob& job, std::string_view announced) {
  std::string checked;
  std::string path = received_name_path(announced, job.strip_path == 0, job.receive_folder, &checked);
  if (path.empty()) {
    trace(job, kTraceRefusedName, printable(announced).c_str());
    ++job.offers_refused;
    return false;
  }
  job.name_text = std::move(checked);
  job.file_name = job.name_text.c_str();
  job.local_path = std::move(path);
  return true;
}

int32_t write_file_data(TransferJob& job, const void* data, int32_t count) {
  if (job.file == nullptr || count <= 0) return 0;
  // Appended bytes land at the end, wherever the stream was moved; the end
  // is kept in the job, so a write costs no look at the file.
  if (job.append_end == kAppendEndUnknown) learn_append_end(job);
  const int64_t offset = job.append_end >= 0 ? job.append_end : static_cast<int64_t>(::ftello(job.file));
  if (offset < 0 || offset + count > kLargestFileSize) {
    trace(job, "%s", kTraceWriteLimit);
    return 0;
  }
  size_t written = std::fwrite(data, 1, static_cast<size_t>(count), job.file);
  if (job.append_end >= 0) job.append_end += static_cast<int64_t>(written);
  // A buffered write that could not empty the buffer into the file (a full
  // disk) may still answer the whole count, having kept the new bytes and
  // lost older ones: the stream's error flag tells.
  if (std::ferror(job.file) != 0) written = 0;
  if (written != static_cast<size_t>(count))
    trace(job, kTraceStoreFailed, job.file_name != nullptr ? job.file_name : "");
  return static_cast<int32_t>(written);
}

int32_t read_file_data(TransferJob& job, void* data, int32_t count) {
  if (job.file == nullptr || count <= 0) return 0;
  return static_cast<int32_t>(std::fread(data, 1, static_cast<size_t>(count), job.file));
}

bool seek_file(TransferJob& job, int32_t position) {
  if (job.file == nullptr || position < 0) return false;
  return ::fseeko(job.file, static_cast<off_t>(position), SEEK_SET) == 0;
}

}  // namespace corvane::linedrv
