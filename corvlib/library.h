// Library: one instance of the interface library's state (driver table, port
// table, receive directory, receive-progress callback) and its operations.
// The shared library and the in-program form each keep one process-wide
// instance; tests make their own.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvlib/driver_table.h"
#include "corvlib/port_state.h"
#include "corvlib/short_string.h"

namespace corvane::corvlib {

constexpr int32_t kMaxPort = 600;
constexpr int kPortCount = kMaxPort + 1;

// Transfer commands.
constexpr int32_t kFileEnd = 1998;
constexpr int32_t kFileBegin = 1999;
constexpr int32_t kFileData = 2000;
constexpr int32_t kFileRewind = 2001;
constexpr int32_t kFileAck = 2002;
constexpr int32_t kFilePosition = 2004;
constexpr int32_t kFileAbort = 2005;
constexpr int32_t kQuickAbort = 2006;
constexpr int32_t kQuickEnd = 11998;
constexpr int32_t kQuickBegin = 11999;
constexpr int32_t kQuickData = 12000;
constexpr int32_t kQuickRewind = 12001;
constexpr int32_t kQuickAck = 12002;
constexpr int32_t kQuickPosition = 12004;

using FrameCallback = std::function<void(int32_t port)>;
using IdleCallback = std::function<void(int32_t port)>;
// kind 0: progress; 1: the end of a received regular file, its position
// kReceiveFailed when the file could not be made or written (the sender has
// been stopped and the file is not complete).
constexpr int32_t kReceiveFailed = -1;
using ProgressCallback =
    std::function<void(uint8_t kind, const ShortString& name, int32_t size, int32_t position)>;

// Where the drivers come from: the platform's loader by default. A loader
// outlives every library it has started (it releases their drivers).
class DriverLoader {
 public:
  virtual ~DriverLoader() = default;
  virtual void* load(const std::string& name, const void* near_address) = 0;
  virtual void* find(void* library, const char* symbol) = 0;
  virtual void release(void* library) = 0;
};
DriverLoader& platform_loader();

class Library {
 public:
  Library();
  ~Library();  // ends the library as end() does
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // --- start-up and selection --------------------------------------------
  // Binds NETDRV then LINEDRV, showing every message of a failure; true when
  // start-up completed. near_address lies inside the module that holds the
  // library code (the drivers are looked for beside it first).
  bool start(const void* near_address, DriverLoader& loader = platform_loader());
  bool started() const { return started_; }
  // The unload step: closes the files being received, frees every PortState
  // and releases the drivers start() bound, so that nothing of the library
  // is left behind. Afterwards the library is as before start(); a second
  // call does nothing.
  void end();
  DriverTable& drivers() { return drivers_; }
  void select_linedrv();   // COM_SETWINDOWSAPI
  void select_netdrv();    // COM_SETTCPIP_LOCAL

  // --- ports and pass-through ---------------------------------------------
  int32_t open_port(int32_t port, int32_t baud);
  void close_port(int32_t port);
  int32_t network(int32_t port, int32_t flag);
  int32_t set_ip_address(const ShortString& address);
  int32_t ring_detect(int32_t port);
  int32_t carrier_detect(int32_t port);
  int32_t data_ready(int32_t port);
  int32_t get_char(int32_t port);
  int32_t output_queue_free(int32_t port);
  int32_t write_to_port(int32_t port, int32_t count, const void* buffer);
  int32_t read_from_port(int32_t port, int32_t count, void* buffer);
  void write_all_to_port(int32_t port, int32_t count, const void* buffer);

  // --- frames ---------------------------------------------------------------
  // Reliable send: true when the frame was acknowledged.
  bool send_frame(int32_t port, int32_t command, const ShortString& data);
  bool send_frame_idcwait(int32_t port, int32_t command, const ShortString& data, void* window);
  void send_frame_fast(int32_t port, int32_t command, const ShortString& data);
  bool frame_ready(int32_t port);
  bool frame_command_ready(int32_t port, int32_t command);
  void remove_frame(FrameRecord* destination, int32_t port);
  void remove_select_frame(FrameRecord* destination, int32_t command, int32_t port);
  void receive_data(int32_t port);
  int32_t number_char_ready(int32_t port);
  int32_t retrieve_char(int32_t port);
  void vb_remove_frame(int32_t* command, int32_t* length, char* text, int32_t port);
  void vb_select_frame(int32_t* command, int32_t* length, char* text, int32_t select_command,
                       int32_t port);

  // --- bi-directional transfer ----------------------------------------------
  void set_receive_directory(const ShortString& directory);
  const ShortString& receive_directory() const { return receive_directory_; }
  void send_file(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                 const IdleCallback& on_idle, const ProgressCallback& on_progress);
  void send_small_file(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                       const IdleCallback& on_idle);
  bool transfer_in_progress(int32_t port);
  void stop_transfer(int32_t port);
  void stop_quick_transfer(int32_t port);
  void set_receive_progress(ProgressCallback callback) { receive_progress_ = std::move(callback); }

  // --- handshake and multi-file wrappers -----------------------------------
  int32_t request_server_connect(int32_t port);
  int32_t has_server_accepted(int32_t port);
  int32_t client_request(int32_t port);
  int32_t send_files(int32_t port, int32_t protocol, const ShortString& files, void* window);
  void receive_files(int32_t port, int32_t protocol, const ShortString& files, void* window);
  int32_t num_files(int32_t port);
  int32_t num_bytes(int32_t port);
  int32_t file_transfer_cps(int32_t port);
  int32_t file_abort_transfer(int32_t port);
  int32_t file_set_hwnd(int32_t port, void* window);

  // --- timing and writing primitives -----------------------------------------
  // Milliseconds since local midnight, in steps of 10 ms.
  static int32_t clock_ms();
  // Waits ms, dispatching the calling thread's window messages one at a time;
  // ends once less than 50 ms remain. Sleeps between messages.
  static void pump_delay(int32_t ms);
  // pump_delay as the program's own delay (CV_TIME_DELAY): it also ends once
  // it has dispatched a socket notification (bytes arrived, a connection
  // made, taken or ended, room to write), since a program that pauses
  // between polls waits for just that. The library's own pauses (the
  // hang-up's guard times above all) keep their length.
  static void application_delay(int32_t ms);
  // Dispatches one waiting window message; true when there was one.
  static bool pump_one();
  // The same; *socket_notice tells whether the message was a socket
  // notification.
  static bool pump_one_noting(bool* socket_notice);
  // Sleeps until a window message waits or up to ms (at most one idle tick).
  static void idle_wait(int32_t ms);
  void wait_out(int32_t port, int32_t needed);
  void write_all(const void* buffer, int32_t count, int32_t port);
  void write_text(const ShortString& text, int32_t count, int32_t port);
  void hang_up(int32_t port);

  // The frames and answers the library writes during one stretch of work
  // that does not wait (a parse step, a sender's pass) are gathered and
  // leave in one driver write: on a TCP link each write is a segment, and a
  // transfer block costs three of them otherwise. They leave, in the order
  // written, when the stretch ends and before anything that may wait or
  // write by another way: a window message dispatched, a sleep, a wait for
  // an answer or for room, a callback, a message box, any other write.
  class WriteBatchScope {
   public:
    explicit WriteBatchScope(Library& lib) : lib_(lib) { lib_.begin_batch(); }
    ~WriteBatchScope() { lib_.end_batch(); }
    WriteBatchScope(const WriteBatchScope&) = delete;
    WriteBatchScope& operator=(const WriteBatchScope&) = delete;

   private:
    Library& lib_;
  };
  // Writes what the batch holds, now.
  void flush_batch();
  // Around code that is not the library's own stretch of work (a window
  // message's handler, a callback, a message box, a wait that runs a foreign
  // loop): the open batch leaves first and is set aside meanwhile, so the
  // library calls that code makes gather and send their own writes.
  class OutsideBatch {
   public:
    OutsideBatch();
    ~OutsideBatch();
    OutsideBatch(const OutsideBatch&) = delete;
    OutsideBatch& operator=(const OutsideBatch&) = delete;

   private:
    Library* lib_;
    int depth_ = 0;
    Library* outer_ = nullptr;
  };

  // --- port state -------------------------------------------------------------
  // Port check: shows the invalid-port box and returns nullptr, or the
  // (created on demand) PortState.
  PortState* check_port(int32_t port);
  // The PortState if the port has one, else nullptr; nothing is made or shown.
  PortState* existing_port(int32_t port) const;

 private:
  bool has_carrier(int32_t port);
  // A new connection on the port: its PortState starts the connection
  // afresh (PortState::begin_connection), made if need be.
  void begin_connection(int32_t port);
  // The driver's carrier answer for the port: a carrier found down ends the
  // connection (its repeat check goes), one found up again begins the next.
  // True when the carrier is up.
  bool carrier_seen(int32_t port, int32_t answer);
  bool receive_ready(int32_t port);
  // One parse step; true when it handled received bytes.
  bool parse_step(int32_t port, PortState& ps);
  // receive_poll: true when it handled received bytes or a window message.
  bool receive_poll(int32_t port, PortState& ps, int times);
  void byte_rules(int32_t port, PortState& ps, uint8_t c);
  // Polls for ms: dispatches messages and parses while the port has carrier;
  // ends early once `until` (when given) holds.
  void poll_for(int32_t port, PortState& ps, int32_t ms, const std::function<bool()>& until = {});
  // Waits for the answer to the frame with sequence number s (up to 6000 ms).
  void wait_answer(int32_t port, PortState& ps, uint8_t s);
  int32_t transmit_space(int32_t port);
  // Writes a frame with this sequence number, header and data in one write.
  void write_frame(int32_t port, int32_t command, uint8_t sequence, const ShortString& data);
  bool reliable_send(int32_t port, PortState& ps, int32_t command, const ShortString& data);
  void fast_send(int32_t port, PortState& ps, int32_t command, const ShortString& data);
  void send_position(int32_t port, PortState& ps, int32_t command, int32_t position);

  void dispatch_frame(int32_t port, PortState& ps);
  void write_answer(int32_t port, PortState& ps, uint8_t kind, uint8_t sequence);
  void queue_frame(PortState& ps, const FrameRecord& record);
  void append_text(PortState& ps, uint8_t c);
  void flush_held(PortState& ps);
  bool take_frame(PortState& ps, FrameRecord* out, bool select, int32_t command);

  void transfer_effects(int32_t port, PortState& ps, const FrameRecord& frame);
  // Calls the receive-progress callback (set) after the batch has left.
  void report_receive(uint8_t kind, const ShortString& name, int32_t size, int32_t position);
  void receive_block(int32_t port, PortState& ps, bool quick, const FrameRecord& frame);
  void begin_receive(int32_t port, PortState& ps, bool quick, const FrameRecord& frame);
  void close_receive(ReceiveFile& file);

  struct SendOptions;
  void run_sender(int32_t port, PortState& ps, const ShortString& file, bool quick,
                  const FrameCallback& on_frame, const IdleCallback& on_idle,
                  const ProgressCallback& on_progress);

  void release_drivers();
  static void delay(int32_t ms, bool end_on_socket_notice);

  void begin_batch();
  void end_batch();
  // A frame's or an answer's bytes: into the open batch, else written at once.
  void send_bytes(const void* buffer, int32_t count, int32_t port);
  // write_all without flushing the batch first.
  void write_out(const void* buffer, int32_t count, int32_t port);

  static constexpr int32_t kWriteBatchSize = 2048;
  struct WriteBatch {
    int depth = 0;
    bool flushing = false;
    Library* outer = nullptr;  // the batch open on this thread before this one
    int32_t port = -1;
    int32_t count = 0;
    uint8_t bytes[kWriteBatchSize];
  };
  WriteBatch batch_;

  DriverTable drivers_;
  bool started_ = false;
  // The drivers start() bound, released by end() through their loader.
  DriverLoader* loader_ = nullptr;
  void* net_library_ = nullptr;
  void* line_library_ = nullptr;
  std::array<std::unique_ptr<PortState>, kPortCount> ports_;
  ShortString receive_directory_;
  ProgressCallback receive_progress_;
  int hang_up_depth_ = 0;
};

// The process-wide instance of this module (the shared library's, or the
// program's own when the library is compiled in). Never destroyed by the C++
// exit steps: the shared library's unload step ends it (end()).
Library& process_library();

}  // namespace corvane::corvlib
