// LineSession: one line of demo_host as a modem host serves it. It answers a
// ringing line, greets the caller with a small menu over the line (download
// a file from the host's folder, upload one into the upload folder, or say
// goodbye), runs the chosen batch on the line, and hangs up with "+++".
// The host's timer calls poll(); nothing here waits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "samples/host/host_settings.h"
#include "samples/host/line_driver.h"

namespace corvane::samples::host {

enum class LineState { Idle, Ringing, Connected, Transferring };
const char* state_text(LineState state);  // "idle", "ringing", "connected", "transferring"

// The protocols a caller may choose, by key, with their batch protocol codes.
struct ProtocolChoice {
  char key;
  int32_t code;
  const char* name;
};
const std::vector<ProtocolChoice>& protocol_choices();

// Texts the caller sees.
constexpr char kGreeting[] = "\r\nWelcome to the Corvane demo host. You are on line %s.\r\n";
constexpr char kMainMenu[] = "\r\n  D) Download a file\r\n  U) Upload a file\r\n  G) Goodbye\r\n\r\nYour choice: ";
constexpr char kMainAgain[] = "\r\nPlease choose D, U or G.\r\n";
constexpr char kProtocolMenu[] = "\r\n  Z) Zmodem   Y) Ymodem   K) Kermit\r\n\r\nProtocol: ";
constexpr char kFilesHeader[] = "\r\nFiles to download:\r\n";
constexpr char kFileLine[] = "  %d) %s (%lld bytes)\r\n";
constexpr char kFilePrompt[] = "\r\nFile number: ";
constexpr char kNoFiles[] = "\r\nThere are no files to download.\r\n";
constexpr char kNoSuchFile[] = "\r\nThere is no such file.\r\n";
constexpr char kStartReceive[] = "\r\nSending %s by %s. Start your %s receive now.\r\n";
constexpr char kStartSend[] = "\r\nStart your %s send now. Your files go to the upload folder.\r\n";
constexpr char kTransferDone[] = "\r\nTransfer complete: %d file(s), %d bytes.\r\n";
constexpr char kTransferFailed[] = "\r\nThe transfer did not complete (%d file(s), %d bytes).\r\n";
constexpr char kGoodbye[] = "\r\nGoodbye.\r\n";

class LineSession {
 public:
  struct Events {
    std::function<void(const std::string& line)> log;
    // A batch is about to start: the window that shows it (the line's
    // transfer dialog, now open), or nullptr.
    std::function<void*(LineSession&)> transfer_starting;
    // The batch has ended (its results are in last_transfer()).
    std::function<void(LineSession&)> transfer_ended;
    // The address of the caller just answered on a telnet node, as the
    // driver logged it when it answered.
    std::function<std::string(int node)> caller_of;
  };

  // What the last batch did.
  struct Transfer {
    std::string protocol;  // "Zmodem", ...
    bool download = true;
    std::string file;      // the file offered; empty for an upload
    int32_t files = 0, bytes = 0, cps = 0;
    bool success = false;
  };

  LineSession(const LineDriver& driver, const HostSettings& settings, int32_t port, Events events);

  // Opens the line and gives it the upload folder; false when it cannot.
  bool open();
  // Ends a call, stops a batch, and takes the line out of service.
  void close();
  // One look at the line.
  void poll();
  // The host's own hang-up (the window's button): goodbye and "+++".
  void hang_up();

  int32_t port() const { return port_; }
  bool telnet() const { return (port_ & 256) != 0; }
  const std::string& name() const { return name_; }
  LineState state() const { return state_; }
  const std::string& caller() const { return caller_; }
  int64_t bytes_in() const { return bytes_in_; }
  int64_t bytes_out() const { return bytes_out_; }
  // What the caller is doing, in a few words.
  const std::string& doing() const { return doing_; }
  const Transfer& last_transfer() const { return transfer_; }

 private:
  enum class Menu { Main, Protocol, FileNumber };
  struct Offer {
    std::string name, path;
    long long size = 0;
  };

  void poll_idle();
  void poll_ringing();
  void poll_connected();
  void poll_transfer();
  void connected();
  void call_ended(const char* why);
  void take_input(const char* data, int32_t count);
  void menu_key(char key);
  void file_number(const std::string& text);
  void show_files();
  void start_transfer();
  void finish_transfer();
  void say(const std::string& text);
  void flush();
  void send_hang_up();
  void log(const std::string& text);
  void set_doing(const std::string& text);

  const LineDriver& driver_;
  const HostSettings& settings_;
  int32_t port_;
  std::string name_;
  Events events_;
  bool open_ = false;
  LineState state_ = LineState::Idle;
  std::string caller_;
  int64_t bytes_in_ = 0, bytes_out_ = 0;
  std::string doing_;
  Menu menu_ = Menu::Main;
  bool upload_ = false;
  const ProtocolChoice* protocol_ = nullptr;
  std::vector<Offer> offers_;
  const Offer* chosen_ = nullptr;
  std::string line_;                  // what the caller typed so far
  std::string out_;                   // text the line has not taken yet
  bool transfer_pending_ = false;     // starts once out_ has gone
  bool hang_up_pending_ = false;      // "+++" once out_ has gone
  std::string modem_reply_;           // a modem's words while it answers (serial lines)
  int64_t ringing_since_ms_ = 0;
  int64_t carrier_lost_ms_ = 0;
  bool abort_sent_ = false;
  int64_t modem_hang_up_at_ms_ = 0;   // a modem's ATH0, a moment after its "+++"
  Transfer transfer_;
};

}  // namespace corvane::samples::host
