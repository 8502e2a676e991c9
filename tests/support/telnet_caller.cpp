// A telnet caller for tests and benchmarks: connects to a telnet node, waits
// for the node's answer, and runs a program (rz, sz, ...) on the connection,
// undoubling 255 and dropping telnet commands on the way in, doubling 255 on
// the way out, as a terminal program running a transfer over telnet does.
//
// Usage: telnet_caller PORT [--expect TEXT | --send TEXT | --finally TEXT]... [--] PROGRAM [ARGUMENTS...]
// Connects to 127.0.0.1:PORT. Before the program starts, the steps play the
// caller's part of a host's dialogue in order: --expect waits (at most 10 s)
// until TEXT has come since the last expected text, --send types TEXT ("\r"
// and "\n" in it are a carriage return and a line feed); what came after
// the last expected text goes to the program first; --finally types TEXT
// once the program has ended (a goodbye to the host). The exit status is the
// program's (125 when the connection, a step or the program failed). After
// the program ends, the caller keeps the connection until the node closes it
// (at most 10 s), as a user's terminal stays on line after a transfer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kWill = 251, kDont = 254;
constexpr int kAnswerWaitMs = 10000;
constexpr int kExpectWaitMs = 10000;
constexpr int kLingerMs = 10000;

// Telnet bytes from the node, as a client decodes them.
class TelnetDecoder {
 public:
  // Appends the data bytes of `in` to `out`.
  void decode(const uint8_t* in, size_t n, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = in[i];
      switch (state_) {
        case State::Data:  // plain data, or the start of a command
          if (b == kIac) state_ = State::Iac;
          else out->push_back(static_cast<char>(b));
          break;
        case State::Iac:  // 255 255 is a data 255; WILL..DONT take an option
          if (b == kIac) {
            out->push_back(static_cast<char>(kIac));
            state_ = State::Data;
          } else if (b >= kWill && b <= kDont) {
            state_ = State::Option;
          } else {
            state_ = State::Data;  // a two-byte command
          }
          break;
        case State::Option:  // the option byte of a negotiation
          state_ = State::Data;
          answered_ = true;
          break;
      }
    }
  }
  bool answered() const { return answered_; }

 private:
  enum class State { Data, Iac, Option };
  State state_ = State::Data;
  bool answered_ = false;
};

// Both ends are blocking sockets: a send waits for room.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

pid_t start_program(char** argv, int* program_end) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pair[1], 0);
    ::dup2(pair[1], 1);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  ::close(pair[1]);
  *program_end = pair[0];
  return pid;
}

// "\r" and "\n" as the characters they name.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out.push_back(text[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Step {
  bool expect;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: telnet_caller PORT [--expect TEXT | --send TEXT | --finally TEXT]... [--] PROGRAM [ARGUMENTS...]\n");
    return 125;
  }
  std::vector<Step> steps;
  std::string finally;
  int first = 2;
  for (; first + 1 < argc; first += 2) {
    const std::string option = argv[first];
    if (option == "--expect" || option == "--send") steps.push_back({option == "--expect", unescape(argv[first + 1])});
    else if (option == "--finally") finally = unescape(argv[first + 1]);
    else break;
  }
  if (first < argc && std::string(argv[first]) == "--") ++first;
  if (first >= argc) {
    std::fprintf(stderr, "telnet_caller: no program to run\n");
    return 125;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int sock = connect_to(static_cast<uint16_t>(std::atoi(argv[1])));
  if (sock < 0) {
    std::perror("telnet_caller: connect");
    return 125;
  }

  // The node's first bytes are its answer (IAC WILL ECHO): the program
  // starts only then, as a user starts a transfer once the host is there.
  TelnetDecoder decoder;
  std::string early;
  uint8_t buffer[16384];
  for (int waited = 0; !decoder.answered(); waited += 100) {
    if (waited >= kAnswerWaitMs) {
      std::fprintf(stderr, "telnet_caller: the node never answered\n");
      return 125;
    }
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) return 125;
    decoder.decode(buffer, size_t(n), &early);
  }

  // The dialogue: what the node sends is looked through for each expected
  // text; the rest after the last one is the program's.
  for (const Step& step : steps) {
    if (!step.expect) {
      if (!write_all(sock, step.text.data(), step.text.size())) return 125;
      continue;
    }
    for (int waited = 0;; waited += 100) {
      const size_t at = early.find(step.text);
      if (at != std::string::npos) {
        early.erase(0, at + step.text.size());
        break;
      }
      if (waited >= kExpectWaitMs) {
        std::fprintf(stderr, "telnet_caller: \"%s\" never came; the node sent: %s\n", step.text.c_str(),
                     early.c_str());
        return 125;
      }
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) {
        std::fprintf(stderr, "telnet_caller: the node hung up before \"%s\"\n", step.text.c_str());
        return 125;
      }
      decoder.decode(buffer, size_t(n), &early);
    }
  }

  int program = -1;
  const pid_t pid = start_program(argv + first, &program);
  if (pid < 0) return 125;
  if (!early.empty() && !write_all(program, early.data(), early.size())) return 125;

  bool socket_open = true, program_open = true;
  std::string out;
  while (program_open) {
    pollfd p[2] = {{program, POLLIN, 0}, {socket_open ? sock : -1, POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) {
      const ssize_t n = ::read(program, buffer, sizeof buffer);
      if (n <= 0) {
        program_open = false;
      } else {
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
          out.push_back(static_cast<char>(buffer[i]));
          if (buffer[i] == kIac) out.push_back(static_cast<char>(kIac));
        }
        if (socket_open && !write_all(sock, out.data(), out.size())) socket_open = false;
      }
    }
    if (socket_open && p[1].revents != 0) {
      const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) {
        socket_open = false;
        ::shutdown(program, SHUT_WR);  // the program sees its input end
      } else {
        out.clear();
        decoder.decode(buffer, size_t(n), &out);
        if (!out.empty()) write_all(program, out.data(), out.size());
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(program);
  if (socket_open && !finally.empty()) write_all(sock, finally.data(), finally.size());

  // Stay on line until the node hangs up.
  for (int waited = 0; socket_open && waited < kLingerMs; waited += 100) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(sock, buffer, sizeof buffer, 0) <= 0) socket_open = false;
  }
  ::close(sock);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
