#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/log_setup.hpp"
#include "platform/os.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono;

constexpr std::size_t kFlushBytes = 64 * 1024;
// After a wake-up the worker gathers lines for a moment, or until this many are queued, so that
// a burst costs one wake-up instead of one per line.
constexpr auto kGather = milliseconds(5);
constexpr std::size_t kGatherLines = 4096;

// Writes all of `data`; what cannot be written is lost.

// Owner only, like the rest of the agent's state; a file left by an older run is narrowed too.
int open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// The date of "<log name>.log.YYYY-MM-DD", or nothing for any other name.
std::optional<sys_days> daily_file_date(std::string_view name, std::string_view log_name) {
  const std::string prefix = std::string(log_name) + ".log.";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view date = name.substr(prefix.size());
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (char c : date.substr(at, n)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

system_clock::time_point next_midnight(system_clock::time_point t) {
  return floor<days>(t) + days(1);
}

}  // namespace

void prune_daily_files(const std::filesystem::path& dir, std::string_view log_name,
                       system_clock::time_point now) {
  const sys_days oldest = floor<days>(now) - kLogRetention;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto date = daily_file_date(e.path().filename().string(), log_name);
    if (date && *date < oldest && !e.is_directory(ec)) std::filesystem::remove(e.path(), ec);
  }
}

DailyFile::DailyFile(std::filesystem::path dir, std::string log_name,
                     std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)), log_name_(std::move(log_name)), clock_(std::move(clock)) {
  if (!clock_) clock_ = real_clock();
}

Result<std::unique_ptr<DailyFile>> DailyFile::open(std::filesystem::path dir, std::string log_name,
                                                   std::shared_ptr<const Clock> clock) {
  std::unique_ptr<DailyFile> file(
      new DailyFile(std::move(dir), std::move(log_name), std::move(clock)));
  auto now = file->clock_->wall_now();
  file->path_ = file->dir_ / daily_file_name(file->log_name_, now);
  file->fd_ = open_append(file->path_);
  if (file->fd_ < 0)
    return fail("open log file {}: {}", file->path_.string(), std::strerror(errno));
  file->next_day_ = next_midnight(now);
  prune_daily_files(file->dir_, file->log_name_, now);
  return file;
}

DailyFile::~DailyFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::roll(system_clock::time_point now) {
  next_day_ = next_midnight(now);
  auto path = dir_ / daily_file_name(log_name_, now);
  if (path == path_) return;
  int fd = open_append(path);
  if (fd < 0) {
    std::string msg = fmt::format("open log file {}: {}\n", path.string(), std::strerror(errno));
    platform::write_all(STDERR_FILENO, msg);
    return;
  }
  flush();
  ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  prune_daily_files(dir_, log_name_, now);
}

void DailyFile::write(std::string_view line) {
  auto now = clock_->wall_now();
  if (now >= next_day_) roll(now);
  buffer_ += line;
  if (buffer_.size() >= kFlushBytes) flush();
}

void DailyFile::flush() {
  platform::write_all(fd_, buffer_);
  buffer_.clear();
}

AsyncWriter::AsyncWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), worker_([this] { run(); }) {}

AsyncWriter::~AsyncWriter() {
  stop();
}

bool AsyncWriter::push(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || lengths_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queued_ += line;
    lengths_.push_back(line.size());
    wake = lengths_.size() == 1 || lengths_.size() == kGatherLines;
    accepted_.fetch_add(1, std::memory_order_release);
  }
  if (wake) wake_.notify_one();
  return true;
}

void AsyncWriter::run() {
  worker_id_.store(std::this_thread::get_id(), std::memory_order_release);
  pthread_setname_np(pthread_self(), "log-writer");
  std::string bytes;
  std::vector<std::size_t> lengths;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !lengths_.empty() || stopping_; });
      if (lengths_.empty()) break;
      wake_.wait_for(lock, kGather, [&] { return lengths_.size() >= kGatherLines || stopping_; });
      bytes.swap(queued_);
      lengths.swap(lengths_);
    }
    std::string_view rest = bytes;
    for (auto n : lengths) {
      sink_->write(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    sink_->flush();
    written_.fetch_add(lengths.size(), std::memory_order_release);
    bytes.clear();
    lengths.clear();
  }
  done_.store(true, std::memory_order_release);
}

void AsyncWriter::stop() noexcept {
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool AsyncWriter::wait_written(std::chrono::milliseconds limit) noexcept {
  if (worker_id_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
  auto target = accepted_.load(std::memory_order_acquire);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto deadline = seconds(now.tv_sec) + nanoseconds(now.tv_nsec) + limit;
  while (written_.load(std::memory_order_acquire) < target) {
    if (done_.load(std::memory_order_acquire)) return false;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds(now.tv_sec) + nanoseconds(now.tv_nsec) >= deadline) return false;
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  if (writer_) writer_->stop();
}

}  // namespace velmora::log
