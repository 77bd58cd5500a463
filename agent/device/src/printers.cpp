/*
 * Finds serial ports in sysfs, asks what is attached for a status byte, prints a test page and
 * lists USB printers. test_print, check_printers and list_usb_printers each take serial_lock and
 * then work through a Port, which owns the open descriptor and closes it when it goes. For a print
 * or a check the order is open, configure, query; a page is written only after a Ready answer.
 * Text runs through prepare_lines and to_euc_kr before it becomes part of a page.
 */
#include "agent/device/printers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <expected>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "agent/device/text.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Not recursive: check_printers and list_usb_printers call enumerate_ports while holding it, so
// enumerate_ports and the helpers must not lock it themselves.
std::mutex serial_lock;

constexpr std::array<std::uint32_t, 5> kPrintSpeeds = {9600, 19200, 38400, 57600, 115200};
// The order matters: probe stops at the first speed that answers and may run out of budget before
// the last one.
constexpr std::array<std::uint32_t, 5> kCheckSpeeds = {115200, 9600, 19200, 38400, 57600};
constexpr std::array<std::uint8_t, 3> kStatusQuery = {0x10, 0x04, 0x01};
constexpr std::size_t kMaxLines = 10;
constexpr std::size_t kMaxLineChars = 42;
constexpr auto kFirstByteWait = 300ms;
constexpr auto kNextByteWait = 50ms;
constexpr auto kWriteWait = 500ms;
constexpr auto kCheckBudget = 2000ms;
constexpr auto kCheckStep = 400ms;
constexpr auto kModemSettle = 300ms;
constexpr std::array<std::string_view, 3> kPortKinds = {"ttyS", "ttyUSB", "ttyACM"};

std::pair<std::string_view, std::string_view> split_port(std::string_view name) {
  // The longest kind that prefixes the name ("ttyS" is a prefix of neither of the others).
  for (auto kind : kPortKinds)
    if (name.starts_with(kind)) return {kind, name.substr(kind.size())};
  // An empty kind marks a name with none of the known prefixes; valid_port_name relies on that.
  return {{}, name};
}

// Every unlisted speed silently becomes 115200, so callers must pass a listed one: test_print
// checks against kPrintSpeeds and probe walks kCheckSpeeds.
speed_t termios_speed(std::uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    default:
      return B115200;
  }
}

enum class OpenFailure { Busy, Error };

class Port {
 public:
  static std::expected<Port, OpenFailure> open(const DevicePaths& paths, std::string_view name) {
    // O_NONBLOCK keeps the open from waiting for a carrier and lets the poll loops below keep
    // their time limits; O_NOCTTY keeps the port from becoming the process's controlling terminal.
    int fd =
        ::open((paths.dev / std::string(name)).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno == EBUSY ? OpenFailure::Busy : OpenFailure::Error);
    // From here the Port owns the descriptor, so each early return below closes it and drops the
    // flock with it.
    Port port(fd);
    // Another program that holds the port holds its lock or its exclusive mode.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(errno == EWOULDBLOCK ? OpenFailure::Busy : OpenFailure::Error);
    if (!::isatty(fd)) return std::unexpected(OpenFailure::Error);
    ::ioctl(fd, TIOCEXCL);
    return port;
  }
  // The source is left with -1, so its destructor does not close the descriptor that open() hands
  // to its caller.
  Port(Port&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Port& operator=(Port&&) = delete;
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Raw 8N1 at `baud`, no flow control, DTR and RTS on, both queues emptied.
  bool configure(std::uint32_t baud) {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    // CLOCAL ignores the carrier line, so a printer that does not drive it can still be read and
    // written.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    ::cfsetispeed(&t, termios_speed(baud));
    ::cfsetospeed(&t, termios_speed(baud));
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIS, &lines);  // pseudo-terminals have no modem lines
    // Flushing comes last so that bytes received at the previous speed are not taken for the
    // answer to the next query.
    return ::tcflush(fd_, TCIOFLUSH) == 0;
  }

  // Writes everything within 500 ms.
  bool write_all(std::span<const std::uint8_t> data) {
    // One deadline covers the whole buffer; a partial write does not restart the 500 ms.
    const auto end = std::chrono::steady_clock::now() + kWriteWait;
    while (!data.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      auto n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      // write may take only part of the data, so the rest goes round again.
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One read of up to 16 bytes: at most 300 ms for the first, 50 ms after the last.
  std::optional<std::vector<std::uint8_t>> read_answer() {
    // Silence gives an empty vector and a failed poll or read gives nullopt; query reports both as
    // NoAnswer. Bytes that trickle in one at a time can stretch the read to about 300 + 15 × 50 =
    // 1050 ms.
    std::vector<std::uint8_t> got;
    auto wait = kFirstByteWait;
    while (got.size() < 16) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      std::uint8_t buf[16];
      auto n = ::read(fd_, buf, 16 - got.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      got.insert(got.end(), buf, buf + n);
      wait = kNextByteWait;
    }
    return got;
  }

  // Call configure first: it sets the speed and empties the queues, so what is read here belongs
  // to this query.
  PrinterState query() {
    if (!write_all(kStatusQuery)) return PrinterState::NoAnswer;
    auto answer = read_answer();
    return answer ? status_from_answer(*answer) : PrinterState::NoAnswer;
  }

  // Raises DTR and RTS, gives the device 300 ms to react, then reads its input lines. It sends no
  // data and leaves the line settings alone. If any ioctl fails, as on a pseudo-terminal, the
  // record comes back with only the name filled in.
  protocol::SerialPort modem_lines(std::string name) {
    protocol::SerialPort out{std::move(name)};
    int lines = TIOCM_DTR;
    if (::ioctl(fd_, TIOCMBIS, &lines) != 0) return out;
    lines = TIOCM_RTS;
    if (::ioctl(fd_, TIOCMBIS, &lines) != 0) return out;
    std::this_thread::sleep_for(kModemSettle);
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) != 0) return out;
    out.cts = (status & TIOCM_CTS) != 0;
    out.dsr = (status & TIOCM_DSR) != 0;
    out.cd = (status & TIOCM_CAR) != 0;
    return out;
  }

 private:
  explicit Port(int fd) : fd_(fd) {}
  int fd_;
};

// The terminals the kernel writes its console to.
std::vector<std::string> console_ports(const DevicePaths& paths) {
  // If the file cannot be read the list is empty and no port is treated as a console.
  std::vector<std::string> out;
  std::ifstream in(paths.sys / "class/tty/console/active");
  std::string name;
  while (in >> name)
    out.push_back(name);
  return out;
}

bool is_console(const DevicePaths& paths, std::string_view port) {
  auto c = console_ports(paths);
  return std::find(c.begin(), c.end(), port) != c.end();
}

// Text in WHATWG EUC-KR, with "&#N;" for characters it cannot carry.
std::string to_euc_kr(std::string_view text) {
  // Without a converter the text goes out unconverted rather than failing the print.
  Converter conv = open_euc_kr();
  if (!conv) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr,
                        nullptr, &err);
  std::u16string utf16;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8(text, i);
    i += d.size;
    // ICU takes UTF-16, so values above 0xFFFF are split into a surrogate pair. U+1F600 gives v =
    // 0xF600, hence 0xD83D and 0xDE00, and the escape callback turns the pair into the single
    // "&#128512;".
    if (d.value >= 0x10000) {
      char32_t v = d.value - 0x10000;
      utf16 += static_cast<char16_t>(0xD800 + (v >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      utf16 += static_cast<char16_t>(d.value);
    }
  }
  // Ten bytes per unit is enough for the escapes: one unit needs at most "&#65535;", 8 bytes, and
  // a pair at most "&#1114111;", 10 bytes for two units.
  std::string out(utf16.size() * 10 + 16, '\0');
  err = U_ZERO_ERROR;
  auto n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()),
                           reinterpret_cast<const UChar*>(utf16.data()),
                           static_cast<int32_t>(utf16.size()), &err);
  if (U_FAILURE(err)) return std::string(text);
  // n is the converted length without the terminator, so this cuts off the unused room.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string print_test_page(const DevicePaths& paths, const std::string& port, std::uint32_t baud,
                            const std::vector<std::uint8_t>& page) {
  auto opened = Port::open(paths, port);
  if (!opened) return opened.error() == OpenFailure::Busy ? "busy" : "error";
  if (!opened->configure(baud)) return "error";
  // The query comes before the page so that nothing is sent to a port that is silent or to a
  // printer that reports itself offline.
  switch (opened->query()) {
    case PrinterState::NoAnswer:
      return "no_response";
    case PrinterState::Offline:
      return "offline";
    case PrinterState::Ready:
      break;
  }
  // Success means the driver took all the bytes in time, not that the paper has come out.
  if (!opened->write_all(page)) return "error";
  log::event(log::Level::Info, "agent::hardware::imp", {{"port", port}, {"baud", baud}},
             "printed a test receipt");
  return "printed";
}

// Tries the speeds in turn until a status byte comes back. An offline printer ends the search too,
// because its answer already proves the speed.
protocol::PortCheck probe(const DevicePaths& paths, const std::string& name) {
  auto opened = Port::open(paths, name);
  if (!opened) return {name, opened.error() == OpenFailure::Busy ? "busy" : "error", {}};
  const auto start = std::chrono::steady_clock::now();
  for (auto baud : kCheckSpeeds) {
    // A new speed starts only if 400 ms still fit into the 2000 ms, that is up to 1600 ms after
    // the start. When each try costs 300 ms of silence all five speeds get a turn; at 500 ms each
    // the fifth would start at 2000 ms and is skipped.
    if (std::chrono::steady_clock::now() - start + kCheckStep > kCheckBudget) break;
    if (!opened->configure(baud)) break;
    switch (opened->query()) {
      case PrinterState::Ready:
        return {name, "ready", baud};
      case PrinterState::Offline:
        return {name, "offline", baud};
      case PrinterState::NoAnswer:
        break;
    }
  }
  return {name, "none", {}};
}

}  // namespace

// The name is later appended to the device folder, so allowing nothing but digits after a known
// kind also keeps '/' out of that path. "ttyS0" passes; "ttyS07" and "ttyS1000" do not.
bool valid_port_name(std::string_view name) {
  auto [kind, digits] = split_port(name);
  if (kind.empty() || digits.empty() || digits.size() > 3) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool port_order(std::string_view a, std::string_view b) {
  auto [ka, na] = split_port(a);
  auto [kb, nb] = split_port(b);
  if (ka != kb) return ka < kb;
  // Without leading zeros a shorter number is a smaller one, so "2" sorts before "10", and numbers
  // of equal length compare correctly as text.
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

// Mask 0x93 picks bits 0, 1, 4 and 7, and 0x12 demands that just 1 and 4 of them are set: 0x12 is
// Ready, 0x1A is Offline, 0xFF is skipped as noise. Searching from the end lets the newest
// matching byte win.
PrinterState status_from_answer(std::span<const std::uint8_t> answer) {
  for (auto it = answer.rbegin(); it != answer.rend(); ++it)
    if ((*it & 0x93) == 0x12)
      return (*it & 0x08) != 0 ? PrinterState::Offline : PrinterState::Ready;
  return PrinterState::NoAnswer;
}

// The limit counts decoded characters, not bytes, and removed control characters do not use it up.
// A line that ends up empty is kept and prints as a blank line.
std::vector<std::string> prepare_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
    std::string line;
    std::size_t chars = 0;
    const std::string& in = lines[i];
    for (std::size_t p = 0; p < in.size() && chars < kMaxLineChars;) {
      auto d = decode_utf8(in, p);
      if (!is_control(d.value)) {
        line.append(in, p, d.size);
        ++chars;
      }
      p += d.size;
    }
    auto trimmed = line.size();
    while (trimmed > 0) {
      // Trailing white space, decoded from the end one scalar at a time.
      std::size_t start = trimmed - 1;
      // Continuation bytes look like 10xxxxxx, so this steps back to the lead byte: for a final E3
      // 80 80 it moves two bytes to E3, and the three bytes are judged as one character.
      while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
        --start;
      if (!is_white_space(decode_utf8(line, start).value)) break;
      trimmed = start;
    }
    line.resize(trimmed);
    out.push_back(std::move(line));
  }
  return out;
}

// Expects lines from prepare_lines: a control character left in the text would reach the printer
// among its commands. Text is converted and ends with a line feed, while the command bytes are
// appended as they are. The last text line names the port and speed, so the slip shows where it
// was printed.
std::vector<std::uint8_t> escpos_test_page(const std::vector<std::string>& prepared,
                                           std::string_view port, std::uint32_t baud) {
  std::vector<std::uint8_t> p = {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11};
  auto text = [&](std::string_view s) {
    auto enc = to_euc_kr(s);
    p.insert(p.end(), enc.begin(), enc.end());
    p.push_back(0x0A);
  };
  text("TEST");
  p.insert(p.end(), {0x1D, 0x21, 0x00, 0x1B, 0x61, 0x00, 0x0A});
  for (const auto& line : prepared)
    text(line);
  text(fmt::format("{} {}bps", port, baud));
  p.insert(p.end(), {0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x42, 0x03});
  return p;
}

std::vector<std::string> enumerate_ports(const DevicePaths& paths) {
  std::vector<std::string> out;
  const auto console = console_ports(paths);
  // Errors go into ec instead of being thrown; a missing class folder simply yields no ports.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.sys / "class/tty", ec)) {
    const std::string name = e.path().filename().string();
    if (!valid_port_name(name)) continue;
    if (!fs::exists(e.path() / "device", ec)) continue;
    // Legacy 8250 slots without a UART report type 0.
    if (name.starts_with("ttyS") && first_line(e.path() / "type") == "0") continue;
    // A console port is left out because check_printers would write query bytes to it.
    if (std::find(console.begin(), console.end(), name) != console.end()) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end(), port_order);
  // unique drops only neighbouring duplicates, so it has to follow the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string test_print(const std::string& port, std::uint32_t baud,
                       const std::vector<std::string>& lines, const DevicePaths& paths) {
  if (!valid_port_name(port) ||
      std::find(kPrintSpeeds.begin(), kPrintSpeeds.end(), baud) == kPrintSpeeds.end())
    return "bad_request";
  // The name comes from the caller and not from enumerate_ports, so the console has to be excluded
  // here as well.
  if (is_console(paths, port)) return "busy";
  // The page is built before the lock is taken, so the conversion holds up no other serial work.
  auto page = escpos_test_page(prepare_lines(lines), port, baud);
  std::lock_guard lock(serial_lock);
  return print_test_page(paths, port, baud, page);
}

std::vector<protocol::PortCheck> check_printers(const DevicePaths& paths) {
  // Held for the whole scan, so a test print waits until each port has been probed.
  std::lock_guard lock(serial_lock);
  std::vector<protocol::PortCheck> out;
  for (const auto& name : enumerate_ports(paths))
    out.push_back(probe(paths, name));
  return out;
}

protocol::Hardware list_usb_printers(const DevicePaths& paths) {
  std::lock_guard lock(serial_lock);
  protocol::Hardware hw;
  std::error_code ec;
  std::vector<fs::path> interfaces;
  for (const auto& e : fs::directory_iterator(paths.sys / "bus/usb/devices", ec))
    if (first_line(e.path() / "bInterfaceClass") == "07") interfaces.push_back(e.path());
  // Directory order is unspecified; sorting keeps the inventory in the same order from one call to
  // the next.
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& itf : interfaces) {
    // The interface "1-2:1.0" belongs to the device "1-2".
    const std::string id = itf.filename().string();
    const fs::path device = itf.parent_path() / id.substr(0, id.find(':'));
    std::string model = std::string(trim_white_space(first_line(device / "product")));
    // A device without a product name is left out of the list.
    if (model.empty()) continue;
    protocol::UsbPrinter printer{model, {}, std::nullopt};
    // A missing usbmisc folder gives no iterations, and the port stays unset.
    for (const auto& e : fs::directory_iterator(itf / "usbmisc", ec))
      printer.port = e.path().filename().string();
    auto vid = first_line(device / "idVendor"), pid = first_line(device / "idProduct");
    auto hex4 = [](const std::string& s) {
      return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
             });
    };
    // The id is set only when both halves are four hex digits: "12ab" and "00cd" become
    // "12AB:00CD".
    if (hex4(vid) && hex4(pid)) {
      std::string joined = vid + ":" + pid;
      for (auto& c : joined)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      printer.usb_id = joined;
    }
    hw.usb.push_back(std::move(printer));
  }
  for (const auto& name : enumerate_ports(paths)) {
    auto opened = Port::open(paths, name);
    if (!opened) {
      // A port that cannot be opened is still listed, and the flag tells a busy port from another
      // failure.
      hw.serial.push_back({name, opened.error() == OpenFailure::Busy});
      continue;
    }
    // Each port that opens adds the 300 ms settling time of modem_lines, so the call takes longer
    // with more ports.
    hw.serial.push_back(opened->modem_lines(name));
  }
  return hw;
}

}  // namespace velmora::device
