// Tests of the socket library: binding by name, start-up counting, blocking
// and non-blocking calls with their error numbers, select, names, options,
// and the asynchronous-select notifications with their re-arming.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_loader.h"
#include "platform/message_loop.h"
#include "platform/socket_errors.h"
#include "platform/sockets.h"

namespace corvane::platform {
namespace {

// Builds an IPv4 loopback address with the port in network order; port 0 lets the system choose
// one when binding.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ws_htons(port);
  a.sin_addr.s_addr = ws_inet_addr("127.0.0.1");
  return a;
}

const sockaddr* as_address(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Returns 0 when the name cannot be read, which callers cannot tell from an unbound socket.
uint16_t local_port(Socket s) {
  sockaddr_in a{};
  int32_t n = sizeof a;
  if (ws_getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ws_ntohs(a.sin_port);
}

// Binds to port 0 and reads back the port the system chose; backlog 5. Returns kInvalidSocket if
// bind or listen fails.
Socket make_listener(uint16_t* port) {
  Socket s = ws_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (ws_bind(s, as_address(a), sizeof a) != 0 || ws_listen(s, 5) != 0) return kInvalidSocket;
  *port = local_port(s);
  return s;
}

// Connects with a plain blocking call.
Socket connect_to(uint16_t port) {
  Socket s = ws_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (ws_connect(s, as_address(a), sizeof a) != 0) {
    ws_closesocket(s);
    return kInvalidSocket;
  }
  return s;
}

// Repeats sends until every byte is gone, since one send may take only part; any send returning 0
// or less gives -1.
int32_t send_all(Socket s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int32_t n = ws_send(s, data.data() + done, int32_t(data.size() - done), 0);
    if (n <= 0) return -1;
    done += size_t(n);
  }
  return int32_t(done);
}

// Stops early when recv returns 0 (the peer closed) or fails, so the result may be shorter than
// count; callers compare the whole string.
std::string recv_exactly(Socket s, size_t count) {
  std::string out;
  char buf[65536];
  while (out.size() < count) {
    int32_t n = ws_recv(s, buf, int32_t(std::min(sizeof buf, count - out.size())), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Fills n bytes from a linear congruential sequence started from seed, taking the top byte of each
// step; the same seed always gives the same bytes, and different seeds give different streams.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

TEST(SocketLibrary, IsBoundByNameWithAllItsEntriesAndHonoursTheLoaderFaults) {
  LibraryHandle lib = load_library("wsock32.dll");
  ASSERT_NE(lib, nullptr);
  // Every listed entry must resolve through the loaded handle to the same address that
  // socket_library_symbol gives.
  for (const char* name : kSocketEntryNames) {
    void* address = find_symbol(lib, name);
    EXPECT_NE(address, nullptr) << name;
    EXPECT_EQ(address, socket_library_symbol(name)) << name;
  }
  EXPECT_EQ(find_symbol(lib, "WSAIoctl"), nullptr);
  // Entry names are matched exactly, while the library name itself is matched in any case, as
  // WSOCK32.DLL below shows.
  EXPECT_EQ(find_symbol(lib, "RECV"), nullptr);  // entry names are exact
  using Recv = decltype(&ws_recv);
  EXPECT_EQ(reinterpret_cast<Recv>(find_symbol(lib, "recv")), &ws_recv);

  // Hiding one entry leaves the others resolvable; clear_library_faults undoes this and the forced
  // load failure so later tests are unaffected.
  hide_library_symbol(kSocketLibraryName, "gethostbyname");
  EXPECT_EQ(find_symbol(lib, "gethostbyname"), nullptr);
  EXPECT_NE(find_symbol(lib, "socket"), nullptr);
  free_library(lib);
  fail_library_load(kSocketLibraryName);
  EXPECT_EQ(load_library("WSOCK32.DLL"), nullptr);
  clear_library_faults();
}

TEST(SocketLibrary, StartUpAndCleanUpAreCounted) {
  // The count is compared with its starting value, since earlier tests may already have started
  // the library.
  const int32_t base = ws_startup_count();
  SocketLibraryData data;
  EXPECT_EQ(ws_startup(0x0101, &data), 0);
  EXPECT_EQ(data.version, 0x0101);
  EXPECT_EQ(data.high_version, 0x0202);
  // A request above the highest supported version is granted the highest, 0x0202.
  EXPECT_EQ(ws_startup(0x0909, &data), 0);
  EXPECT_EQ(data.version, 0x0202);
  EXPECT_EQ(ws_startup(0x0001, &data), kWsaVersionNotSupported);  // 1.0 is too old
  // The refused 1.0 request is not counted, so only two start-ups are added.
  EXPECT_EQ(ws_startup_count(), base + 2);
  EXPECT_EQ(ws_cleanup(), 0);
  EXPECT_EQ(ws_cleanup(), 0);
  EXPECT_EQ(ws_startup_count(), base);
  // An extra clean-up can only be checked when nothing else had started the library.
  if (base == 0) {
    EXPECT_EQ(ws_cleanup(), kSocketError);
    EXPECT_EQ(ws_get_last_error(), kWSANOTINITIALISED);
  }
}

TEST(SocketLibrary, BlockingSocketsCarryDataBothWaysIntact) {
  uint16_t port;
  Socket listener = make_listener(&port);
  ASSERT_NE(listener, kInvalidSocket);
  Socket client = connect_to(port);
  ASSERT_NE(client, kInvalidSocket);
  sockaddr_in peer{};
  int32_t peer_length = sizeof peer;
  Socket server = ws_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_EQ(ws_ntohs(peer.sin_port), local_port(client));
  EXPECT_EQ(peer.sin_addr.s_addr, ws_inet_addr("127.0.0.1"));

  // 300000 bytes go each way at once, with the server reading and writing in separate threads, so
  // neither side stalls waiting for the other to drain its socket buffers.
  const std::string up = pattern(300000, 1), down = pattern(300000, 2);
  std::string got_up;
  std::thread reader([&] { got_up = recv_exactly(server, up.size()); });
  std::thread writer([&] { EXPECT_EQ(send_all(server, down), int32_t(down.size())); });
  EXPECT_EQ(send_all(client, up), int32_t(up.size()));
  const std::string got_down = recv_exactly(client, down.size());
  reader.join();
  writer.join();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);

  EXPECT_EQ(ws_closesocket(client), 0);
  EXPECT_EQ(recv_exactly(server, 1), "");  // the peer's close reads as 0 bytes
  // A handle that has been closed is refused with ENOTSOCK, by closesocket and by recv alike.
  EXPECT_EQ(ws_closesocket(client), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAENOTSOCK);
  char b;
  EXPECT_EQ(ws_recv(client, &b, 1, 0), kSocketError);  // a closed handle is never reused
  EXPECT_EQ(ws_get_last_error(), kWSAENOTSOCK);
  ws_closesocket(server);
  ws_closesocket(listener);
}

TEST(SocketLibrary, FailuresCarryTheLibrarysErrorNumbersPerThread) {
  uint16_t port;
  Socket listener = make_listener(&port);
  ws_closesocket(listener);  // nobody listens there now
  Socket s = ws_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // The listener was just closed, so connecting to its port is refused.
  EXPECT_EQ(ws_connect(s, as_address(a), sizeof a), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAECONNREFUSED);
  // A new thread starts with last error 0 and its failure does not change the main thread's, which
  // still reads ECONNREFUSED afterwards.
  std::thread([] {
    EXPECT_EQ(ws_get_last_error(), 0);  // another thread's last error is its own
    EXPECT_EQ(ws_socket(99, SOCK_STREAM, 0), kInvalidSocket);
    EXPECT_EQ(ws_get_last_error(), kWSAEAFNOSUPPORT);
  }).join();
  EXPECT_EQ(ws_get_last_error(), kWSAECONNREFUSED);
  ws_closesocket(s);

  // Non-blocking receive with nothing there, sends into a dead or shut
  // connection (never a SIGPIPE).
  listener = make_listener(&port);
  Socket client = connect_to(port);
  Socket server = ws_accept(listener, nullptr, nullptr);
  uint32_t on = 1;
  ASSERT_EQ(ws_ioctlsocket(client, kFionbio, &on), 0);
  char buf[16];
  EXPECT_EQ(ws_recv(client, buf, sizeof buf, 0), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAEWOULDBLOCK);
  ASSERT_EQ(ws_shutdown(client, kShutSend), 0);
  EXPECT_EQ(ws_send(client, "x", 1, 0), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAESHUTDOWN);

  // After the client closes, the first sends from the server may still succeed; it keeps sending,
  // up to 50 times 5 ms apart, until the peer's reset makes one fail, and either reset or aborted
  // is accepted. The process surviving shows no SIGPIPE was raised.
  ws_closesocket(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int32_t result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = ws_send(server, "data", 4, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result, kSocketError);
  EXPECT_TRUE(ws_get_last_error() == kWSAECONNRESET || ws_get_last_error() == kWSAECONNABORTED)
      << ws_get_last_error();
  ws_closesocket(server);
  ws_closesocket(listener);
}

TEST(SocketLibrary, ClosingASocketWakesACallBlockedOnItInAnotherThread) {
  uint16_t port;
  Socket listener = make_listener(&port);
  Socket accepted = 0;
  int32_t accept_error = 0;
  std::thread acceptor([&] {
    accepted = ws_accept(listener, nullptr, nullptr);
    accept_error = ws_get_last_error();
  });
  // The 50 ms sleep is meant to let the other thread be inside accept before the close; the
  // blocked call then returns kInvalidSocket with WSAEINTR.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ws_closesocket(listener), 0);
  acceptor.join();
  EXPECT_EQ(accepted, kInvalidSocket);
  EXPECT_EQ(accept_error, kWSAEINTR);

  listener = make_listener(&port);
  Socket client = connect_to(port);
  Socket server = ws_accept(listener, nullptr, nullptr);
  int32_t got = 1, error = 0;
  std::thread receiver([&] {
    char b;
    got = ws_recv(server, &b, 1, 0);
    error = ws_get_last_error();
  });
  // The same holds for a blocked recv: closing its socket makes it fail with WSAEINTR.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ws_closesocket(server);
  receiver.join();
  EXPECT_EQ(got, kSocketError);
  EXPECT_EQ(error, kWSAEINTR);
  ws_closesocket(client);
  ws_closesocket(listener);
}

TEST(SocketLibrary, SelectReportsReadyAcceptsReadsAndWrites) {
  uint16_t port;
  Socket listener = make_listener(&port);
  SocketSet r;
  socket_set_add(r, listener);
  timeval zero{0, 0};
  // A select that times out also empties the set, which is why the set is rebuilt before the next
  // select.
  EXPECT_EQ(ws_select(0, &r, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(r.count, 0u);
  Socket client = connect_to(port);
  r = SocketSet{};
  socket_set_add(r, listener);
  timeval five{5, 0};
  EXPECT_EQ(ws_select(0, &r, nullptr, nullptr, &five), 1);
  EXPECT_TRUE(socket_set_contains(r, listener));
  Socket server = ws_accept(listener, nullptr, nullptr);
  ASSERT_EQ(ws_send(server, "abc", 3, 0), 3);
  SocketSet rr, ww;
  socket_set_add(rr, client);
  socket_set_add(ww, client);
  // The count is 2 because the client is ready in both sets.
  EXPECT_EQ(ws_select(0, &rr, &ww, nullptr, &five), 2);
  EXPECT_TRUE(socket_set_contains(rr, client));
  EXPECT_TRUE(socket_set_contains(ww, client));
  SocketSet none;
  // A select with no socket in any set is refused with EINVAL.
  EXPECT_EQ(ws_select(0, &none, nullptr, nullptr, &zero), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAEINVAL);
  for (Socket s : {client, server, listener}) ws_closesocket(s);
}

TEST(SocketLibrary, AddressesAndNames) {
  EXPECT_EQ(ws_inet_addr("127.0.0.1"), ws_htonl(0x7f000001u));
  EXPECT_EQ(ws_inet_addr("10.1.2.3"), ws_htonl(0x0a010203u));
  // An octet above 255, a non-digit or a null pointer all give INADDR_NONE.
  EXPECT_EQ(ws_inet_addr("256.1.1.1"), INADDR_NONE);
  EXPECT_EQ(ws_inet_addr("1.2.3.x"), INADDR_NONE);
  EXPECT_EQ(ws_inet_addr(nullptr), INADDR_NONE);
  in_addr a{ws_inet_addr("192.168.100.7")};
  EXPECT_STREQ(ws_inet_ntoa(a), "192.168.100.7");
  EXPECT_EQ(ws_ntohs(ws_htons(0x1234)), 0x1234);
  EXPECT_EQ(ws_ntohl(ws_htonl(0x12345678u)), 0x12345678u);

  hostent* h = ws_gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  uint32_t first;
  std::memcpy(&first, h->h_addr_list[0], 4);
  EXPECT_EQ(first, ws_inet_addr("127.0.0.1"));

  // An unknown host gives null, with any of three lookup errors accepted since which one depends
  // on the resolver.
  EXPECT_EQ(ws_gethostbyname("no-such-host.invalid"), nullptr);
  const int32_t e = ws_get_last_error();
  EXPECT_TRUE(e == kWsaHostNotFound || e == kWsaTryAgain || e == kWsaNoData) << e;
}

TEST(SocketLibrary, OptionsTakeShortValuesInTheLibrarysNumbering) {
  Socket s = ws_socket(AF_INET, SOCK_STREAM, 0);
  // Option values are passed as 2-byte shorts; get then reports them as a 32-bit 1.
  const int16_t on = 1;
  int32_t value = 0, length = sizeof value;
  ASSERT_EQ(ws_setsockopt(s, kSolSocket, kSoReuseAddr, reinterpret_cast<const char*>(&on), 2), 0);
  ASSERT_EQ(ws_getsockopt(s, kSolSocket, kSoReuseAddr, reinterpret_cast<char*>(&value), &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(ws_setsockopt(s, kIpProtoTcp, kTcpNoDelay, reinterpret_cast<const char*>(&on), 2), 0);
  ASSERT_EQ(ws_getsockopt(s, kIpProtoTcp, kTcpNoDelay, reinterpret_cast<char*>(&value), &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(ws_setsockopt(s, kSolSocket, kSoOobInline, reinterpret_cast<const char*>(&on), 2), 0);
  const int16_t off = 0;
  // Turning SO_DONTLINGER off is accepted but reads back as 1, so closing stays graceful.
  ASSERT_EQ(ws_setsockopt(s, kSolSocket, kSoDontLinger, reinterpret_cast<const char*>(&off), 2), 0);
  ASSERT_EQ(ws_getsockopt(s, kSolSocket, kSoDontLinger, reinterpret_cast<char*>(&value), &length), 0);
  EXPECT_EQ(value, 1);  // closing stays graceful and in the background
  // An option number the library does not know gives ENOPROTOOPT, and a null value pointer gives
  // EFAULT.
  EXPECT_EQ(ws_setsockopt(s, kSolSocket, 0x7777, reinterpret_cast<const char*>(&on), 2), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAENOPROTOOPT);
  EXPECT_EQ(ws_setsockopt(s, kSolSocket, kSoReuseAddr, nullptr, 2), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAEFAULT);
  ws_closesocket(s);
}

// ---- notifications --------------------------------------------------------

struct Note {
  // The window message number the note was sent with.
  uint32_t message;
  Socket socket;
  int32_t event;
  int32_t error;
  // The thread that dispatched the note, which the last test compares with the window's owner.
  ThreadId thread;
};

// Guards the notes, since a window owned by a worker thread records them there while the main
// thread reads them.
std::mutex g_notes_mutex;
std::vector<Note> g_notes;

LResult note_proc(Hwnd, uint32_t m, WParam wp, LParam lp) {
  std::lock_guard<std::mutex> lock(g_notes_mutex);
  // wParam carries the socket and lParam the event and its error, split out by select_event and
  // select_error.
  g_notes.push_back(Note{m, Socket(wp), select_event(lp), select_error(lp), current_thread_id()});
  return 1;
}

// One message per socket role, so each note can be checked against the role it was sent for.
constexpr uint32_t kListenerMsg = kMsgUser + 500;
constexpr uint32_t kClientMsg = kMsgUser + 501;
constexpr uint32_t kServerMsg = kMsgUser + 502;

class Notifications : public ::testing::Test {
 protected:
  // The class is registered once for the whole suite; each test creates and destroys its own
  // window.
  static void SetUpTestSuite() { register_window_class("SocketNotes", &note_proc); }
  void SetUp() override {
    window = create_window("SocketNotes");
    ASSERT_NE(window, nullptr);
    clear();
    listener = make_listener(&port);
    ASSERT_NE(listener, kInvalidSocket);
  }
  void TearDown() override {
    // 0 marks a socket this test never made or already closed; only the others are closed.
    for (Socket s : {listener, client, server})
      if (s && s != kInvalidSocket) ws_closesocket(s);
    // Dispatches whatever is still queued before the window goes away.
    pump(0);
    destroy_window(window);
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    g_notes.clear();
  }
  static std::vector<Note> notes() {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    return g_notes;
  }
  // Dispatches for a while (real time), or until a note of the event for
  // the socket has arrived.
  void pump(int ms, Socket s = 0, int32_t event = 0) {
    // ms of 0 gives a single pass; event 0 means run for the full time with no early return.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Message m;
      while (peek_message(&m, true)) dispatch_message(m);
      if (event && has(s, event)) return;
      if (std::chrono::steady_clock::now() >= end) return;
      // Sleeps until the message queue's wake descriptor is readable, or at most 10 ms, before the
      // next round.
      pollfd p{wake_descriptor(), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }
  static int count(Socket s, int32_t event) {
    int n = 0;
    for (const Note& note : notes()) n += note.socket == s && note.event == event;
    return n;
  }
  static bool has(Socket s, int32_t event) { return count(s, event) > 0; }
  static Note first(Socket s, int32_t event) {
    for (const Note& note : notes())
      if (note.socket == s && note.event == event) return note;
    // A zeroed note when none matches, so its fields read as 0.
    return Note{};
  }
  // A connected pair: the client selected before connecting, the server
  // accepted on its accept note and selected for read, write and close.
  void connect_pair() {
    ASSERT_EQ(ws_async_select(listener, window, kListenerMsg, kEventAccept | kEventClose), 0);
    client = ws_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ws_async_select(client, window, kClientMsg,
                              kEventRead | kEventWrite | kEventConnect | kEventClose), 0);
    sockaddr_in a = loopback(port);
    // The selected client is non-blocking, so connect may return at once with WOULDBLOCK; any
    // other failure stops the test.
    int32_t rc = ws_connect(client, as_address(a), sizeof a);
    if (rc != 0) {
      ASSERT_EQ(ws_get_last_error(), kWSAEWOULDBLOCK);
    }
    // The server is only accepted after the listener's accept note has come, then selected, and
    // both sides are waited on for their first write note.
    pump(5000, listener, kEventAccept);
    ASSERT_TRUE(has(listener, kEventAccept));
    server = ws_accept(listener, nullptr, nullptr);
    ASSERT_NE(server, kInvalidSocket);
    ASSERT_EQ(ws_async_select(server, window, kServerMsg, kEventRead | kEventWrite | kEventClose), 0);
    pump(5000, client, kEventWrite);
    pump(5000, server, kEventWrite);
  }

  Hwnd window = nullptr;
  uint16_t port = 0;
  Socket listener = 0, client = 0, server = 0;
};

TEST_F(Notifications, ConnectAcceptAndWriteArriveInTheLibrarysOrder) {
  connect_pair();
  std::vector<int32_t> client_events;
  for (const Note& n : notes())
    if (n.socket == client) client_events.push_back(n.event);
  ASSERT_GE(client_events.size(), 2u);
  // The client's first note is connect and the next is write.
  EXPECT_EQ(client_events[0], kEventConnect);
  EXPECT_EQ(client_events[1], kEventWrite);
  EXPECT_EQ(first(client, kEventConnect).error, 0);
  EXPECT_EQ(first(client, kEventConnect).message, kClientMsg);
  EXPECT_EQ(first(listener, kEventAccept).message, kListenerMsg);
  // The accept note is dispatched on the thread that owns the window, here the test's own thread.
  EXPECT_EQ(first(listener, kEventAccept).thread, current_thread_id());
  EXPECT_TRUE(has(server, kEventWrite));
  // Write is told once, until a send would block.
  pump(50);
  // A further 50 ms of dispatching brings no second write or accept note.
  EXPECT_EQ(count(client, kEventWrite), 1);
  EXPECT_EQ(count(listener, kEventAccept), 1);
}

TEST_F(Notifications, ReadIsReArmedByEachReceive) {
  connect_pair();
  ASSERT_EQ(send_all(client, "0123456789"), 10);
  pump(5000, server, kEventRead);
  ASSERT_EQ(count(server, kEventRead), 1);
  pump(50);
  // Unread data does not bring a second read note.
  EXPECT_EQ(count(server, kEventRead), 1);  // not again without a receive
  // Unread data leaves the queue quiet: nothing keeps the thread awake.
  pollfd p{wake_descriptor(), POLLIN, 0};
  // While the data waits unread, the wake descriptor stays quiet for 50 ms.
  EXPECT_EQ(poll(&p, 1, 50), 0);
  char buf[4];
  // Receiving 4 of the 10 bytes re-arms read, and because 6 remain a second note comes; receiving
  // those 6 empties the socket and brings no third.
  ASSERT_EQ(ws_recv(server, buf, 4, 0), 4);
  pump(5000, server, kEventRead);
  for (int i = 0; i < 100 && count(server, kEventRead) < 2; ++i) pump(10);
  EXPECT_EQ(count(server, kEventRead), 2);  // six bytes still wait
  char rest[16];
  ASSERT_EQ(ws_recv(server, rest, sizeof rest, 0), 6);
  pump(50);
  EXPECT_EQ(count(server, kEventRead), 2);
}

TEST_F(Notifications, CloseWaitsUntilTheDataIsReadAndAResetCarriesItsError) {
  connect_pair();
  ASSERT_EQ(send_all(server, "last words"), 10);
  ASSERT_EQ(ws_closesocket(server), 0);
  // Set to 0 so TearDown does not close the socket a second time.
  server = 0;
  pump(5000, client, kEventRead);
  pump(100);
  // The close note is held back while sent data is still unread.
  EXPECT_FALSE(has(client, kEventClose));  // data first
  EXPECT_EQ(recv_exactly(client, 10), "last words");
  pump(5000, client, kEventClose);
  ASSERT_TRUE(has(client, kEventClose));
  EXPECT_EQ(first(client, kEventClose).error, 0);
  char b;
  // After the data and the close note, recv returns 0, and close is told only once.
  EXPECT_EQ(ws_recv(client, &b, 1, 0), 0);
  pump(50);
  EXPECT_EQ(count(client, kEventClose), 1);

  // An abortive close of the peer.
  ws_closesocket(client);
  client = 0;
  clear();
  connect_pair();
  // Linger on with a zero timeout, as two 2-byte fields, makes the server's close send a reset,
  // which the client's close note carries as ECONNRESET.
  const uint16_t hard[2] = {1, 0};
  ASSERT_EQ(ws_setsockopt(server, kSolSocket, kSoLinger, reinterpret_cast<const char*>(hard), 4), 0);
  ws_closesocket(server);
  server = 0;
  pump(5000, client, kEventClose);
  ASSERT_TRUE(has(client, kEventClose));
  EXPECT_EQ(first(client, kEventClose).error, kWSAECONNRESET);
}

TEST_F(Notifications, AFailedConnectIsToldWithItsError) {
  uint16_t dead_port = port;
  ws_closesocket(listener);
  listener = 0;
  client = ws_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ws_async_select(client, window, kClientMsg, kEventRead | kEventWrite | kEventConnect | kEventClose), 0);
  sockaddr_in a = loopback(dead_port);
  // The result is not checked: the non-blocking connect may return WOULDBLOCK or fail at once, and
  // either way the outcome must come as a connect note.
  ws_connect(client, as_address(a), sizeof a);
  pump(5000, client, kEventConnect);
  ASSERT_TRUE(has(client, kEventConnect));
  EXPECT_EQ(first(client, kEventConnect).error, kWSAECONNREFUSED);
  pump(50);
  // A refused connect brings neither a write nor a close note.
  EXPECT_FALSE(has(client, kEventWrite));
  EXPECT_FALSE(has(client, kEventClose));
}

TEST_F(Notifications, WriteIsToldAgainOnlyAfterASendWouldBlock) {
  connect_pair();
  // The write notes seen so far; the checks below count only new ones.
  const int32_t writes = count(server, kEventWrite);
  std::string chunk(65536, 'z');
  size_t sent = 0;
  for (;;) {
    int32_t n = ws_send(server, chunk.data(), int32_t(chunk.size()), 0);
    if (n < 0) break;
    sent += size_t(n);
    // Stops the loop at 1 GiB should sends never block.
    ASSERT_LT(sent, size_t(1) << 30);
  }
  EXPECT_EQ(ws_get_last_error(), kWSAEWOULDBLOCK);
  pump(50);
  // While the buffer stays full, no new write note comes.
  EXPECT_EQ(count(server, kEventWrite), writes);  // still full
  // The client drains; room comes back and write is told.
  size_t drained = 0;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client drains while notes are dispatched, for up to 10 s, until a new write note comes;
  // exactly one more must arrive.
  while (count(server, kEventWrite) <= writes && std::chrono::steady_clock::now() < end) {
    int32_t n = ws_recv(client, buf, sizeof buf, 0);
    if (n > 0) drained += size_t(n);
    pump(1);
  }
  EXPECT_EQ(count(server, kEventWrite), writes + 1);
  EXPECT_GT(drained, 0u);
}

TEST_F(Notifications, AcceptIsReArmedByAccept) {
  ASSERT_EQ(ws_async_select(listener, window, kListenerMsg, kEventAccept), 0);
  Socket a = connect_to(port);
  Socket b = connect_to(port);
  pump(5000, listener, kEventAccept);
  pump(50);
  // Two pending connections bring a single accept note.
  EXPECT_EQ(count(listener, kEventAccept), 1);
  Socket first_accepted = ws_accept(listener, nullptr, nullptr);
  ASSERT_NE(first_accepted, kInvalidSocket);
  // Each accept re-arms the note while callers still wait; after the second accept none are left,
  // and no third note comes.
  for (int i = 0; i < 500 && count(listener, kEventAccept) < 2; ++i) pump(10);
  EXPECT_EQ(count(listener, kEventAccept), 2);  // the second caller waits
  Socket second_accepted = ws_accept(listener, nullptr, nullptr);
  ASSERT_NE(second_accepted, kInvalidSocket);
  pump(50);
  EXPECT_EQ(count(listener, kEventAccept), 2);
  // A selected socket stays non-blocking.
  uint32_t off = 0;
  // Turning non-blocking off on a selected socket is refused with EINVAL, and accept with nothing
  // pending gives WOULDBLOCK.
  EXPECT_EQ(ws_ioctlsocket(listener, kFionbio, &off), kSocketError);
  EXPECT_EQ(ws_get_last_error(), kWSAEINVAL);
  EXPECT_EQ(ws_accept(listener, nullptr, nullptr), kInvalidSocket);
  EXPECT_EQ(ws_get_last_error(), kWSAEWOULDBLOCK);
  for (Socket s : {a, b, first_accepted, second_accepted}) ws_closesocket(s);
}

TEST_F(Notifications, NotesReachTheThreadThatOwnsTheWindow) {
  std::atomic<Hwnd> remote{nullptr};
  std::atomic<bool> stop{false};
  ThreadId owner = 0;
  std::thread worker([&] {
    // The window is created on the worker, so the worker owns it and must dispatch its notes
    // itself.
    owner = current_thread_id();
    remote = create_window("SocketNotes");
    // wait_message waits up to 20 ms, which lets the worker see stop and destroy its window on its
    // own thread.
    while (!stop) {
      if (wait_message(20)) {
        Message m;
        while (peek_message(&m, true)) dispatch_message(m);
      }
    }
    destroy_window(remote);
  });
  while (!remote) std::this_thread::yield();
  ASSERT_EQ(ws_async_select(listener, remote, kListenerMsg, kEventAccept), 0);
  Socket c = connect_to(port);
  // The main thread only polls the shared notes; it dispatches nothing, so the note can only have
  // come through the worker.
  for (int i = 0; i < 500 && !has(listener, kEventAccept); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  worker.join();
  ASSERT_TRUE(has(listener, kEventAccept));
  // owner is written before the window is published and read only after join, so the comparison
  // sees the worker's thread id.
  EXPECT_EQ(first(listener, kEventAccept).thread, owner);
  EXPECT_NE(owner, current_thread_id());
  ws_closesocket(c);
}

}  // namespace
}  // namespace corvane::platform
