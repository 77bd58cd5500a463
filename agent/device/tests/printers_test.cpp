/*
 * Tests printing to serial receipt printers: port names, status answers, text preparation, the
 * ESC/POS test page and the inventory read from sysfs. The code under test takes its sys and dev
 * directories from a DevicePaths, so the tests build small trees in a temporary directory.
 * SerialPair adds a pseudo-terminal pair whose far end is served by a thread playing the printer.
 * That thread writes received_ without a lock, so received() stops and joins it before reading,
 * and no query is answered afterwards.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/device/printers.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(Printers, PortNamesAndOrder) {
  // The number after the prefix runs up to 999 and has no leading zero, so ttyUSB999 passes while
  // ttyS01 and ttyUSB1000 fail.
  for (auto ok : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM12", "ttyUSB999"})
    EXPECT_TRUE(valid_port_name(ok)) << ok;
  // A port name becomes part of a path, so "../ttyS0" must fail as a name before it can lead out
  // of the device directory.
  for (auto bad : {"ttyS", "ttyS01", "ttyUSB1000", "ttys0", "COM3", "tty0", "../ttyS0", "ttyS0 ",
                   "ttyAMA0", "ttyUSB-1"})
    EXPECT_FALSE(valid_port_name(bad)) << bad;
  // Ports sort by prefix and then by number: ttyS2 comes before ttyS10, which a plain string
  // comparison would put the other way round.
  std::vector<std::string> ports{"ttyUSB10", "ttyS2", "ttyUSB2", "ttyS10", "ttyACM0", "ttyS1"};
  std::sort(ports.begin(), ports.end(), [](auto& a, auto& b) { return port_order(a, b); });
  EXPECT_EQ(ports, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB2",
                                             "ttyUSB10"}));
}

TEST(Printers, StatusBytes) {
  struct Case {
    Bytes answer;
    PrinterState state;
  };
  // The last valid status byte decides: 0x1A then 0x12 is ready, 0x12 then 0x1A is offline. Bytes
  // that do not have the form of a status, such as 0x00 and 0x92, are skipped, so 0x12 followed by
  // 0x00 stays ready and 0x00 alone counts as no answer.
  for (const auto& c : std::initializer_list<Case>{{{0x12}, PrinterState::Ready},
                                                   {{0x1A}, PrinterState::Offline},
                                                   {{0x1A, 0x12}, PrinterState::Ready},
                                                   {{0x12, 0x1A}, PrinterState::Offline},
                                                   {{0x12, 0x00}, PrinterState::Ready},
                                                   {{0x00}, PrinterState::NoAnswer},
                                                   {{0x92}, PrinterState::NoAnswer},
                                                   {{}, PrinterState::NoAnswer}})
    EXPECT_EQ(status_from_answer(c.answer), c.state);
}

TEST(Printers, LinesAndTheTestPage) {
  // Eleven lines go in and ten come out; the last is dropped. The 50 letters of the first are cut
  // to 42.
  std::vector<std::string> lines(11, "x");
  lines[0] = std::string(50, 'a');
  // A line of blanks becomes empty but keeps its place, so the lines after it do not move up.
  lines[1] = "     ";
  // The literal is split because "\x01c" would be read as one longer hex escape, c being a hex
  // digit. The bytes c2 85 are the single character U+0085 and must go together.
  lines[2] =
      "a\tb\x01"
      "c\xc2\x85";  // tab, SOH and NEL removed
  lines[3] = "결제 완료 똠  ";
  // This character has no EUC-KR form. Its code point U+1F600 is 128512 in decimal, hence
  // "&#128512;" on the page.
  lines[4] = "😀";
  auto prepared = prepare_lines(lines);
  ASSERT_EQ(prepared.size(), 10u);
  EXPECT_EQ(prepared[0], std::string(42, 'a'));
  EXPECT_EQ(prepared[1], "");
  EXPECT_EQ(prepared[2], "abc");
  EXPECT_EQ(prepared[3], "결제 완료 똠");

  using namespace std::string_literals;
  // Resets the printer, then prints TEST centred and enlarged before going back to normal size and
  // left alignment. The s suffix is needed because the text contains zero bytes, at which a plain
  // C string would end.
  const std::string head =
      "\x1b@\x1b"
      "a\x01\x1d!\x11TEST\n\x1d!\x00\x1b"
      "a\x00\n"s;
  const std::string tail = "\n\n\n\x1dVB\x03";
  EXPECT_EQ(as_text(escpos_test_page({}, "ttyUSB0", 9600)), head + "ttyUSB0 9600bps\n" + tail);
  // EUC-KR as the WHATWG standard has it (똠 included); what it lacks as "&#N;".
  EXPECT_EQ(
      as_text(escpos_test_page({prepared[3], prepared[4]}, "ttyS1", 115200)),
      head + "\xb0\xe1\xc1\xa6 \xbf\xcf\xb7\xe1 \x8c\x63\n&#128512;\nttyS1 115200bps\n" + tail);
}

TEST(Printers, RequestsRefusedBeforeAnyPortIsOpened) {
  testing::TempDir dir;
  DevicePaths paths{dir.path() / "sys", dir.path() / "dev"};
  for (auto port : {"ttyS01", "COM3", "ttyUSB1000", "/dev/ttyS0", "ttyUSB0/../x"})
    EXPECT_EQ(test_print(port, 9600, {}, paths), "bad_request") << port;
  // The port name is valid here; it is the speed that is refused.
  EXPECT_EQ(test_print("ttyUSB0", 4800, {}, paths), "bad_request");
  // The kernel's console is never written to.
  testing::write_file(paths.sys / "class/tty/console/active", "tty0 ttyS0\n");
  // No device file exists for ttyS0, so "busy" can only come from the console list, which is
  // therefore consulted before the port is opened.
  EXPECT_EQ(test_print("ttyS0", 9600, {}, paths), "busy");
  EXPECT_EQ(test_print("ttyUSB0", 9600, {}, paths), "error");  // no such device
}

// A pseudo-terminal pair made by socat: the agent opens one end under a port name, a printer
// played by the test answers on the other.
class SerialPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, so it has to cope with a
    // missing thread, descriptor and socat.
    if (std::system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is missing";
    fs::create_directories(paths_.dev);
    const auto a = paths_.dev / "ttyUSB7", b = dir_.path() / "printer";
    socat_.emplace(std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + a.string(),
                                            "pty,raw,echo=0,link=" + b.string()});
    // socat makes the two links some time after it starts; this waits up to five seconds for both.
    for (int i = 0; i < 500 && !(fs::exists(a) && fs::exists(b)); ++i)
      ::usleep(10000);
    ASSERT_TRUE(fs::exists(a) && fs::exists(b));
    // Non-blocking, so the printer thread cannot hang in a read, and O_NOCTTY keeps the terminal
    // from becoming the test's controlling one.
    peer_ = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer_, 0);
    // Raw mode keeps the line discipline from echoing or rewriting bytes, which would spoil the
    // exact comparison of the page.
    termios t{};
    ::tcgetattr(peer_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(peer_, TCSANOW, &t);
    // The sysfs view of the port.
    fs::create_directories(paths_.sys / "class/tty/ttyUSB7");
    fs::create_directories(paths_.sys / "devices/usb1/ttyUSB7");
    // The device link is what makes the port count as real hardware; a tty without one is left out
    // of the listing.
    fs::create_symlink(paths_.sys / "devices/usb1/ttyUSB7",
                       paths_.sys / "class/tty/ttyUSB7/device");
  }
  void TearDown() override {
    // The thread must end before the descriptor it polls is closed, and socat goes last.
    stop_ = true;
    if (printer_.joinable()) printer_.join();
    if (peer_ >= 0) ::close(peer_);
    socat_.reset();
  }

  // Answers the n-th status query (counting from 0) with `answer` from `from` on, silence before.
  void play_printer(Bytes answer, int from = 0) {
    // The answer and the start index are captured by value because the thread outlives this call.
    printer_ = std::thread([this, answer, from] {
      int queries = 0;
      std::string window;
      while (!stop_) {
        pollfd p{peer_, POLLIN, 0};
        // The 20 ms timeout bounds how long the thread takes to notice stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        auto n = ::read(peer_, buf, sizeof buf);
        if (n <= 0) continue;
        received_.append(buf, static_cast<std::size_t>(n));
        // Unmatched bytes stay in the window, so a query split over two reads is still found,
        // while received_ keeps the full stream.
        window.append(buf, static_cast<std::size_t>(n));
        while (true) {
          auto at = window.find("\x10\x04\x01");
          if (at == std::string::npos) break;
          // Drops the query with everything before it, so it is counted once.
          window.erase(0, at + 3);
          // With from = 1 the first query compares 0 >= 1 and gets silence; the second compares 1
          // >= 1 and is answered.
          if (queries++ >= from && !answer.empty())
            (void)!::write(peer_, answer.data(), answer.size());
        }
      }
    });
  }
  std::string received() {
    stop_ = true;
    if (printer_.joinable()) printer_.join();
    return received_;
  }

  testing::TempDir dir_;
  // Built from dir_, so it has to stay below it.
  DevicePaths paths_{dir_.path() / "sys", dir_.path() / "dev"};
  std::optional<velmora::testing::Child> socat_;
  int peer_ = -1;
  std::thread printer_;
  std::atomic<bool> stop_{false};
  std::string received_;
};

TEST_F(SerialPair, AReadyPrinterGetsTheWholePage) {
  play_printer({0x12});
  const std::vector<std::string> lines{"주문 123", "합계 5,000원"};
  EXPECT_EQ(test_print("ttyUSB7", 19200, lines, paths_), "printed");
  ::usleep(100000);
  auto page = escpos_test_page(prepare_lines(lines), "ttyUSB7", 19200);
  // One status query comes first, and the page follows only after the printer's answer. The lines
  // are given raw to test_print, which is expected to prepare them itself.
  EXPECT_EQ(received(), "\x10\x04\x01" + as_text(page));
}

TEST_F(SerialPair, OfflineOrSilentPrintersGetNoPage) {
  play_printer({0x1A});
  EXPECT_EQ(test_print("ttyUSB7", 9600, {"x"}, paths_), "offline");
  EXPECT_EQ(test_print("ttyUSB7", 9600, {"x"}, paths_), "offline");
  // Two attempts leave two status queries and not one byte of a page.
  EXPECT_EQ(received(), "\x10\x04\x01\x10\x04\x01");
}

TEST_F(SerialPair, SilentPrinterIsNoResponse) {
  play_printer({});
  EXPECT_EQ(test_print("ttyUSB7", 9600, {"x"}, paths_), "no_response");
}

TEST_F(SerialPair, TheCheckTriesSpeedsInOrderWithinItsTime) {
  // Only the second query is answered: the second speed of the check order.
  play_printer({0x12}, 1);
  auto checks = check_printers(paths_);
  ASSERT_EQ(checks.size(), 1u);
  // A pseudo-terminal passes bytes at whatever speed is set, so the silence on the first query
  // alone makes the check move on, and 9600 is the speed it tries second.
  EXPECT_EQ(checks[0], (protocol::PortCheck{"ttyUSB7", "ready", 9600}));
}

TEST_F(SerialPair, TheCheckGivesUpOnASilentPort) {
  play_printer({});
  const auto start = std::chrono::steady_clock::now();
  auto checks = check_printers(paths_);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], (protocol::PortCheck{"ttyUSB7", "none", std::nullopt}));
  // The limit covers the attempts at every speed on this one port.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2600));
}

TEST_F(SerialPair, APortHeldByAnotherProgramIsBusyEverywhere) {
  int held = ::open((paths_.dev / "ttyUSB7").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  // The lock belongs to this open of the file, so it conflicts with a later open even within the
  // same process, and the test can stand in for another program.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(test_print("ttyUSB7", 9600, {"x"}, paths_), "busy");
  EXPECT_EQ(check_printers(paths_)[0].status, "busy");
  auto hw = list_usb_printers(paths_);
  ASSERT_EQ(hw.serial.size(), 1u);
  EXPECT_TRUE(hw.serial[0].busy);
  ::close(held);
}

TEST(Printers, InventoryFromSysfs) {
  testing::TempDir dir;
  DevicePaths paths{dir.path() / "sys", dir.path() / "dev"};
  const auto usb = paths.sys / "bus/usb/devices";
  // A printer is recognised by an interface of class 07, which leaves out the keyboard with its
  // 03. Name and ids come from the parent device 1-2: the name is trimmed, the vendor becomes
  // "04B8", and lp0 comes from the interface's usbmisc directory.
  testing::write_file(usb / "1-2/idVendor", "04b8\n");
  testing::write_file(usb / "1-2/idProduct", "0202\n");
  testing::write_file(usb / "1-2/product", " TM-T20II \n");
  testing::write_file(usb / "1-2:1.0/bInterfaceClass", "07\n");
  fs::create_directories(usb / "1-2:1.0/usbmisc/lp0");
  testing::write_file(usb / "1-3/product", "Keyboard\n");
  testing::write_file(usb / "1-3:1.0/bInterfaceClass", "03\n");
  // A printer with an unusable vendor id and no product id is still listed, without an id. It has
  // no usbmisc entry, so its port name is empty.
  testing::write_file(usb / "2-1/product", "Label printer\n");
  testing::write_file(usb / "2-1/idVendor", "zz\n");
  testing::write_file(usb / "2-1:1.1/bInterfaceClass", "07\n");
  // Serial ports: a real UART, an empty legacy slot, the console and a terminal without device.
  auto tty = [&](std::string name, std::string type) {
    fs::create_directories(paths.sys / "devices/platform" / name);
    fs::create_directories(paths.sys / "class/tty" / name);
    fs::create_symlink(paths.sys / "devices/platform" / name,
                       paths.sys / "class/tty" / name / "device");
    // An empty type leaves the file out, as for ttyUSB0, which must be listed all the same.
    if (!type.empty()) testing::write_file(paths.sys / "class/tty" / name / "type", type + "\n");
  };
  tty("ttyS0", "4");
  tty("ttyS1", "0");
  tty("ttyS4", "4");
  tty("ttyUSB0", "");
  fs::create_directories(paths.sys / "class/tty/tty5");
  testing::write_file(paths.sys / "class/tty/console/active", "tty0 ttyS0\n");

  // ttyS0 drops out as the console, ttyS1 for its type 0 and tty5 for its missing device link.
  EXPECT_EQ(enumerate_ports(paths), (std::vector<std::string>{"ttyS4", "ttyUSB0"}));
  auto hw = list_usb_printers(paths);
  ASSERT_EQ(hw.usb.size(), 2u);
  EXPECT_EQ(hw.usb[0], (protocol::UsbPrinter{"TM-T20II", "lp0", "04B8:0202"}));
  EXPECT_EQ(hw.usb[1], (protocol::UsbPrinter{"Label printer", "", std::nullopt}));
  // The listed ports have no device file here: not busy, no lines.
  EXPECT_EQ(hw.serial, (std::vector<protocol::SerialPort>{{"ttyS4"}, {"ttyUSB0"}}));
}

}  // namespace
}  // namespace velmora::device
