// Window messages: per-thread queues, window classes with procedures, hidden
// windows, timers, and waits that sleep in poll() until a message or a deadline.
//
// A queue belongs to the thread that first uses it. A window belongs to the
// thread that created it; messages posted to the window land on that thread's
// queue, from any thread. Socket notifications (sockets.h) and timers arrive
// as messages on the owning thread's queue when that thread peeks or waits.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform {

struct Window;                 // opaque
using Hwnd = Window*;          // window handle, pointer-sized
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;
using WindowProc = LResult (*)(Hwnd, uint32_t message, WParam, LParam);
using ThreadId = uint64_t;

// Message numbers the system uses.
constexpr uint32_t kMsgNull = 0x0000;
constexpr uint32_t kMsgCreate = 0x0001;    // answered -1: the window is not made
constexpr uint32_t kMsgDestroy = 0x0002;
constexpr uint32_t kMsgSetText = 0x000C;   // lparam: the text (const char*)
constexpr uint32_t kMsgPaint = 0x000F;
constexpr uint32_t kMsgSetFont = 0x0030;   // wparam: the font (0 the system font), lparam: redraw
constexpr uint32_t kMsgGetFont = 0x0031;
constexpr uint32_t kMsgQuit = 0x0012;
constexpr uint32_t kMsgTimer = 0x0113;
constexpr uint32_t kMsgUser = 0x0400;

struct Message {
  Hwnd window = nullptr;   // nullptr for thread messages
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  uint32_t time = 0;       // clock().tick_ms() when posted
};

ThreadId current_thread_id();

// Window classes and windows.
// Class names match ignoring case. Registering a name twice fails.
bool register_window_class(const std::string& name, WindowProc proc, int extra_bytes = 0);
bool is_window_class_registered(const std::string& name);
// A library that registered a class removes it before it is unloaded, so
// that no class keeps a procedure of code that is gone. Fails while a window
// of the class exists.
bool unregister_window_class(const std::string& name);
// Creates a hidden window of a registered class, owned by the calling thread,
// and sends it kMsgCreate. Returns nullptr when the class is unknown, the
// thread's queue cannot be made, or the procedure answered kMsgCreate with -1
// (the window then gets kMsgDestroy and is gone).
Hwnd create_window(const std::string& class_name, const std::string& title = "", Hwnd parent = nullptr);
// A control of a dialog: a child window with its control identifier and its
// style bits (the class's procedure reads them, window_style).
Hwnd create_control(const std::string& class_name, Hwnd parent, int control_id, uint32_t style = 0,
                    const std::string& title = "");
// Owner thread only; destroys the window's children first, sends kMsgDestroy,
// drops its queued messages and timers.
bool destroy_window(Hwnd window);
bool is_window(Hwnd window);
ThreadId window_thread(Hwnd window);
uint32_t window_style(Hwnd window);
int control_id(Hwnd window);
// Stores the text of kMsgSetText; everything else answers 0.
LResult default_window_proc(Hwnd window, uint32_t message, WParam wparam, LParam lparam);
// Per-window storage (extra_bytes of the class), addressed by byte offset.
intptr_t get_window_long(Hwnd window, int offset);
intptr_t set_window_long(Hwnd window, int offset, intptr_t value);  // returns the previous value
std::string window_text(Hwnd window);
// Stores the text without telling the window's procedure.
void set_window_text(Hwnd window, const std::string& text);

// Dialog controls, found among a dialog's children by control identifier.
// nullptr (or false, or 0) when the dialog is no window or has no such control.
Hwnd dialog_item(Hwnd dialog, int control_id);
// Sends the control kMsgSetText, as a dialog sets a control's text: the
// control's procedure decides how it shows it.
bool set_dialog_item_text(Hwnd dialog, int control_id, const std::string& text);
LResult send_dialog_item_message(Hwnd dialog, int control_id, uint32_t message, WParam wparam, LParam lparam);

// Posting and sending.
bool post_message(Hwnd window, uint32_t message, WParam wparam, LParam lparam);
bool post_thread_message(ThreadId thread, uint32_t message, WParam wparam, LParam lparam);
void post_quit_message(int exit_code);
// Calls the window procedure directly on the calling thread.
LResult send_message(Hwnd window, uint32_t message, WParam wparam, LParam lparam);

// Receiving, on the calling thread's queue.
//
// A thread's queue is made by its first call; while the process is out of
// descriptors it cannot be, and every call fails the way it says (post false,
// peek false, get -1, set_timer 0, create_window nullptr, wake_descriptor -1)
// until a later call finds descriptors again.
// Removes (or, remove=false, only looks at) the next message, if any; never
// waits. Due timers and socket readiness are turned into messages first.
bool peek_message(Message* out, bool remove = true);
// Calls the procedure of the message's window; thread messages go nowhere.
LResult dispatch_message(const Message& msg);
// Sleeps until a message waits on the calling thread's queue, or timeout_ms
// passes (-1: no limit). Returns true when a message waits. The sleep goes
// through the clock (wait_epoll; wait beside a foreign loop's descriptors), so
// it costs no CPU and a test clock can skip it.
// Without a queue it sleeps its time and returns false; with no limit it
// returns false at once.
bool wait_message(int timeout_ms);
// The classic loop step: waits for a message and removes it. 1 for a
// message, 0 for quit, -1 when the thread's queue cannot be made.
int get_message(Message* out);

// Timers: kMsgTimer with wparam = id arrives every interval_ms.
uintptr_t set_timer(Hwnd window, uintptr_t id, uint32_t interval_ms);
bool kill_timer(Hwnd window, uintptr_t id);

// Foreign event loops (a Qt program). The program registers a pump that runs
// its own pending events; library waits call it while they wait. The program
// watches wake_descriptor(): it turns readable while platform messages (or
// socket readiness, or due timers) wait on this thread, and the program then
// runs peek_message/dispatch_message until none are left.
struct ForeignLoop {
  void (*pump)(void* context) = nullptr;
  void* context = nullptr;
  // Descriptors the foreign loop itself waits on (its display connection);
  // library waits wake when they turn readable, then call pump.
  std::vector<int> descriptors;
  // Longest sleep of a library wait between two pumps, in milliseconds.
  int max_sleep_ms = 10;
};
bool set_foreign_loop(const ForeignLoop& loop);  // for the calling thread; false without a queue
void clear_foreign_loop();
int wake_descriptor();  // of the calling thread's queue; -1 without one

// Descriptor watches, the ground of socket notifications (sockets.h). A
// service asks the queue of a window's thread to watch a descriptor for the
// epoll events given; when it turns ready, the queue calls the handler on its
// own thread while it collects (inside peek_message and wait_message), and
// the handler posts whatever messages the readiness means. Events 0 keep the
// watch but stop watching (the descriptor leaves the poll set, so a socket
// that stays ready costs nothing until it is watched again). The key names
// the watch within its queue and reaches the handler. False when the window's
// queue is gone (errno EINVAL) or epoll cannot watch the descriptor (errno as
// epoll gave it); no watch is left then.
using WatchHandler = void (*)(uint64_t key, uint32_t ready_events, void* context);
bool watch_descriptor(Hwnd window, int fd, uint64_t key, uint32_t events,
                      WatchHandler handler, void* context);
// Changes the events of a watch; false when the window's queue is gone or no
// such watch exists (errno EINVAL), or epoll refused (the watch then keeps
// its events).
bool set_watch_events(Hwnd window, uint64_t key, uint32_t events);
// Removes the watch; call it before the descriptor is closed.
void unwatch_descriptor(Hwnd window, uint64_t key);

// Cursor and mouse capture, used around waits that the user must see.
enum class CursorShape { Arrow, Wait };
void set_cursor(CursorShape shape);
CursorShape current_cursor();
Hwnd set_capture(Hwnd window);   // returns the previous capture window
void release_capture();
Hwnd capture_window();
// A GUI program routes cursor and capture to its toolkit.
struct CursorHooks {
  void (*set_cursor)(CursorShape, void* context) = nullptr;
  void (*set_capture)(Hwnd, void* context) = nullptr;
  void (*release_capture)(void* context) = nullptr;
  void* context = nullptr;
};
void set_cursor_hooks(const CursorHooks& hooks);

}  // namespace corvane::platform
