// One telnet connection as its two threads and the ring operations see it,
// whether a caller on a node of the server or an outgoing connection of the
// client: the two rings, their locks, the caller record, the threads, and
// what the side it belongs to decides (whether the call is still up, what a
// failure logs, who is told that bytes moved).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "linedrv/line/port_table.h"

namespace corvane::platform {
class Thread;
}

namespace corvane::linedrv {

struct CallerRecord;

enum class CallerThread { Sender, Receiver };

// The message boxes of a side's threads.
struct LinkTexts {
  const char* sender_not_started;
  const char* receiver_not_started;
  const char* sender_crashed;
  const char* receiver_crashed;
};

class TelnetLink {
 public:
  TelnetLink();
  virtual ~TelnetLink();
  TelnetLink(const TelnetLink&) = delete;
  TelnetLink& operator=(const TelnetLink&) = delete;

  // Made once, with the side's table: the connection's number (node or
  // connection index), its rings, its entry in the socket tables, its texts.
  void bind(int number, TelnetRing* transmit, TelnetRing* receive, std::atomic<int>* socket_entry,
            const LinkTexts* link_texts);

  int index = 0;
  TelnetRing* tx = nullptr;
  TelnetRing* rx = nullptr;
  // The connection's socket while it is its threads'; none once one of them
  // or the host has taken it (caller_record.h).
  std::atomic<int>* socket = nullptr;
  const LinkTexts* texts = nullptr;

  // Lock order: record_mutex, then rx_lock, then tx_lock. Nobody takes the
  // record mutex while holding a ring lock, nor the receive lock while
  // holding the transmit lock.
  //
  // The two ring locks live as long as the link, not only while a caller is
  // there: a host reading a node at the moment the listener gives it a
  // caller must not race the listener's RING text.
  std::mutex tx_lock;
  std::mutex rx_lock;
  // With rx_lock: the receiver waits here while the receive ring is full.
  std::condition_variable rx_room;

  std::mutex record_mutex;               // guards record
  std::shared_ptr<CallerRecord> record;  // none while no thread of a call runs

  // Touched only by whoever starts the threads (the listener, the connect
  // call), and by the unload's stop once nobody starts any more.
  std::unique_ptr<platform::Thread> sender_thread;
  std::unique_ptr<platform::Thread> receiver_thread;

  // ---- what the side decides for its threads ---------------------------
  // Whether the call is still up for its threads; read at the top of every
  // loop pass and after every receive, without a lock.
  virtual bool up() const = 0;
  // The threads end the call: the far side left, a socket failed, a thread
  // could not start or crashed. Takes the record's socket and wakes both.
  virtual void drop(const CallerRecord& record) = 0;
  // A send or receive failed with the socket error, or the far side closed:
  // what the side logs, then the drop.
  virtual void send_failed(const CallerRecord& record, int error) = 0;
  virtual void receive_failed(const CallerRecord& record, int error) = 0;
  virtual void far_end_closed(const CallerRecord& record) = 0;
  // The sender has sent everything it found and waits again.
  virtual void sender_idle() {}
  // The sender ends normally, or a thread crashed: no wake-up is owed.
  virtual void forget_wake() {}
  // The sender took bytes out of the transmit ring; the receiver put bytes
  // into the receive ring.
  virtual void output_taken() {}
  virtual void input_arrived() {}
};

}  // namespace corvane::linedrv
