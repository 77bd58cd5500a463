/*
 * Turns one incoming frame into file operations and replies. handle_file_frame decodes the frame
 * and asks gate_refusal for permission; upload data then goes to its job, a screenshot becomes a
 * download from memory, and other messages go through start_request to one coroutine per kind.
 * Those coroutines send their own successful reply and return errors, which handle_file_frame
 * answers with a single ErrorReply. The FileSession holds the file root and the table of
 * transfers, which the table functions here change and which later cancel and data messages refer
 * to by job number.
 */
#include "agent/files/handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/this_coro.hpp>

#include "agent/files/src/internal.hpp"
#include "platform/log.hpp"

namespace velmora::files {

namespace fm = protocol::file_msg;
namespace asio = boost::asio;
using namespace detail;

// --- The transfer table.

FileSession session_table_new(std::optional<std::string> root) {
  FileSession s;
  s.root = std::move(root);
  return s;
}

// Job numbers count up and skip 0 when they wrap: after 4294967295 the next is 1.
std::uint32_t allocate_job(FileSession& files) {
  std::uint32_t job = files.next_job;
  files.next_job = job + 1 == 0 ? 1 : job + 1;
  return job;
}

// Must be called before a transfer is added. Downloads and fetches that ended stay in the table
// until this call removes them. Uploads have no control to ask, so they are kept here and count
// towards the limit.
FileResult<void> make_room(FileSession& files) {
  std::erase_if(files.transfers, [](const auto& item) {
    return std::visit(
        [](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::unique_ptr<UploadState>>)
            return false;
          else
            return !e.control->running();
        },
        item.second);
  });
  if (files.transfers.size() >= kMaxLiveTransfers) return file_fail("io", "too many transfers");
  return {};
}

void insert_transfer(FileSession& files, std::uint32_t job, Transfer entry) {
  files.transfers.insert_or_assign(job, std::move(entry));
}

// Cancels a transfer by its job number. A download or fetch that has ended but is still in the
// table is found as well, and the cancel then succeeds without changing its outcome.
FileResult<void> cancel_transfer(FileSession& files, const FileLink& link, std::uint32_t job) {
  auto it = files.transfers.find(job);
  if (it == files.transfers.end()) return file_fail("not_found", "no such transfer");
  // The entry leaves the table before it is cancelled, so its job number no longer leads to it,
  // while `entry` keeps it alive to the end of this function.
  Transfer entry = std::move(it->second);
  files.transfers.erase(it);
  if (auto* up = std::get_if<std::unique_ptr<UploadState>>(&entry)) {
    cancel_upload(link, job, **up);
  } else if (auto* down = std::get_if<DownloadEntry>(&entry)) {
    // A download that already ended keeps the status it ended with.
    if (down->control->stop()) set_transfer_status(link, job, TransferStatus::Cancelled);
  } else {
    // No status is set here: run_fetch sets it and tells the client once its download has stopped.
    std::get<FetchEntry>(entry).control->stop();
  }
  return {};
}

void end_transfers(FileSession& files, const FileLink& link) {
  // The loop works on a table of its own, so the session holds no transfers while they are being
  // ended. The clear is needed because a moved-from container is in an unspecified state.
  auto table = std::move(files.transfers);
  files.transfers.clear();
  for (auto& [job, entry] : table) {
    if (auto* up = std::get_if<std::unique_ptr<UploadState>>(&entry)) {
      disconnect_upload(link, job, **up);
    } else if (auto* down = std::get_if<DownloadEntry>(&entry)) {
      if (down->control->stop()) set_transfer_status(link, job, TransferStatus::Cancelled);
    } else {
      std::get<FetchEntry>(entry).control->stop();
    }
  }
}

// --- Requests.

namespace {

// std::time returns -1 on failure; that, like a clock set before 1970, gives 0.
std::uint64_t unix_now() {
  std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

bool same_as_root(const ResolvedPath& p) {
  return p.is_root();
}

asio::awaitable<FileResult<void>> list(FileSession& files, const FileLink& link, fm::List m) {
  // An empty path stands for the configured root or, without one, the default folder. The reply
  // carries the path actually listed, so the client learns where it is.
  std::string listed = m.path;
  if (listed.empty()) listed = files.root ? *files.root : default_file_root();
  auto p = resolve_path(files.root, listed, false);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  // The folder is read on the pool, since a large or slow one would hold up the session. The job
  // gets copies of the path and the flag.
  auto op1 = on_pool(link, [p = *p, hidden = m.show_hidden] { return list_dir(p, hidden); });
  auto entries = co_await std::move(op1);
  if (!entries) {
    FileError e = entries.error();
    // For a listing, a missing folder is reported under the code "io"; the message stays the same.
    if (e.code == "not_found") e.code = "io";
    co_return std::unexpected(e);
  }
  {
    auto op2 = send_reply(link, fm::ListResult{m.req, listed, "/", std::move(*entries)});
    co_await std::move(op2);
  }
  co_return FileResult<void>{};
}

asio::awaitable<FileResult<void>> stat(FileSession& files, const FileLink& link, fm::Stat m) {
  auto p = resolve_path(files.root, m.path, false);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  auto st = stat_path(*p);
  if (!st) {
    // A missing path is a valid answer to this request and not an error: the reply says that it
    // does not exist, with zeros for size and time. Other failures, such as a denied access, are
    // returned as errors.
    if (st.error().sys != ENOENT && st.error().sys != ENOTDIR)
      co_return std::unexpected(st.error());
    {
      auto op3 = send_reply(link, fm::StatResult{m.req, false, false, 0, 0});
      co_await std::move(op3);
    }
    co_return FileResult<void>{};
  }
  {
    auto op4 =
        send_reply(link, fm::StatResult{m.req, true, S_ISDIR(st->st_mode),
                                        static_cast<std::uint64_t>(st->st_size), mtime_secs(*st)});
    co_await std::move(op4);
  }
  co_return FileResult<void>{};
}

// The resolved path's parent and a checked last name.
FileResult<Parent> named_parent(const ResolvedPath& p, std::string_view missing_parent) {
  // Used where a name is about to be created. check_name returns a text only when it refuses, so a
  // value means failure. A missing parent gets the caller's wording, while other errors pass
  // through unchanged.
  auto name = p.last();
  if (!name) return std::unexpected(path_rejected_error("no name"));
  if (auto refusal = check_name(*name)) return std::unexpected(path_rejected_error(*refusal));
  auto parent = open_parent(p);
  if (!parent && parent.error().code == "not_found")
    return file_fail("not_found", std::string(missing_parent));
  return parent;
}

asio::awaitable<FileResult<void>> mkdir(FileSession& files, const FileLink& link, fm::Mkdir m) {
  auto p = resolve_path(files.root, m.path, true);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  auto op5 = on_pool(
      link,
      [p = *p]() -> FileResult<void> {
        auto parent = named_parent(p, "parent folder does not exist");
        if (!parent) return std::unexpected(parent.error());
        // mkdirat itself reports a taken name, whether a file or a folder has it, so there is no
        // gap between a test and the creation. The umask narrows the 0777.
        if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) == 0) return {};
        int err = errno;
        if (err == EEXIST) return file_fail("exists", "already exists");
        // The parent was opened a moment ago, but it may have been deleted since.
        if (err == ENOENT) return file_fail("not_found", "parent folder does not exist");
        return std::unexpected(io_error(err));
      },
      "background task failed");
  auto made = co_await std::move(op5);
  if (!made) co_return made;
  {
    auto op6 = send_reply(link, fm::Ok{m.req});
    co_await std::move(op6);
  }
  co_return FileResult<void>{};
}

asio::awaitable<FileResult<void>> rename(FileSession& files, const FileLink& link, fm::Rename m) {
  auto from = resolve_path(files.root, m.from, true);
  if (!from) co_return std::unexpected(path_rejected_error(from.error()));
  auto to = resolve_path(files.root, m.to, true);
  if (!to) co_return std::unexpected(path_rejected_error(to.error()));
  if (same_as_root(*from)) co_return file_fail("path_rejected", "the file root cannot be renamed");
  // Here only the new name goes through check_name; the old one just has to exist.
  auto target = named_parent(*to, "parent folder does not exist");
  if (!target) co_return std::unexpected(target.error());
  auto source = open_parent(*from);
  if (!source) {
    // A path the rules refuse keeps its own error; any other failure to reach the parent is
    // answered as a missing source.
    if (source.error().code == "path_rejected") co_return std::unexpected(source.error());
    co_return file_fail("not_found", "source does not exist");
  }
  if (!stat_in(*source)) co_return file_fail("not_found", "source does not exist");
  // These two tests serve clear messages. An entry that appears after them is still not replaced,
  // because rename_noreplace refuses it in the rename itself.
  if (stat_in(*target)) co_return file_fail("exists", "target already exists");
  auto moved = rename_noreplace(*source, *target);
  if (!moved) co_return moved;
  {
    auto op7 = send_reply(link, fm::Ok{m.req});
    co_await std::move(op7);
  }
  co_return FileResult<void>{};
}

// Deletes a file, a link or a whole folder tree, but not the root. A missing entry is an error
// here and not a silent success.
asio::awaitable<FileResult<void>> remove(FileSession& files, const FileLink& link, fm::Delete m) {
  auto p = resolve_path(files.root, m.path, true);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  if (same_as_root(*p)) co_return file_fail("path_rejected", "the file root cannot be deleted");
  auto parent = open_parent(*p);
  if (!parent) {
    if (parent.error().code == "not_found")
      co_return std::unexpected(not_found_error("does not exist"));
    co_return std::unexpected(parent.error());
  }
  auto st = stat_in(*parent);
  if (!st) {
    if (st.error().code == "not_found")
      co_return std::unexpected(not_found_error("does not exist"));
    co_return std::unexpected(st.error());
  }
  // The open parent moves into the job, which keeps the descriptor alive for as long as the
  // deletion runs.
  auto op8 = on_pool(
      link, [parent = std::move(*parent)] { return remove_entry(parent); },
      "background task failed");
  auto removed = co_await std::move(op8);
  if (!removed) co_return removed;
  {
    auto op9 = send_reply(link, fm::Ok{m.req});
    co_await std::move(op9);
  }
  co_return FileResult<void>{};
}

asio::awaitable<FileResult<void>> reveal(FileSession& files, const FileLink& link, fm::Reveal m) {
  auto p = resolve_reveal_path(files.root, m.path);
  if (!p) co_return std::unexpected(p.error());
  auto opener = link.services->open_folder;
  // The opener is called on a pool thread but is given the executor of this coroutine for the
  // program it starts.
  auto ex = co_await asio::this_coro::executor;
  auto op10 = on_pool(link, [p = *p, opener, ex]() -> FileResult<void> {
    auto r = reveal_in_file_manager(p, opener, ex);
    if (!r) return std::unexpected(io_error(r.error()));
    return {};
  });
  auto shown = co_await std::move(op10);
  if (!shown) {
    // Failures to open the folder are recorded as well as successes. A path refused by
    // resolve_reveal_path has already returned above and leaves no record here.
    link.state->record_audit(
        "file_reveal_failed",
        {{"session", link.session_id}, {"path", m.path}, {"reason", shown.error().message}});
    co_return shown;
  }
  link.state->record_audit("file_reveal", {{"session", link.session_id}, {"path", m.path}});
  {
    auto op11 = send_reply(link, fm::Ok{m.req});
    co_await std::move(op11);
  }
  co_return FileResult<void>{};
}

asio::awaitable<FileResult<void>> download(FileSession& files, const FileLink& link,
                                           fm::DownloadStart m) {
  auto p = resolve_path(files.root, m.path, false);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  // Tested by name before the open, so that devices and FIFOs are normally not opened at all. The
  // test after the open is the one that counts, since the name may have changed hands in between.
  auto st = stat_path(*p);
  if (!st) {
    if (st.error().code == "path_rejected") co_return std::unexpected(st.error());
    co_return std::unexpected(not_found_error("does not exist"));
  }
  if (!S_ISREG(st->st_mode))
    co_return file_fail("bad_request", "only regular files can be downloaded");
  auto parent = open_parent(*p);
  if (!parent) co_return std::unexpected(parent.error());
  // Non-blocking so that a FIFO put in place meanwhile cannot hold the open.
  auto file = open_in(*parent, O_RDONLY | O_NONBLOCK);
  if (!file) co_return std::unexpected(file.error());
  // Size and time are taken from the opened file, so they describe the very file whose bytes are
  // sent, even if its name now leads to another.
  struct stat opened;
  if (::fstat(file->get(), &opened) != 0) co_return std::unexpected(io_error(errno));
  if (!S_ISREG(opened.st_mode))
    co_return file_fail("bad_request", "only regular files can be downloaded");
  ::fcntl(file->get(), F_SETFL, ::fcntl(file->get(), F_GETFL) & ~O_NONBLOCK);
  std::string name = p->last().value_or("download");
  DownloadSource source;
  source.file = std::move(*file);
  {
    auto op12 = start_download(files, link, m.req, std::move(name),
                               static_cast<std::uint64_t>(opened.st_size), mtime_secs(opened),
                               std::move(source));
    co_return co_await std::move(op12);
  }
}

}  // namespace

namespace {

asio::awaitable<FileResult<void>> drives(const FileSession& files, const FileLink& link,
                                         std::uint32_t req) {
  // The root is copied into the job, so the pool thread does not touch the session.
  auto op1 = on_pool(link, [root = files.root]() -> FileResult<std::vector<std::string>> {
    return list_drives(root);
  });
  auto found = co_await std::move(op1);
  if (!found) co_return std::unexpected(found.error());
  auto op2 = send_reply(link, fm::DrivesResult{req, std::move(*found)});
  co_await std::move(op2);
  co_return FileResult<void>{};
}

asio::awaitable<FileResult<void>> cancel(FileSession& files, const FileLink& link, fm::Cancel m) {
  auto r = cancel_transfer(files, link, m.job);
  if (!r) co_return r;
  auto op = send_reply(link, fm::Ok{m.req});
  co_await std::move(op);
  co_return FileResult<void>{};
}

// A coroutine, so that start_request can return a refusal in the same form as a real operation. It
// takes its strings by value because its body runs only when it is awaited, after start_request
// has returned.
asio::awaitable<FileResult<void>> refuse(std::string code, std::string message) {
  co_return file_fail(std::move(code), std::move(message));
}

// The operation of one request, to be awaited once by the caller.
asio::awaitable<FileResult<void>> start_request(FileSession& files, const FileLink& link,
                                                std::uint32_t req, bool file_allowed,
                                                protocol::FileMsg msg) {
  auto& v = msg.value;
  // The case numbers follow the order of the alternatives in the message variant, so a change of
  // that order must be repeated here; std::get throws when the two disagree. Each operation takes
  // its message by value, because `msg` is gone once this plain function returns, before the
  // operation first runs.
  switch (v.index()) {
    case 0:
      return list(files, link, std::get<fm::List>(std::move(v)));
    case 1:
      return drives(files, link, req);
    case 2:
      return stat(files, link, std::get<fm::Stat>(std::move(v)));
    case 3:
      return mkdir(files, link, std::get<fm::Mkdir>(std::move(v)));
    case 4:
      return rename(files, link, std::get<fm::Rename>(std::move(v)));
    case 5:
      return remove(files, link, std::get<fm::Delete>(std::move(v)));
    case 6:
      return start_upload(files, link, std::get<fm::UploadStart>(std::move(v)));
    case 7:
      return finish_upload(files, link, req, std::get<fm::UploadEnd>(v).job);
    case 8:
      return download(files, link, std::get<fm::DownloadStart>(std::move(v)));
    case 9:
      // handle_file_frame answers screenshots before it gets here, so this is reached only by
      // another caller of handle_file_request.
      return refuse("bad_request", "screenshot is handled by the session");
    case 10:
      return cancel(files, link, std::get<fm::Cancel>(v));
    case 11:
      return reveal(files, link, std::get<fm::Reveal>(std::move(v)));
    case 12:
      return start_fetch(files, link, req, file_allowed, std::get<fm::FetchStart>(std::move(v)));
    default:
      return refuse("bad_request", "not a request");
  }
}

}  // namespace

asio::awaitable<FileResult<void>> handle_file_request(FileSession& files, const FileLink& link,
                                                      std::uint32_t req, bool file_allowed,
                                                      protocol::FileMsg msg) {
  auto op = start_request(files, link, req, file_allowed, std::move(msg));
  co_return co_await std::move(op);
}

// Returns the first reason to refuse, or nothing when the request may go ahead. Admission is
// tested before screen protection and the file permission last, so a peer that is not admitted
// learns nothing about the other two. Screen protection also stops requests that need no file
// permission.
std::optional<FileError> gate_refusal(const FileGates& gates, bool needs_file) {
  if (!gates.admitted) return FileError{"not_admitted", "not admitted"};
  if (gates.covered) return FileError{"permission_denied", "financial screen protection"};
  if (needs_file && !gates.file_allowed)
    return FileError{"permission_denied", "file permission is off"};
  return std::nullopt;
}

// `gates`, `frame` and `screenshot` are not copied, so the caller must keep them alive until this
// coroutine has ended.
asio::awaitable<void> handle_file_frame(FileSession& files, const FileLink& link,
                                        const FileGates& gates, std::span<const std::uint8_t> frame,
                                        const ScreenshotJob& screenshot) {
  auto decoded = protocol::decode_frame(frame);
  if (!decoded) {
    log::debug(kTarget, "bad file frame: {}", decoded.error().what());
    co_return;
  }
  // A data frame names a job and not a request, so a refusal goes through refuse_upload_data with
  // that job and not through the ErrorReply below.
  if (auto* data = std::get_if<protocol::DataFrame>(&*decoded)) {
    if (auto refused = gate_refusal(gates, true)) {
      auto op26 = refuse_upload_data(files, link, data->job, std::move(*refused));
      co_await std::move(op26);
    } else {
      auto op29 = write_upload_data(files, link, data->job, data->data);
      co_await std::move(op29);
    }
    co_return;
  }
  protocol::FileMsg msg = std::move(std::get<protocol::FileMsg>(*decoded));
  // Read now, because the message is moved away before the error reply needs the number.
  const std::uint32_t req = msg.request_number();
  const bool screenshot_request = std::holds_alternative<fm::Screenshot>(msg.value);
  std::optional<FileError> error = gate_refusal(gates, !screenshot_request);
  if (!error && screenshot_request) {
    // The outer result tells whether the pool job ran and the inner one whether the picture was
    // made. The starting value stands when the session supplied no screenshot job, so both tests
    // below lead to the same error.
    Result<Result<std::vector<std::uint8_t>>> png = fail("no screenshot");
    if (screenshot) {
      auto op30 = runtime::run_blocking(*link.services->pool, screenshot, "screenshot");
      png = co_await std::move(op30);
    }
    if (!png || !*png) {
      error = FileError{"io", "screenshot failed"};
    } else {
      DownloadSource source;
      // Taken before the bytes are moved into the source, which leaves the vector without them.
      std::uint64_t size = (*png)->size();
      source.memory = std::move(**png);
      // The picture is sent like a file download, with its bytes in memory as the source and the
      // current time as its modification time.
      auto op31 =
          start_download(files, link, req, "screenshot.png", size, unix_now(), std::move(source));
      auto started = co_await std::move(op31);
      if (!started) error = started.error();
    }
  } else if (!error) {
    // The file permission can be passed as true, since gate_refusal has just tested it for every
    // request other than a screenshot.
    auto op32 = handle_file_request(files, link, req, true, std::move(msg));
    auto r = co_await std::move(op32);
    if (!r) error = r.error();
  }
  if (error) {
    auto op33 = send_reply(link, fm::ErrorReply{req, error->code, error->message});
    co_await std::move(op33);
  }
}

}  // namespace velmora::files
