/*
 * Sends the sequence while the policy value allows it, raising the value for the moment when
 * needed. send_blocking records the old value, raises it, calls env_.send and leaves the putting
 * back to a thread from restore_later. restore_all cuts the wait of those threads short, and the
 * destructor joins them. The record is removed only after a successful restore, so check can
 * finish the work of an interrupted run at the next start.
 */
#include "sas/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/logind.hpp"
#include "platform/os.hpp"

namespace velmora::sas {
namespace {

constexpr std::string_view kTarget = "sas::win";

std::filesystem::path value_path(const std::filesystem::path& dir) {
  return dir / kPolicyValue;
}
// Sits beside the value and holds the old number, or "absent" when there was none to put back.
std::filesystem::path record_path(const std::filesystem::path& dir) {
  return dir / (std::string(kPolicyValue) + ".restore");
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  platform::Fd owned(fd);
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The number must fill the text apart from trailing spaces and LFs: "3\n" gives 3, while "-1",
// "0x1" and 4294967296, one past the 32-bit range, give none.
std::optional<std::uint32_t> parse_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The policy folder, made root-only when missing ("open policy key: {}").
Status open_policy_key(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("open policy key"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(platform::os_error(errno).context("open policy key"));
  // The mask 022 refuses write access for group or others: 0755 passes, 0775 does not. Because of
  // lstat, a symbolic link to a folder is refused as well.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    return fail("open policy key: {} is not a folder only its owner may change", dir.string());
  return {};
}

Status write_value(const std::filesystem::path& dir, std::uint32_t v) {
  auto s = platform::write_file_atomic(value_path(dir), fmt::format("{}\n", v));
  if (!s) return std::unexpected(std::move(s.error()).context(fmt::format("set {}", kPolicyValue)));
  return {};
}

}  // namespace

std::optional<std::uint32_t> read_policy_value(const std::filesystem::path& dir) {
  auto text = read_text(value_path(dir));
  if (!text) return std::nullopt;
  return parse_value(*text);
}

Status lock_console_session(const platform::LoginSessionSource& source) {
  auto console = platform::console_state(source);
  if (!console) return fail("no console session");
  return platform::Logind(source.bus_address)
      .lock_session(platform::session_name(console->session_id));
}

SasPolicy::SasPolicy(PolicyEnv env) : env_(std::move(env)) {}

// The threads use this object, so it must outlive them. They are moved out under the lock but
// joined without it, because each needs m_ to leave its wait; joining while holding m_ would
// deadlock.
SasPolicy::~SasPolicy() {
  restore_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.join();
}

void SasPolicy::check() {
  if (!open_policy_key(env_.dir)) return;
  if (auto record = read_text(record_path(env_.dir))) {
    // A record that is not a number, such as "absent", means there was no value, and restore then
    // deletes the file.
    Guard g{false, 0};
    if (auto old = parse_value(*record)) g = {true, *old};
    log::warn(kTarget, "{} was left raised by an interrupted send; restoring it", kPolicyValue);
    restore(g);
  }
  auto v = read_policy_value(env_.dir);
  if (v && (*v & 1))
    log::warn(kTarget,
              "{} is {} (services allowed); it may be left from an interrupted send or set by "
              "policy",
              kPolicyValue, *v);
}

Status SasPolicy::send_blocking() {
  if (auto s = open_policy_key(env_.dir); !s) return s;
  auto old = read_policy_value(env_.dir);
  // Already allowed, so nothing is raised and no record or restore thread is needed.
  if (old && (*old & 1)) return env_.send();
  // What to put back is on disk before the value changes.
  auto record = platform::write_file_atomic(record_path(env_.dir),
                                            old ? fmt::format("{}\n", *old) : "absent\n");
  if (!record)
    return std::unexpected(std::move(record.error()).context(fmt::format("set {}", kPolicyValue)));
  // Bit 0 is known to be clear, so adding 1 sets it and leaves the other bits alone: 2 becomes 3.
  // It cannot overflow, as the largest even value, 4294967294, becomes 4294967295.
  if (auto s = write_value(env_.dir, old ? *old + 1 : 1); !s) {
    // The value was not raised, so the record must go; otherwise the next check would report an
    // interrupted send.
    std::error_code ec;
    std::filesystem::remove(record_path(env_.dir), ec);
    return s;
  }
  auto result = env_.send();
  // Scheduled whether or not the send succeeded, since the value is raised in both cases.
  restore_later({old.has_value(), old.value_or(0)});
  return result;
}

void SasPolicy::restore(const Guard& g) {
  Status s;
  if (g.existed) {
    s = write_value(env_.dir, g.old_value);
  } else {
    std::error_code ec;
    std::filesystem::remove(value_path(env_.dir), ec);
    if (ec)
      s = std::unexpected(Error(ec.message()).context(fmt::format("delete {}", kPolicyValue)));
  }
  if (!s) {
    log::error(kTarget, "cannot restore the SAS policy: {:#}", s.error());
    return;
  }
  // Last on purpose: if putting the value back failed, the return above keeps the record for the
  // next check to try again.
  std::error_code ec;
  std::filesystem::remove(record_path(env_.dir), ec);
}

void SasPolicy::restore_later(Guard g) {
  std::lock_guard lock(m_);
  threads_.emplace_back([this, g] {
    {
      std::unique_lock lock(m_);
      // Waits for restore_after, or less once restore_all sets restoring_now_. The predicate also
      // covers a thread that begins waiting after the notification. The lock is released before
      // restore touches the files.
      cv_.wait_for(lock, env_.restore_after, [this] { return restoring_now_; });
    }
    restore(g);
  });
}

// Only wakes the threads; the files change as each one runs, and the destructor is what waits for
// them. The flag is not cleared again, so a value raised after this call is put back without the
// delay.
void SasPolicy::restore_all() {
  {
    std::lock_guard lock(m_);
    restoring_now_ = true;
  }
  cv_.notify_all();
}

}  // namespace velmora::sas
