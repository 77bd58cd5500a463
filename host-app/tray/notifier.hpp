// Desktop notifications through libnotify, shown from a thread of their own so that no caller
// waits for the notification server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora::host::tray {

// The body as the server should get it: where the server reads markup in bodies ("body-markup"
// among its capabilities), the text is escaped so names chosen by a viewer show as written.
std::string notification_body(std::string_view body, bool server_reads_markup);

class Notifier {
 public:
  // Notifications waiting beyond this many are dropped.
  static constexpr std::size_t kQueueLimit = 32;

  // `app_name` is the name the server shows for the notifications.
  explicit Notifier(std::string app_name);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a notification with a title and a body; returns at once, from any thread. Failures
  // to show it are logged and otherwise ignored.
  void notify(std::string title, std::string body);

 private:
  void run();

  std::string app_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velmora::host::tray
