// LineSession: answering, the caller's menu, the batches and the hang-up.
#include "samples/host/line_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace corvane::samples::host {
namespace {

constexpr int32_t kBaud = 57600;
// Each read takes at most this many bytes; poll_ringing asks for one fewer.
constexpr int32_t kReadChunk = 256;
constexpr char kConnectWord[] = "CONNECT";
constexpr char kRingWord[] = "RING";
constexpr char kNoCarrierWord[] = "NO CARRIER";
constexpr char kModemAnswer[] = "ATA\r";
constexpr char kHangUp[] = "+++";
constexpr char kModemHangUp[] = "ATH0\r";
// A modem takes "+++" as the way back to its commands after a second's pause.
constexpr int64_t kModemGuardMs = 1200;
// Only the last 256 bytes of modem text are kept: enough to find a RING that arrived split across
// reads, while the buffer stays bounded.
constexpr size_t kModemReplyKept = 256;
// A modem gets a minute from ATA to CONNECT before the call counts as gone.
constexpr int64_t kModemAnswerLimitMs = 60000;
// A batch on a telnet node does not see its caller go (the node's modem
// lines always read on to it): once the carrier has been gone this long the
// host stops the batch, as a host polling a batch does. The pause lets a
// batch that has just finished with its caller's goodbye end on its own.
constexpr int64_t kLostCallerLimitMs = 500;
constexpr size_t kLongestLine = 16;

// Uses the steady clock, so the guard and limit timings do not jump when the wall clock is
// changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename... Args>
std::string format(const char* f, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, f, args...);
  return text;
}

// A batch's file list separates names by blanks, commas and semicolons: a
// name with one of them cannot be offered.
bool listable(const std::string& name) { return name.find_first_of(" \t,;") == std::string::npos; }

}  // namespace

// The final return is reached only by a value outside the four states.
const char* state_text(LineState state) {
  switch (state) {
    case LineState::Idle: return "idle";
    case LineState::Ringing: return "ringing";
    case LineState::Connected: return "connected";
    case LineState::Transferring: return "transferring";
  }
  return "";
}

const std::vector<ProtocolChoice>& protocol_choices() {
  // `key` is what the caller types after toupper; `code` is passed to send_files or receive_files.
  // The vector is a function-local static, so the pointer kept in protocol_ stays valid.
  static const std::vector<ProtocolChoice> choices = {{'Z', 1, "Zmodem"}, {'Y', 5, "Ymodem"}, {'K', 7, "Kermit"}};
  return choices;
}

LineSession::LineSession(const LineDriver& driver, const HostSettings& settings, int32_t port, Events events)
    : driver_(driver), settings_(settings), port_(port), events_(std::move(events)) {
  // Bit 256 marks a telnet node and the low byte numbers the line from 0. For example, port 258 is
  // "TELN3" and port 0 is "COM1".
  name_ = telnet() ? "TELN" + std::to_string((port_ & 255) + 1) : "COM" + std::to_string((port_ & 255) + 1);
}

bool LineSession::open() {
  // Only a return of 1 counts as opened.
  if (driver_.open_port(port_, kBaud) != 1) return false;
  // Uploads land in the upload folder only; a line that cannot have it is not served.
  if (driver_.set_receive_dir(port_, settings_.uploads.c_str()) != 1) {
    // The session is still Idle here, so close() aborts nothing and just closes the port or shuts
    // down the node.
    close();
    return false;
  }
  open_ = true;
  return true;
}

void LineSession::close() {
  if (state_ == LineState::Transferring) driver_.abort_transfer(port_);
  // Closing the line stops a running batch first.
  if (telnet()) driver_.shutdown_node(port_);
  else driver_.close_port(port_);
  if (state_ == LineState::Transferring) driver_.files_done(port_);
  open_ = false;
  state_ = LineState::Idle;
}

// A closed line is never looked at. An open one gets the handler for its state, one step per timer
// tick.
void LineSession::poll() {
  if (!open_) return;
  switch (state_) {
    case LineState::Idle: poll_idle(); break;
    case LineState::Ringing: poll_ringing(); break;
    case LineState::Connected: poll_connected(); break;
    case LineState::Transferring: poll_transfer(); break;
  }
}

void LineSession::poll_idle() {
  // Sends the ATH0 that send_hang_up scheduled once its guard time is up. Zero means none is
  // waiting.
  if (modem_hang_up_at_ms_ != 0 && now_ms() >= modem_hang_up_at_ms_) {
    modem_hang_up_at_ms_ = 0;
    driver_.write_block(port_, static_cast<int32_t>(sizeof kModemHangUp - 1), kModemHangUp);
  }
  bool ringing = driver_.ring(port_) == 1;
  if (!telnet()) {
    // A modem says RING as text too.
    char buffer[kReadChunk];
    // Drains everything the modem has said so far into modem_reply_.
    while (driver_.receive_ready(port_) == 1) {
      const int32_t n = driver_.read_block(port_, sizeof buffer, buffer);
      if (n <= 0) break;
      modem_reply_.append(buffer, static_cast<size_t>(n));
    }
    if (modem_reply_.find(kRingWord) != std::string::npos) ringing = true;
    if (modem_reply_.size() > kModemReplyKept) modem_reply_.erase(0, modem_reply_.size() - kModemReplyKept);
  }
  if (!ringing) return;
  // A new call starts here, so the previous call's byte counts, caller and activity are cleared.
  state_ = LineState::Ringing;
  ringing_since_ms_ = now_ms();
  bytes_in_ = bytes_out_ = 0;
  caller_.clear();
  set_doing("");
  log("ringing");
  if (!telnet()) {
    modem_reply_.clear();
    // A modem must be told to answer; a telnet node answers at the first read in poll_ringing.
    driver_.write_block(port_, static_cast<int32_t>(sizeof kModemAnswer - 1), kModemAnswer);
  }
}

void LineSession::poll_ringing() {
  // A telnet node answers at the host's first read, with its CONNECT text;
  // a modem is told to answer and says CONNECT when the call is up.
  char buffer[kReadChunk];
  // Telnet text goes into modem_reply_ too, so one search for CONNECT serves both kinds of line.
  const int32_t n = driver_.read_block(port_, sizeof buffer - 1, buffer);
  if (n > 0) modem_reply_.append(buffer, static_cast<size_t>(n));
  if (modem_reply_.find(kConnectWord) != std::string::npos) {
    modem_reply_.clear();
    connected();
    return;
  }
  // A telnet call is gone once neither ring nor carrier reads 1. A modem call is gone on NO
  // CARRIER or after the answer limit: for example, ringing since 1000 and now 61001 gives 60001 >
  // 60000.
  const bool gone = telnet() ? driver_.ring(port_) == 0 && driver_.carrier(port_) == 0
                             : modem_reply_.find(kNoCarrierWord) != std::string::npos ||
                                   now_ms() - ringing_since_ms_ > kModemAnswerLimitMs;
  if (gone) {
    modem_reply_.clear();
    call_ended("the caller went before the answer");
  }
}

void LineSession::connected() {
  state_ = LineState::Connected;
  // The driver logs a telnet caller's address as it answers.
  caller_ = telnet() && events_.caller_of ? events_.caller_of(port_ & 255) : "serial line";
  if (caller_.empty()) caller_ = "unknown";
  menu_ = Menu::Main;
  line_.clear();
  out_.clear();
  transfer_pending_ = hang_up_pending_ = false;
  log("connected to " + caller_);
  set_doing("at the menu");
  say(format(kGreeting, name_.c_str()) + kMainMenu);
}

void LineSession::poll_connected() {
  // Carrier loss is checked first, so text still queued for a departed caller is dropped.
  if (driver_.carrier(port_) == 0) {
    call_ended("the caller left");
    return;
  }
  // Flushing before the pending checks means a batch starts, or "+++" goes, only after every
  // queued prompt has been written, so "+++" is a write of its own.
  flush();
  if (out_.empty() && transfer_pending_) {
    start_transfer();
    return;
  }
  if (out_.empty() && hang_up_pending_) {
    send_hang_up();
    return;
  }
  // What the caller sends once a batch is under way is the batch's.
  if (transfer_pending_ || hang_up_pending_) return;
  char buffer[kReadChunk];
  // The loop stops as soon as a key sets a pending flag, leaving any later bytes in the driver.
  while (driver_.receive_ready(port_) == 1 && !transfer_pending_ && !hang_up_pending_) {
    const int32_t n = driver_.read_block(port_, sizeof buffer, buffer);
    if (n <= 0) break;
    // Counts every byte read, including the ones take_input ignores.
    bytes_in_ += n;
    take_input(buffer, n);
  }
}

void LineSession::take_input(const char* data, int32_t count) {
  for (int32_t i = 0; i < count && !transfer_pending_ && !hang_up_pending_; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // At the file prompt, digits are echoed up to kLongestLine, backspace (8) or DEL (127) erases
    // one with "\b \b", and Enter submits; anything else is dropped.
    if (menu_ == Menu::FileNumber) {
      if (c == '\r' || c == '\n') {
        say("\r\n");
        const std::string text = line_;
        line_.clear();
        file_number(text);
      } else if ((c == 8 || c == 127) && !line_.empty()) {
        line_.pop_back();
        say("\b \b");
      } else if (std::isdigit(c) && line_.size() < kLongestLine) {
        line_.push_back(static_cast<char>(c));
        say(std::string(1, static_cast<char>(c)));
      }
      continue;
    }
    // Outside the file prompt each printable key is one choice, echoed with a line end and
    // upper-cased, so 'd' works as 'D'.
    if (!std::isgraph(c)) continue;  // line ends, blanks, a telnet client's NULs
    say(std::string(1, static_cast<char>(c)) + "\r\n");
    menu_key(static_cast<char>(std::toupper(c)));
  }
}

void LineSession::menu_key(char key) {
  if (menu_ == Menu::Main) {
    if (key == 'D' || key == 'U') {
      upload_ = key == 'U';
      menu_ = Menu::Protocol;
      say(kProtocolMenu);
    } else if (key == 'G') {
      say(kGoodbye);
      hang_up_pending_ = true;
      set_doing("leaving");
    } else {
      // Any other key repeats the main menu.
      say(std::string(kMainAgain) + kMainMenu);
    }
    return;
  }
  // The protocol menu.
  protocol_ = nullptr;
  for (const ProtocolChoice& p : protocol_choices())
    if (p.key == key) protocol_ = &p;
  if (protocol_ == nullptr) {
    say(kProtocolMenu);
    return;
  }
  if (upload_) {
    // An upload offers no file, so chosen_ is null and the batch's file name stays empty.
    chosen_ = nullptr;
    say(format(kStartSend, protocol_->name));
    transfer_pending_ = true;
  } else {
    show_files();
  }
}

void LineSession::show_files() {
  // The list is rebuilt at each download, from regular files only. Directory errors go to `ec`, so
  // an unreadable folder gives an empty list and a return to the main menu.
  offers_.clear();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.files, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !listable(name)) continue;
    offers_.push_back({name, entry.path().string(), static_cast<long long>(entry.file_size(ec))});
  }
  // Sorting by name fixes the numbers the caller sees for this listing.
  std::sort(offers_.begin(), offers_.end(), [](const Offer& a, const Offer& b) { return a.name < b.name; });
  if (offers_.empty()) {
    menu_ = Menu::Main;
    say(std::string(kNoFiles) + kMainMenu);
    return;
  }
  std::string text = kFilesHeader;
  for (size_t i = 0; i < offers_.size(); ++i)
    text += format(kFileLine, static_cast<int>(i + 1), offers_[i].name.c_str(), offers_[i].size);
  say(text + kFilePrompt);
  menu_ = Menu::FileNumber;
}

void LineSession::file_number(const std::string& text) {
  // Enter on an empty line goes back to the main menu.
  if (text.empty()) {
    menu_ = Menu::Main;
    say(kMainMenu);
    return;
  }
  // `text` holds only digits (at most kLongestLine of them) and is not empty, so stoul gets a
  // plain number.
  const size_t n = static_cast<size_t>(std::stoul(text));
  // With 3 files, "4" or "0" gets "no such file" and the prompt again, and the menu stays at
  // FileNumber.
  if (n < 1 || n > offers_.size()) {
    say(std::string(kNoSuchFile) + kFilePrompt);
    return;
  }
  // Points into offers_, which is rebuilt only by the next show_files, so it holds for the whole
  // batch.
  chosen_ = &offers_[n - 1];
  say(format(kStartReceive, chosen_->name.c_str(), protocol_->name, protocol_->name));
  transfer_pending_ = true;
}

void LineSession::start_transfer() {
  transfer_pending_ = false;
  // A fresh Transfer, so last_transfer() never mixes results from two batches.
  transfer_ = Transfer{};
  transfer_.protocol = protocol_->name;
  transfer_.download = !upload_;
  transfer_.file = chosen_ != nullptr ? chosen_->name : std::string();
  // The window is asked for before the state changes and is handed to the driver with the batch.
  void* window = events_.transfer_starting ? events_.transfer_starting(*this) : nullptr;
  carrier_lost_ms_ = 0;
  abort_sent_ = false;
  state_ = LineState::Transferring;
  if (transfer_.download) {
    set_doing("downloading " + transfer_.file + " by " + transfer_.protocol);
    log("sends " + transfer_.file + " by " + transfer_.protocol);
    driver_.send_files(port_, protocol_->code, chosen_->path.c_str(), window);
  } else {
    set_doing("uploading by " + transfer_.protocol);
    log("receives by " + transfer_.protocol + " into " + settings_.uploads);
    // The empty name sends an upload to the folder given to set_receive_dir in open().
    driver_.receive_files(port_, protocol_->code, "", window);
  }
}

void LineSession::poll_transfer() {
  if (driver_.files_done(port_) == 1) {
    finish_transfer();
    return;
  }
  // The first poll without carrier records the time, and carrier coming back resets it. For
  // example, lost at 10000: a poll at 10400 waits, one at 10600 aborts.
  if (driver_.carrier(port_) != 0) {
    carrier_lost_ms_ = 0;
  } else if (carrier_lost_ms_ == 0) {
    carrier_lost_ms_ = now_ms();
  } else if (now_ms() - carrier_lost_ms_ > kLostCallerLimitMs && !abort_sent_) {
    // abort_sent_ lets the abort go only once; polling goes on until files_done reports the end.
    abort_sent_ = true;
    log("the caller is gone: the batch is stopped");
    driver_.abort_transfer(port_);
  }
}

void LineSession::finish_transfer() {
  transfer_.files = driver_.files_sent(port_);
  transfer_.bytes = driver_.bytes_sent(port_);
  transfer_.cps = driver_.cps(port_);
  transfer_.success = driver_.last_file_success(port_) == 1;
  (transfer_.download ? bytes_out_ : bytes_in_) += transfer_.bytes;
  log(format("%s %s: %d file(s), %d bytes, %d cps, %s", transfer_.protocol.c_str(),
             transfer_.download ? ("download of " + transfer_.file).c_str() : "upload", transfer_.files,
             transfer_.bytes, transfer_.cps, transfer_.success ? "complete" : "not complete"));
  // transfer_ended runs while the state is still Transferring, with last_transfer() already
  // filled.
  if (events_.transfer_ended) events_.transfer_ended(*this);
  if (driver_.carrier(port_) == 0) {
    call_ended("the caller left");
    return;
  }
  state_ = LineState::Connected;
  menu_ = Menu::Main;
  line_.clear();
  // A hang-up asked for during the batch keeps hang_up_pending_ set, so the next poll_connected
  // sends "+++" once this goodbye has been written.
  if (hang_up_pending_) {
    say(kGoodbye);
    set_doing("leaving");
    return;
  }
  set_doing("at the menu");
  say(format(transfer_.success ? kTransferDone : kTransferFailed, transfer_.files, transfer_.bytes) + kMainMenu);
}

void LineSession::hang_up() {
  // While connected, the call gets a goodbye and any batch not yet started is dropped. During a
  // batch, the batch is aborted and the goodbye follows in finish_transfer. Idle and ringing lines
  // are left alone.
  if (state_ == LineState::Connected && !hang_up_pending_) {
    say(kGoodbye);
    hang_up_pending_ = true;
    transfer_pending_ = false;
    set_doing("leaving");
  } else if (state_ == LineState::Transferring) {
    hang_up_pending_ = true;
    driver_.abort_transfer(port_);
  }
}

void LineSession::send_hang_up() {
  // "+++" is a hang-up only as a write of its own.
  if (driver_.write_block(port_, 3, kHangUp) != 3) return;
  hang_up_pending_ = false;
  // A modem needs ATH0 after its guard pause; poll_idle sends it once this time is reached.
  if (!telnet()) modem_hang_up_at_ms_ = now_ms() + kModemGuardMs;
  call_ended("hung up");
}

// Unsent text and pending flags go, but the byte counts stay until the next ring so the window can
// still show the finished call.
void LineSession::call_ended(const char* why) {
  log(why);
  state_ = LineState::Idle;
  menu_ = Menu::Main;
  line_.clear();
  out_.clear();
  transfer_pending_ = hang_up_pending_ = false;
  caller_.clear();
  set_doing("");
}

// Text is queued and written at once as far as the line takes it; the rest waits in out_ for later
// polls.
void LineSession::say(const std::string& text) {
  out_ += text;
  flush();
}

void LineSession::flush() {
  while (!out_.empty()) {
    const int32_t n = driver_.write_block(port_, static_cast<int32_t>(out_.size()), out_.data());
    // Zero or less means the line takes no more now; what is left stays in out_.
    if (n <= 0) return;
    bytes_out_ += n;
    out_.erase(0, static_cast<size_t>(n));
  }
}

void LineSession::log(const std::string& text) {
  // Each record is prefixed by the line, such as "COM1: ringing".
  if (events_.log) events_.log(name_ + ": " + text);
}

void LineSession::set_doing(const std::string& text) { doing_ = text; }

}  // namespace corvane::samples::host
