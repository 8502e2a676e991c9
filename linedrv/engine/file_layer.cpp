// OpenFile with the Zmodem resume rules, CloseAndStamp, StripPath, received
// names made safe, and file reads and writes within 32-bit positions.
#include "linedrv/engine/file_layer.h"

#include <errno.h>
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

#include "linedrv/engine/crc.h"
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

// ---- the Zmodem receiver's open -------------------------------------------

// What is at a received name before the file is opened.
struct LocalCopy {
  bool exists = false;   // something has the name (a dangling link too)
  bool regular = false;  // a regular file (through a link inside the folder)
  int64_t length = 0;
  EngineTime time = 0;
};

LocalCopy local_copy(const std::string& path) {
  LocalCopy c;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return c;
  c.exists = true;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return c;
  c.regular = true;
  c.length = static_cast<int64_t>(st.st_size);
  c.time = engine_time_from_utc(static_cast<int64_t>(st.st_mtime));
  return c;
}

// The CRC-32 of the first `length` bytes of the file at `path`; false when
// they cannot all be read, or the run was stopped meanwhile (a long file
// is read with a progress check every buffer).
bool local_crc(TransferJob& job, const std::string& path, int64_t length, uint32_t* crc) {
  std::FILE* f = file_open_hook()(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> buffer(1024 * 1024);
  uint32_t r = kCrc32Start;
  int64_t left = length;
  while (left > 0) {
    if (left < length && (progress_check(job) || job.status < 0)) break;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    const size_t got = std::fread(buffer.data(), 1, want, f);
    if (got == 0) break;
    r = crc32_update(r, buffer.data(), got);
    left -= static_cast<int64_t>(got);
  }
  std::fclose(f);
  *crc = crc32_final(r);
  return left == 0;
}

// Whether the sender's file begins with the first `length` bytes of the
// local copy, by the CRC-32 the sender gives for them. No answer: no.
bool sender_confirms(TransferJob& job, const ZmodemOffer& offer, const std::string& path, int64_t length) {
  if (!offer.sender_crc || length < 0 || length > kLargestFileSize) return false;
  uint32_t ours = 0, theirs = 0;
  if (!local_crc(job, path, length, &ours)) return false;
  // Zero asks for the whole file: an empty prefix is asked by its length.
  if (length == 0) return true;
  return offer.sender_crc(static_cast<int32_t>(length), &theirs) && theirs == ours;
}

// The modification time a received file of announced time `t` gets.
EngineTime stamped(EngineTime t) { return t - t % 2; }

// Whether the announced time is that of the local copy (which, if it came
// from a receive, got it rounded down to even seconds).
bool same_time(const TransferJob& job, const LocalCopy& local) {
  return job.file_time >= 0 && (local.time == job.file_time || local.time == stamped(job.file_time));
}
bool announced_newer(const TransferJob& job, const LocalCopy& local) {
  return job.file_time >= 0 && job.file_time > local.time && !same_time(job, local);
}

// Replaces the last component of `name` ("a/b" "/" separated) with
// `component`.
std::string with_last_component(const std::string& name, const std::string& component) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? component : name.substr(0, slash + 1) + component;
}

// Creates the file at a free name beside `path`: "name.1", "name.2" ... (the
// last component cut to leave room for the number, never inside a UTF-8
// character), each created exclusively, so that no file already there and
// no link is ever written through. The job's names follow the file.
std::FILE* open_free_name(TransferJob& job, const std::string& path) {
  const std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (int32_t n = 1; n <= kMostFreeNames; ++n) {
    const std::string suffix = "." + std::to_string(n);
    const std::string component = cut_utf8(base, kLongestComponent - suffix.size()) + suffix;
    const std::string candidate = with_last_component(path, component);
    errno = 0;
    std::FILE* f = open_with_hook(job, candidate, "wbx");
    if (f != nullptr) {
      job.local_path = candidate;
      job.name_text = job.file_name != nullptr ? with_last_component(job.file_name, component) : component;
      job.file_name = job.name_text.c_str();
      trace(job, kTraceNameTaken, job.file_name);
      return f;
    }
    struct stat st {};
    if (errno != EEXIST && ::lstat(candidate.c_str(), &st) != 0) return nullptr;
  }
  return nullptr;
}

// A new file at `path`, created exclusively; a name taken meanwhile gets a
// free one.
std::FILE* open_new(TransferJob& job, const std::string& path) {
  errno = 0;
  std::FILE* f = open_with_hook(job, path, "wbx");
  if (f != nullptr || errno != EEXIST) return f;
  return open_free_name(job, path);
}

std::FILE* skip_file(TransferJob& job, const char* why_kept) {
  if (why_kept != nullptr) trace(job, kTraceKept, why_kept);
  job.status = kFileSkipped;
  return nullptr;
}

// The whole offered file is here already: the file is skipped, takes the
// announced time, and counts as here.
std::FILE* here_whole(TransferJob& job, const ZmodemOffer& offer, const std::string& path, const LocalCopy& local) {
  if (job.file_time >= 0 && local.time != stamped(job.file_time)) stamp_path(path, job.file_time);
  if (offer.here_whole != nullptr) *offer.here_whole = true;
  job.position = job.file_size;
  job.start_position = job.file_size;
  job.status = kFileSkipped;
  return nullptr;
}

// Opens the local copy to go on from its end: the sender sends from there.
std::FILE* resume_at_end(TransferJob& job, const std::string& path, int64_t length) {
  std::FILE* f = open_with_hook(job, path, "ab");
  if (f == nullptr) return nullptr;
  job.position = static_cast<int32_t>(length);
  job.start_position = job.position;
  trace(job, kTraceResuming, static_cast<long>(length));
  return f;
}

// The Zmodem receiver's open. A local copy is only ever added to where the
// sender's data continues it (crash recovery the sender asked for, or that
// its CRC confirms), or where the sender asked to append the whole file; it
// is only replaced or kept where the management option says so. Otherwise
// the new file goes beside it under a free name: nothing of either is lost
// or mixed, and nothing is reported stored that was not.
std::FILE* open_zmodem_received(TransferJob& job, const ZmodemOffer& offer, const std::string& path) {
  job.start_position = 0;
  const int32_t manage = offer.management & kManageMask;
  const int64_t announced = job.file_size;
  const LocalCopy local = local_copy(path);
  if (!local.exists) {
    if ((offer.management & kManageSkipIfAbsent) != 0) return skip_file(job, nullptr);
    return open_new(job, path);
  }
  if (!local.regular) return open_free_name(job, path);  // a folder, a device, a dangling link ...

  // Whether the sender's file starts with the whole local copy, asked once.
  int confirmed = -1;
  const auto sender_has_it = [&] {
    if (confirmed < 0) confirmed = local.length <= announced && sender_confirms(job, offer, path, local.length) ? 1 : 0;
    return confirmed == 1;
  };

  // Crash recovery: the local copy is the start of the offered file.
  if (local.length > 0 && local.length <= announced && (offer.resume || (offer.recovery && sender_has_it()))) {
    if (local.length == announced) return here_whole(job, offer, path, local);
    return resume_at_end(job, path, local.length);
  }
  if (job.status < 0) return nullptr;  // the run stopped while the sender was asked
  if (local.length > 0 && (offer.resume || offer.recovery)) trace(job, "%s", kTraceNotResumed);

  bool replace = false;
  switch (manage) {
    case kManageAppend: {  // the whole incoming file is added at the end
      std::FILE* f = open_with_hook(job, path, "ab");
      if (f != nullptr && local.length > 0) trace(job, kTraceAppending, static_cast<long>(local.length));
      return f;
    }
    case kManageClobber: replace = true; break;
    case kManageNewerOrLonger: replace = announced > local.length || announced_newer(job, local); break;
    case kManageNewer: replace = announced_newer(job, local); break;
    case kManageDiffer: replace = announced != local.length || !same_time(job, local); break;
    case kManageCrc:
      if (announced == local.length && sender_has_it()) return here_whole(job, offer, path, local);
      if (job.status < 0) return nullptr;
      replace = true;
      break;
    case kManageProtect: return skip_file(job, job.file_name);
    default:  // none, ZMCHNG, or one we do not know: both files are kept
      if (local.length == 0) replace = true;  // an empty file loses nothing
      else return open_free_name(job, path);
      break;
  }
  if (!replace) return skip_file(job, job.file_name);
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
