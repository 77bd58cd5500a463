// The pieces of file transfer that the request handler joins.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/files/handler.hpp"
#include "agent/http/client.hpp"
#include "agent/state/agent_state.hpp"
#include "runtime/runtime.hpp"

namespace velmora::files::detail {

inline constexpr std::string_view kTarget = "agent::files";
inline constexpr std::size_t kReadBuffer = 128 * 1024;

// Runs `f` (returning a FileResult) on the blocking pool; a failed job is an "io" error with
// `failed_text`, or the job's own failure text when that is empty.
template <class F>
auto on_pool(const FileLink& link, F f, std::string_view failed_text = {})
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto r = co_await runtime::run_blocking(*link.services->pool, std::move(f), "file job");
  if (r) co_return std::move(*r);
  co_return std::unexpected(
      FileError{"io", failed_text.empty() ? r.error().what() : std::string(failed_text)});
}

// --- Uploads.
boost::asio::awaitable<FileResult<void>> start_upload(FileSession& files, const FileLink& link,
                                                      protocol::file_msg::UploadStart msg);
boost::asio::awaitable<void> write_upload_data(FileSession& files, const FileLink& link,
                                               std::uint32_t job,
                                               std::span<const std::uint8_t> data);
boost::asio::awaitable<FileResult<void>> finish_upload(FileSession& files, const FileLink& link,
                                                       std::uint32_t req, std::uint32_t job);
// A data frame the session's gates refused: the upload it belongs to fails and cannot resume.
boost::asio::awaitable<void> refuse_upload_data(FileSession& files, const FileLink& link,
                                                std::uint32_t job, FileError why);
void cancel_upload(const FileLink& link, std::uint32_t job, UploadState& up);
void disconnect_upload(const FileLink& link, std::uint32_t job, UploadState& up);

// --- Downloads: an open regular file or bytes in memory.
struct DownloadSource {
  Fd file;
  std::vector<std::uint8_t> memory;
  std::size_t pos = 0;
};
boost::asio::awaitable<void> run_download(FileLink link, std::shared_ptr<TaskControl> control,
                                          std::uint32_t job, std::string name, std::uint64_t total,
                                          DownloadSource source);
// Replies download_ready and starts the download under a new job.
boost::asio::awaitable<FileResult<void>> start_download(FileSession& files, const FileLink& link,
                                                        std::uint32_t req, std::string name,
                                                        std::uint64_t size, std::uint64_t mtime,
                                                        DownloadSource source);

// --- Fetches.
FileResult<http::Url> check_fetch_url(bool file_allowed, const std::string& url,
                                      const std::string& company_base);
struct FetchPlan {
  Fd dir;  // the target's folder
  std::string target_text;
  std::string name;
  bool overwrite = false;
};
boost::asio::awaitable<void> run_fetch(FileLink link, std::uint32_t job, http::Url url,
                                       FetchPlan plan, std::uint64_t size,
                                       std::shared_ptr<TaskControl> control,
                                       std::shared_ptr<const http::Client> client);
boost::asio::awaitable<FileResult<void>> start_fetch(FileSession& files, const FileLink& link,
                                                     std::uint32_t req, bool file_allowed,
                                                     protocol::file_msg::FetchStart msg);

}  // namespace velmora::files::detail
