// The launcher's process start: fork, a new session, the nice value, only the
// line's descriptor handed down, exec of the interpreter; a refused exec
// comes back to the parent as its errno.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "linedrv/launcher/launcher.h"

namespace corvane::linedrv {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Highest descriptor number the fallback marks, when the kernel has no
// close_range (read before the fork: sysconf is not safe after it).
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return limit.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

// In the child: nothing but async-signal-safe calls until exec.
[[noreturn]] void run_child(const LaunchRequest& request, char* const* argv, char* const* envp,
                            int report_fd, int fd_limit) {
  // Signals as a fresh program expects them: none blocked, none ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);

  ::setsid();  // the program's own console: a session of its own
  const int nice = nice_value(request.priority);
  if (nice != 0) ::setpriority(PRIO_PROCESS, 0, nice);  // refused: stays as the caller runs

  // None of the caller's descriptors but the standard three and the line.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0)
    for (int fd = 3; fd < fd_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (request.hot_descriptor >= 0) ::fcntl(request.hot_descriptor, F_SETFD, 0);

  ::execve(request.interpreter.c_str(), argv, envp);
  const int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int start_process(const LaunchRequest& request, pid_t* pid) {
  std::vector<char*> argv = pointers(request.arguments);
  std::vector<char*> envp = pointers(request.environment);
  const int fd_limit = descriptor_limit();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) run_child(request, argv.data(), envp.data(), report[1], fd_limit);

  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // The exec was refused: the child has ended; reap it.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ENOEXEC;
  }
  *pid = child;
  return 0;
}

}  // namespace corvane::linedrv
