// Tests of the termios serial device over pty pairs, device names and the seam.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/serial_device.h"
#include "platform/serial_settings.h"

namespace corvane::platform {
namespace {

// A pty pair: the test plays the far end on the master side.
class PtyLine : public ::testing::Test {
 protected:
  // Opens a fresh pty pair for each test; path is the slave's name and is what the device under
  // test opens. The test's own comment elsewhere notes that the master's settings are the slave's,
  // so making the master raw also makes the line raw, and bytes the test writes at the master end
  // arrive without echo or translation.
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
  }
  // Closes only descriptors still open; tests that close the master themselves set it to -1 so it
  // is not closed a second time here.
  void TearDown() override {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // The error starts as Other, so the EXPECT only passes if open_serial_device itself writes None.
  std::unique_ptr<SerialDevice> open_device() {
    SerialError error = SerialError::Other;
    auto dev = open_serial_device(path, &error);
    EXPECT_EQ(error, SerialError::None);
    return dev;
  }
  // Waits (in poll, up to 5 s) until the device has n bytes queued.
  bool wait_queued(SerialDevice& dev, uint32_t n) {
    // Up to 500 rounds of at most 10 ms each, about 5 s in all; clear_error is the only way to
    // read the queue counts, and a failing call ends the wait at once.
    SerialQueueState q;
    for (int i = 0; i < 500; ++i) {
      if (!dev.clear_error(&q)) return false;
      if (q.in_queue >= n) return true;
      // The poll result is ignored: it only sleeps until the descriptor may be readable, and the
      // loop reads the count again either way.
      pollfd p{dev.descriptor(), POLLIN, 0};
      poll(&p, 1, 10);
    }
    return false;
  }
  // Gathers master output until n bytes have come, 5 s pass with nothing, or the read hits end or
  // error; it can return fewer than n bytes, which the caller's comparison then shows.
  std::string read_master(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // -1 means closed; TearDown and the tests check it before closing.
  int master = -1, slave = -1;
  std::string path;
};

TEST_F(PtyLine, DataFlowsBothWaysAndQueuesAreCounted) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(dev->setup_queues(3000, 3000));
  char buf[16];
  EXPECT_EQ(dev->read(buf, sizeof buf), 0);  // nothing queued: no wait, no error
  // The length is given as 8 because the literal holds a NUL; the NUL, 0x11 and 0xff bytes show
  // the line does no translation or flow-control filtering.
  ASSERT_EQ(::write(master, "hello\0\x11\xff", 8), 8);
  ASSERT_TRUE(wait_queued(*dev, 8));
  SerialQueueState q;
  ASSERT_TRUE(dev->clear_error(&q));
  EXPECT_EQ(q.in_queue, 8u);
  EXPECT_EQ(q.errors, 0u);  // a pty reports no line errors
  EXPECT_EQ(dev->read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  // Asks for 16 but gets the 5 that remain after the first 3.
  EXPECT_EQ(dev->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("lo\0\x11\xff", 5));  // raw: bytes pass unchanged
  ASSERT_TRUE(dev->clear_error(&q));
  EXPECT_EQ(q.in_queue, 0u);
  EXPECT_EQ(dev->write("world\r\n", 7), 7);
  EXPECT_EQ(read_master(7), "world\r\n");  // no output processing
  ASSERT_EQ(::write(master, "junk", 4), 4);
  ASSERT_TRUE(wait_queued(*dev, 4));
  // Discards the 4 junk bytes, so the queue count read below is 0.
  EXPECT_TRUE(dev->purge_rx());
  EXPECT_TRUE(dev->purge_tx());
  ASSERT_TRUE(dev->clear_error(&q));
  EXPECT_EQ(q.in_queue, 0u);
  EXPECT_TRUE(dev->close());
  // After close the same object still answers, with -1 and InvalidDevice rather than touching the
  // descriptor.
  EXPECT_EQ(dev->read(buf, 1), -1);
  EXPECT_EQ(dev->last_error(), SerialError::InvalidDevice);
}

TEST_F(PtyLine, PtyIsALocalLineWithCtsDsrAndCarrierOn) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  uint32_t bits = 0;
  ASSERT_TRUE(dev->modem_status(&bits));
  // A pty has no real modem lines; the device reports all three inputs as present.
  EXPECT_EQ(bits, kModemCts | kModemDsr | kModemCarrier);
  EXPECT_TRUE(dev->set_dtr(true));
  EXPECT_TRUE(dev->set_rts(false));
  EXPECT_TRUE(dev->set_break(true));
  EXPECT_TRUE(dev->set_break(false));
  // Preset to 99 so that reading back 0 proves get_event_mask wrote it.
  uint32_t mask = 99;
  EXPECT_TRUE(dev->set_event_mask(0));
  EXPECT_TRUE(dev->get_event_mask(&mask));
  EXPECT_EQ(mask, 0u);
  // Only read_interval is set to all ones; the check is that this value round-trips unchanged.
  SerialTimeouts t{0xFFFFFFFFu, 0, 0, 0, 0}, back;
  EXPECT_TRUE(dev->set_timeouts(t));
  EXPECT_TRUE(dev->get_timeouts(&back));
  EXPECT_EQ(back.read_interval, 0xFFFFFFFFu);
}

TEST_F(PtyLine, APtyWhoseOtherSideHasGoneHasDroppedItsCarrier) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  uint32_t bits = 0;
  ASSERT_TRUE(dev->modem_status(&bits));
  EXPECT_EQ(bits, kModemCts | kModemDsr | kModemCarrier);
  // Closing the master hangs up the slave; modem_status must then report no bits at all, not fail.
  close(master);
  master = -1;
  ASSERT_TRUE(dev->modem_status(&bits));
  EXPECT_EQ(bits, 0u) << "a hung-up pty is a line whose carrier dropped";
}

// A read or write that went (or found nothing waiting) shows the line up
// for a moment, in which a carrier question needs no look at the device;
// a line left alone is looked at again, and a read that finds the other
// side gone ends the moment at once.
TEST_F(PtyLine, ALineSeenUpLatelyAnswersTheCarrierQuestionWithoutALook) {
  // The line is up when all three inputs are on, as the pty reports while its master is open.
  constexpr uint32_t kUp = kModemCts | kModemDsr | kModemCarrier;
  char byte = 0;
  uint32_t bits = 0;
  struct Case {
    const char* what;
    bool pause;       // the line left alone longer than the moment
    bool read_after;  // a read of the hung-up line before the question
    uint32_t expected;
  };
  const Case cases[] = {
      {"answered from the read that found the line up", false, false, kUp},
      {"the line left alone: the device is asked", true, false, 0u},
      {"a read of a hung-up line ends the moment", false, true, 0u},
  };
  for (const Case& c : cases) {
    // TearDown closes both ends but leaves the fields as they were; resetting them to -1 before
    // SetUp means a failed openpty leaves nothing stale for the next TearDown to close.
    TearDown();  // a fresh pair for each case
    master = slave = -1;
    SetUp();
    auto dev = open_device();
    ASSERT_NE(dev, nullptr);
    // The first modem_status asks the device and, as its comment says, learns that the line has no
    // modem lines.
    ASSERT_TRUE(dev->modem_status(&bits));  // learns that the line has no modem lines
    // A read with nothing waiting returns 0 and counts as seeing the line up, which starts the
    // moment.
    ASSERT_EQ(dev->read(&byte, 1), 0);       // nothing waiting: the line is up
    close(master);
    master = -1;
    // 30 ms is longer than the moment; the first case, with no pause, is answered from the earlier
    // read and so still shows the line up although the master is already closed.
    if (c.pause) usleep(30 * 1000);
    // The read fails because the master is gone, and that failure ends the moment, so the
    // following question goes to the device and finds the carrier dropped.
    if (c.read_after) EXPECT_EQ(dev->read(&byte, 1), -1) << c.what;
    ASSERT_TRUE(dev->modem_status(&bits)) << c.what;
    EXPECT_EQ(bits, c.expected) << c.what;
  }
}

// The program at the master end shares the slave's settings and may set
// its own; keep_settings puts back what the device last set, and a second
// call finds nothing to change.
TEST_F(PtyLine, SettingsChangedFromTheOtherEndArePutBack) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  SerialSettings s;
  ASSERT_TRUE(dev->get_settings(&s));
  // Turning XON/XOFF off here gives the later checks a known state to restore.
  s.baud_rate = 57600;
  s.out_x = s.in_x = false;
  ASSERT_TRUE(dev->set_settings(s));
  termios theirs{};
  ASSERT_EQ(tcgetattr(master, &theirs), 0);
  // The far end turns on flags the device did not ask for: input flow control, break interrupts,
  // signals and VMIN of 1.
  theirs.c_iflag |= IXON | BRKINT;
  theirs.c_lflag |= ISIG;
  theirs.c_cc[VMIN] = 1;
  ASSERT_EQ(tcsetattr(master, TCSANOW, &theirs), 0);
  termios now{};
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  ASSERT_NE(now.c_iflag & IXON, 0u) << "the master's settings are the slave's";

  // Run twice: the first call undoes the far end's changes, and the second must still succeed and
  // leave the same settings when there is nothing to change.
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(dev->keep_settings());
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_iflag & (IXON | BRKINT), 0u);
    EXPECT_EQ(now.c_lflag & ISIG, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 0);
  }
  // What the host set itself is kept too: XON/XOFF asked for stays on.
  s.out_x = true;
  ASSERT_TRUE(dev->set_settings(s));
  ASSERT_TRUE(dev->keep_settings());
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_NE(now.c_iflag & IXON, 0u);
}

struct SettingsCase {
  uint32_t rate;
  uint8_t stop_bits;
  bool cts_flow, xon_xoff;
};
// Lets gtest print a case by value in failure messages.
std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
  return os << c.rate << "_" << int(c.stop_bits) << c.cts_flow << c.xon_xoff;
}

// A pty keeps rates, stop bits and flow control (its driver always says
// 8 bits, no parity; the conversion test below covers those).
class SettingsRoundTrip : public PtyLine, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRoundTrip, DeviceKeepsWhatWasSet) {
  const SettingsCase& c = GetParam();
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  SerialSettings s;
  ASSERT_TRUE(dev->get_settings(&s));
  s.baud_rate = c.rate;
  s.stop_bits = c.stop_bits;
  s.out_cts_flow = c.cts_flow;
  // Hardware flow control is paired with RTS handshaking; without it RTS is simply held on.
  s.rts_control = c.cts_flow ? kControlHandshake : kControlEnable;
  s.out_x = s.in_x = c.xon_xoff;
  ASSERT_TRUE(dev->set_settings(s)) << int(dev->last_error());
  SerialSettings back;
  ASSERT_TRUE(dev->get_settings(&back));
  EXPECT_EQ(back.baud_rate, c.rate);
  EXPECT_EQ(back.stop_bits, c.stop_bits);
  EXPECT_EQ(back.out_cts_flow, c.cts_flow);
  EXPECT_EQ(back.out_x, c.xon_xoff);
  EXPECT_EQ(back.in_x, c.xon_xoff);
  // XON and XOFF characters are read back as 17 and 19 whatever else was set.
  EXPECT_EQ(back.xon_char, 17);
  EXPECT_EQ(back.xoff_char, 19);
  // Beyond the settings struct, the termios on the descriptor must stay raw (no canonical input,
  // echo, signals or output processing), ignore modem control (CLOCAL), not hang up on close (no
  // HUPCL), and have CRTSCTS, IXON and IXOFF follow the requested flow control.
  termios t{};
  ASSERT_EQ(tcgetattr(dev->descriptor(), &t), 0);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_cflag & HUPCL);
  EXPECT_EQ(bool(t.c_cflag & CRTSCTS), c.cts_flow);
  EXPECT_EQ(bool(t.c_iflag & IXON), c.xon_xoff);
  EXPECT_EQ(bool(t.c_iflag & IXOFF), c.xon_xoff);
}

// Includes two rate codes and two rates (14400, 31250) that standard_speed does not list, so each
// must still round-trip on a pty.
INSTANTIATE_TEST_SUITE_P(Rates, SettingsRoundTrip,
                         ::testing::Values(SettingsCase{9600, kOneStopBit, false, false},
                                           SettingsCase{57600, kTwoStopBits, true, false},
                                           SettingsCase{115200, kOneStopBit, false, true},
                                           SettingsCase{kRateCode128000, kOneStopBit, true, false},
                                           SettingsCase{kRateCode256000, kTwoStopBits, false, true},
                                           SettingsCase{14400, kOneStopBit, false, false},
                                           SettingsCase{31250, kTwoStopBits, false, false}));

struct FrameCase {
  uint8_t byte_size, parity, stop_bits;
  // Only these five bits are compared, so other cflag bits do not matter to a case.
  tcflag_t cflag;  // CSIZE, PARENB, PARODD, CMSPAR and CSTOPB expected
};
std::ostream& operator<<(std::ostream& os, const FrameCase& c) {
  return os << int(c.byte_size) << "_" << int(c.parity) << "_" << int(c.stop_bits);
}

class FrameConversion : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameConversion, SizeParityAndStopBitsMapBothWays) {
  const FrameCase& c = GetParam();
  SerialSettings s;
  s.byte_size = c.byte_size;
  s.parity = c.parity;
  s.stop_bits = c.stop_bits;
  termios t{};
  // Starts from canonical mode with echo, HUPCL, parity and 8 bits, to show that
  // settings_to_termios clears the old frame bits and these flags rather than adding to them.
  t.c_lflag = ICANON | ECHO;
  t.c_cflag = HUPCL | PARENB | CS8;
  ASSERT_EQ(serial_detail::settings_to_termios(s, &t), SerialError::None);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag);
  // HUPCL must end up cleared while CLOCAL and CREAD are set.
  EXPECT_EQ(t.c_cflag & (HUPCL | CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  SerialSettings back;
  // The reverse conversion must give back the same size, parity and stop bits from the termios
  // alone.
  serial_detail::termios_to_settings(t, &back);
  EXPECT_EQ(back.byte_size, c.byte_size);
  EXPECT_EQ(back.parity, c.parity);
  EXPECT_EQ(back.stop_bits, c.stop_bits);
}

// Mark and space parity both use CMSPAR with PARENB; PARODD then chooses mark, and its absence
// chooses space.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameConversion,
    ::testing::Values(FrameCase{8, kParityNone, kOneStopBit, CS8},
                      FrameCase{7, kParityEven, kOneStopBit, CS7 | PARENB},
                      FrameCase{7, kParityOdd, kTwoStopBits, CS7 | PARENB | PARODD | CSTOPB},
                      FrameCase{8, kParityMark, kOneStopBit, CS8 | PARENB | CMSPAR | PARODD},
                      FrameCase{6, kParitySpace, kTwoStopBits, CS6 | PARENB | CMSPAR | CSTOPB},
                      FrameCase{5, kParityNone, kOneStopBit, CS5}));

TEST(RateCodes, StandOfTheirRates) {
  // Rate codes convert to their rates and back; standard_speed only accepts rates that have a
  // termios speed constant, so 57600 gives B57600 while 128000 and 14400 are refused.
  EXPECT_EQ(serial_detail::rate_of_code(kRateCode128000), 128000u);
  EXPECT_EQ(serial_detail::rate_of_code(kRateCode256000), 256000u);
  EXPECT_EQ(serial_detail::code_of_rate(256000), kRateCode256000);
  speed_t speed;
  EXPECT_TRUE(serial_detail::standard_speed(57600, &speed));
  EXPECT_EQ(speed, speed_t(B57600));
  EXPECT_FALSE(serial_detail::standard_speed(128000, &speed));
  EXPECT_FALSE(serial_detail::standard_speed(14400, &speed));
}

// What a line reads after a rate was set tells whether its driver made the
// rate: one that cannot sets the nearest it can, or keeps its old rate.
TEST(RateCodes, ARateIsTakenWhenTheLineHoldsItWithinTwoPercent) {
  struct Case {
    uint32_t wanted, got;
    bool taken;
  };
  // Worked numbers: 115384 is 184 away from 115200, about 0.16%; 2941176 is 58824 away from
  // 3000000, about 1.96%, so both are taken, while 28800 is about 7.8% below 31250 and is not.
  const Case cases[] = {
      {115200, 115200, true},   {921600, 921600, true},   {250000, 250000, true},
      {115200, 115384, true},   // a UART's divisor: 0.16% off
      {3000000, 2941176, true},  // 1.96% off
      {31250, 28800, false},    // the nearest divisor of a 1.8432 MHz clock
      {921600, 115200, false},  // above the UART's top rate: its old rate kept
      {4000000, 9600, false},   // fallen back to the driver's default
      {115200, 0, false},       {0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serial_detail::rate_taken(c.wanted, c.got), c.taken) << c.wanted << " read back as " << c.got;
}

TEST_F(PtyLine, UnusableSettingsAreRefusedWithTheirClass) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  SerialSettings s;
  ASSERT_TRUE(dev->get_settings(&s));
  // Each bad copy starts from the good settings, so only one field is wrong at a time and the
  // error class names that field.
  SerialSettings bad = s;
  bad.byte_size = 9;
  EXPECT_FALSE(dev->set_settings(bad));
  EXPECT_EQ(dev->last_error(), SerialError::BadByteSize);
  bad = s;
  bad.baud_rate = 0;
  EXPECT_FALSE(dev->set_settings(bad));
  EXPECT_EQ(dev->last_error(), SerialError::BadBaud);
  bad = s;
  bad.parity = 9;
  EXPECT_FALSE(dev->set_settings(bad));
  // A parity value outside the known ones has no class of its own and reports Other.
  EXPECT_EQ(dev->last_error(), SerialError::Other);
}

TEST_F(PtyLine, ASecondOpenFindsTheDeviceInUse) {
  auto first = open_device();
  ASSERT_NE(first, nullptr);
  SerialError error = SerialError::None;
  // A second open of a path that is already open returns null with InUse; once the first device is
  // closed, the same path opens again.
  EXPECT_EQ(open_serial_device(path, &error), nullptr);
  EXPECT_EQ(error, SerialError::InUse);
  ASSERT_TRUE(first->close());
  auto again = open_serial_device(path, &error);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(error, SerialError::None);
}

TEST_F(PtyLine, AVanishedDeviceGivesErrorsNotCrashes) {
  auto dev = open_device();
  ASSERT_NE(dev, nullptr);
  // After the far end is gone, read and write both give -1 with NoHardware.
  close(master);  // the far end goes away, as a pulled USB adapter does
  master = -1;
  char buf[8];
  EXPECT_EQ(dev->read(buf, sizeof buf), -1);
  EXPECT_EQ(dev->last_error(), SerialError::NoHardware);
  EXPECT_EQ(dev->write("x", 1), -1);
  EXPECT_EQ(dev->last_error(), SerialError::NoHardware);
  SerialQueueState q;
  uint32_t bits;
  SerialSettings s;
  // These calls only have to return without crashing; their results are not checked.
  dev->clear_error(&q);   // answers, whatever it answers
  dev->modem_status(&bits);
  dev->get_settings(&s);
  dev->set_settings(s);
  dev->purge_tx();
  dev->close();
}

TEST_F(PtyLine, AdoptedDescriptorStaysOpenAsItWas) {
  const int flags = fcntl(slave, F_GETFL);
  // The descriptor is blocking to begin with, so the 0 from read shows the device never waits even
  // on a blocking descriptor.
  ASSERT_FALSE(flags & O_NONBLOCK);
  SerialError error = SerialError::Other;
  auto dev = adopt_serial_device(slave, &error);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(error, SerialError::None);
  char buf[8];
  EXPECT_EQ(dev->read(buf, sizeof buf), 0);  // never waits, whatever the descriptor was
  ASSERT_EQ(::write(master, "ab", 2), 2);
  ASSERT_TRUE(wait_queued(*dev, 2));
  EXPECT_EQ(dev->read(buf, sizeof buf), 2);
  // Closing an adopted device must leave the descriptor open with its original flags, as the
  // following fcntl and write show.
  EXPECT_TRUE(dev->close());
  dev.reset();
  EXPECT_EQ(fcntl(slave, F_GETFL), flags);  // still open, flags as found
  ASSERT_EQ(::write(slave, "z", 1), 1);
  EXPECT_EQ(read_master(1), "z");
}

TEST(SerialOpen, RefusalsHaveTheirErrorClass) {
  SerialError error = SerialError::None;
  // A missing path and a regular file that is not a tty are both refused with InvalidDevice.
  EXPECT_EQ(open_serial_device("/dev/no-such-tty", &error), nullptr);
  EXPECT_EQ(error, SerialError::InvalidDevice);
  char file[] = "/tmp/corvane_notatty_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(open_serial_device(file, &error), nullptr);
  EXPECT_EQ(error, SerialError::InvalidDevice);
  close(fd);
  unlink(file);
  // Adopting -1 or a pipe's write end is refused the same way.
  EXPECT_EQ(adopt_serial_device(-1, &error), nullptr);
  EXPECT_EQ(error, SerialError::InvalidDevice);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(adopt_serial_device(fds[1], &error), nullptr);
  EXPECT_EQ(error, SerialError::InvalidDevice);
  close(fds[0]);
  close(fds[1]);
}

TEST(SerialNames, ComNamesMapThroughEnvironmentIniOrDefault) {
  char dir[] = "/tmp/corvane_ports_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string ini = std::string(dir) + "/LINEDRV.INI";
  std::ofstream(ini) << "[ports]\ncom3 = /dev/ttyUSB0\n";
  unsetenv("CORVANE_COM3");
  // With no ini file, COMn maps to /dev/ttyS(n-1), so COM3 gives ttyS2 and COM12 gives ttyS11;
  // COM12 has no entry in the ini and falls back to that default.
  EXPECT_EQ(serial_device_path("\\\\.\\COM3", ""), "/dev/ttyS2");
  // The [ports] entry, written in lower case, matches COM3 and overrides the default.
  EXPECT_EQ(serial_device_path("\\\\.\\COM3", ini), "/dev/ttyUSB0");
  EXPECT_EQ(serial_device_path("com12", ini), "/dev/ttyS11");
  setenv("CORVANE_COM3", "/dev/pts/7", 1);
  // CORVANE_COM3 is looked at before the ini file and wins over its entry.
  EXPECT_EQ(serial_device_path("\\\\.\\com3", ini), "/dev/pts/7");
  unsetenv("CORVANE_COM3");
  EXPECT_EQ(serial_device_path("/dev/ttyACM0", ini), "/dev/ttyACM0");
  // COM0 and a COM name with no number are returned unchanged, as any name that is not a COM name
  // is.
  EXPECT_EQ(serial_device_path("\\\\.\\COM0", ini), "\\\\.\\COM0");
  EXPECT_EQ(serial_device_path("\\\\.\\COMx", ini), "\\\\.\\COMx");
  unlink(ini.c_str());
  rmdir(dir);
}

TEST(SerialNames, HotDescriptorIsNamedByTheEnvironment) {
  unsetenv("CORVANE_HOT_FD");
  unsetenv("CORVANE_HOT_COM2");
  // With neither variable set there is no hot descriptor and the answer is -1.
  EXPECT_EQ(hot_device_descriptor(1), -1);
  setenv("CORVANE_HOT_FD", "9", 1);
  EXPECT_EQ(hot_device_descriptor(1), 9);
  setenv("CORVANE_HOT_COM2", "5", 1);
  EXPECT_EQ(hot_device_descriptor(1), 5);  // the line's own variable first
  EXPECT_EQ(hot_device_descriptor(0), 9);
  setenv("CORVANE_HOT_COM2", "5x", 1);
  // A malformed per-line value gives -1; it does not fall back to CORVANE_HOT_FD, which still
  // holds 9 here.
  EXPECT_EQ(hot_device_descriptor(1), -1);
  setenv("CORVANE_HOT_FD", "-3", 1);
  // A negative descriptor is refused with -1.
  EXPECT_EQ(hot_device_descriptor(0), -1);
  unsetenv("CORVANE_HOT_FD");
  unsetenv("CORVANE_HOT_COM2");
}

// Records what the seam passes in and fails each call with its own error, so the test can tell
// that the error came from the factory.
class RecordingFactory : public SerialDeviceFactory {
 public:
  std::unique_ptr<SerialDevice> open(const std::string& path, SerialError* error) override {
    opened = path;
    *error = SerialError::NoHardware;
    return nullptr;
  }
  std::unique_ptr<SerialDevice> adopt(int descriptor, SerialError* error) override {
    adopted = descriptor;
    *error = SerialError::InUse;
    return nullptr;
  }
  std::string opened;
  int adopted = -1;
};

TEST(SerialSeam, FactoryReceivesTheMappedPathAndTheDescriptor) {
  // Cleared so that COM3 maps through the default rule.
  unsetenv("CORVANE_COM3");
  RecordingFactory factory;
  set_serial_device_factory(&factory);
  SerialError error = SerialError::None;
  EXPECT_EQ(open_serial_device("\\\\.\\COM3", &error), nullptr);
  EXPECT_EQ(factory.opened, "/dev/ttyS2");
  EXPECT_EQ(error, SerialError::NoHardware);
  EXPECT_EQ(adopt_serial_device(12, &error), nullptr);
  EXPECT_EQ(factory.adopted, 12);
  EXPECT_EQ(error, SerialError::InUse);
  // Clearing the factory with nullptr goes back to opening real devices, as the InvalidDevice for
  // a missing tty shows.
  set_serial_device_factory(nullptr);
  EXPECT_EQ(open_serial_device("/dev/no-such-tty", &error), nullptr);
  EXPECT_EQ(error, SerialError::InvalidDevice);
}

}  // namespace
}  // namespace corvane::platform
