// Tests of the socket error names and the errno mapping.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/socket_errors.h"

namespace corvane::platform {
namespace {

struct NameCase {
  int number;
  const char* name;
};
// Prints only the number, so a failing case names its error number.
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.number; }


class SocketErrorName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SocketErrorName, IsTheTablesText) {
  EXPECT_EQ(socket_error_name(GetParam().number), GetParam().name);
}

// 0 gives an empty name; 10035 to 10071 and 10101 have names, while 10034, 10102 and -1 fall
// outside and get the UNKNOWN ERROR text with the number.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketErrorName,
    ::testing::Values(NameCase{0, ""}, NameCase{10035, "WSAEWOULDBLOCK"},
                      NameCase{10036, "WSAEINPROGRESS"}, NameCase{10048, "WSAEADDRINUSE"},
                      NameCase{10054, "WSAECONNRESET"}, NameCase{10061, "WSAECONNREFUSED"},
                      NameCase{10071, "WSAEREMOTE"}, NameCase{10101, "WSAEDISCON"},
                      NameCase{10004, "UNKNOWN ERROR (10004)"}, NameCase{10009, "UNKNOWN ERROR (10009)"},
                      NameCase{-1, "UNKNOWN ERROR (-1)"}, NameCase{10034, "UNKNOWN ERROR (10034)"},
                      NameCase{10102, "UNKNOWN ERROR (10102)"}));

TEST(SocketErrorNames, NumbersBetweenTheTwoBlocksFallBack) {
  // Every number from 10072 to 10100, between the last name of the first block and 10101, gets the
  // fallback text.
  for (int n = 10072; n <= 10100; ++n)
    EXPECT_EQ(socket_error_name(n), "UNKNOWN ERROR (" + std::to_string(n) + ")");
}

TEST(SocketErrorNames, ConcurrentCallersNeverSeeEachOthersNumber) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i, &wrong] {
      for (int j = 0; j < 5000; ++j) {
        // Each thread uses its own range of 5000 numbers starting at 20000 + 10000*i, so no two
        // threads ask for the same number and any text carrying another thread's number counts as
        // wrong.
        int n = 20000 + i * 10000 + j;
        if (socket_error_name(n) != "UNKNOWN ERROR (" + std::to_string(n) + ")") ++wrong[i];
      }
    });
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(SocketErrorNames, ErrnoMapsToTheSocketNumbers) {
  EXPECT_EQ(socket_error_from_errno(0), 0);
  EXPECT_EQ(socket_error_from_errno(EWOULDBLOCK), kWSAEWOULDBLOCK);
  // EAGAIN and EWOULDBLOCK map to the same number, 10035.
  EXPECT_EQ(socket_error_from_errno(EAGAIN), 10035);
  EXPECT_EQ(socket_error_from_errno(ECONNRESET), 10054);
  EXPECT_EQ(socket_error_from_errno(ECONNREFUSED), 10061);
  EXPECT_EQ(socket_error_from_errno(EADDRINUSE), 10048);
  EXPECT_EQ(socket_error_from_errno(EINTR), 10004);
  EXPECT_EQ(socket_error_from_errno(EBADF), 10009);
  EXPECT_EQ(socket_error_from_errno(EINVAL), 10022);
  // A broken pipe is reported as a connection reset, 10054.
  EXPECT_EQ(socket_error_from_errno(EPIPE), 10054);
  // An errno with no entry of its own maps to 10000 plus its value.
  EXPECT_EQ(socket_error_from_errno(ENOENT), 10000 + ENOENT);
}

}  // namespace
}  // namespace corvane::platform
