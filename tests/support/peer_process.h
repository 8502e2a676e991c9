// A peer program (lrzsz, the pace relay, the telnet caller) run beside a test
// or benchmark: started in a folder of its own with a given descriptor as its
// standard input and output, waited for with a limit, killed if left running.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvane::testing_support {

class PeerProcess {
 public:
  struct Options {
    std::string folder;      // where it runs; empty: here
    int stdio = -1;          // its standard input and output; -1: /dev/null
    std::string error_file;  // its standard error; empty: /dev/null
  };

  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }

  // Starts argv[0] (looked up on PATH) in a session of its own; no other
  // descriptor of this process goes with it.
  bool start(const std::vector<std::string>& argv, const Options& options) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      const int io = options.stdio >= 0 ? options.stdio : null;
      const int err = options.error_file.empty()
                          ? null
                          : ::open(options.error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(io, 0);
      ::dup2(io, 1);
      ::dup2(err >= 0 ? err : null, 2);
      ::close_range(3, ~0U, 0);
      if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    exited_ = false;
    return pid_ > 0;
  }

  bool running() {
    if (pid_ <= 0 || exited_) return false;
    reap(false);
    return !exited_;
  }

  // The exit status (128 + signal for a killed program), or -1 when it has
  // not ended within timeout_ms.
  int wait(int timeout_ms) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      if (!running()) return status_;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= timeout_ms) return -1;
      ::usleep(5000);
    }
  }

  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  int status() const { return status_; }
  // CPU seconds (user + system) the program used, once it has ended.
  double cpu_seconds() const { return cpu_; }

 private:
  void reap(bool block) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, block ? 0 : WNOHANG, &usage) != pid_) return;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    cpu_ = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  }

  pid_t pid_ = -1;
  bool exited_ = true;
  int status_ = -1;
  double cpu_ = 0;
};

}  // namespace corvane::testing_support
