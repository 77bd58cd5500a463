// Fetches from the company server's storage into ".lvfetch-" and random digits, which becomes
// the target only when every test has passed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/files/src/internal.hpp"
#include "agent/http/address.hpp"
#include "agent/http/body_writer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "runtime/channel.hpp"

namespace velmora::files::detail {

namespace fm = protocol::file_msg;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoragePrefix = "/api/storage/file/";

// Accepts the prefix followed by exactly 64 lowercase hexadecimal digits, 18 + 64 = 82 characters
// in all. As only digits may follow the prefix, a further slash, a dot segment or a percent escape
// cannot get through.
bool is_storage_path(std::string_view path) {
  if (path.size() != kStoragePrefix.size() + 64 ||
      path.substr(0, kStoragePrefix.size()) != kStoragePrefix)
    return false;
  for (char c : path.substr(kStoragePrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr std::string_view kTempPrefix = ".lvfetch-";

// Removes `name` when it is a temporary of ours left behind: a regular file (not a link) of this
// user that no running fetch holds locked.
void remove_stale_temp(int dir, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO of this name from
  // holding the open until a writer comes.
  Fd old(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (old.get() < 0) return;
  struct stat st, now;
  if (::fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // A running fetch holds this lock on its temporary, so a lock that cannot be had at once means
  // that the file is in use.
  if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Between the open and the lock the name may have gone or passed to another file, for example
  // when a fetch finished and renamed its temporary. The name is removed only if it still leads to
  // the locked inode.
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return;
  ::unlinkat(dir, name.c_str(), 0);
}

// Removes the temporaries crashed fetches left in the folder.
void remove_stale_temps(int dir) {
  // Opening "." gives the listing a read position of its own, apart from that of `dir`. Once
  // fdopendir succeeds the stream owns the descriptor and closedir closes it; until then it must
  // be closed by hand.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  // The names are collected first so that the folder does not change under readdir while files are
  // being deleted.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, kTempPrefix.size()) == kTempPrefix) names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names)
    remove_stale_temp(dir, name);
}

struct TempFile {
  Fd fd;
  std::string name;  // ".lvfetch-" and 16 random hexadecimal digits
};

// Creates the temporary under a name no other fetch takes, locked before it has a name (an
// unnamed file, linked in once locked), which tells a running fetch's temporary from one a crash
// left behind. Where the file system has no unnamed files it is created exclusively and locked
// at once.
FileResult<TempFile> create_temp(int dir) {
  remove_stale_temps(dir);
  // The file starts without a name, so a crash before the linkat below leaves nothing behind in
  // the folder. The umask narrows the 0666.
  Fd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.get() >= 0 && ::flock(unnamed.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(io_error(errno));
  // These three errors are how a kernel or a file system without O_TMPFILE answers, and they lead
  // to the named way below. Other errors, such as a missing write permission, would stop that way
  // too and are returned.
  if (unnamed.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(io_error(errno));
  // Another round is made only when the random name is already taken; the unnamed file and its
  // lock are kept for the next name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto part = platform::random_name_part();
    if (!part) return file_fail("io", part.error().what());
    TempFile temp{Fd(), std::string(kTempPrefix) + *part};
    if (unnamed.get() >= 0) {
      // Linking through /proc with AT_SYMLINK_FOLLOW names an open unnamed file without special
      // privileges. linkat fails with EEXIST on a taken name, so it never replaces a file.
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir, temp.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp.fd = std::move(unnamed);
        return temp;
      }
    } else {
      temp.fd = Fd(::openat(dir, temp.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (temp.fd.get() >= 0) {
        if (::flock(temp.fd.get(), LOCK_EX | LOCK_NB) == 0) return temp;
        // Saved first, because unlinkat may overwrite errno.
        const int err = errno;
        ::unlinkat(dir, temp.name.c_str(), 0);
        return std::unexpected(io_error(err));
      }
    }
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(EEXIST));
}

// The temporary, made by the first write (or by the finish of an empty file); touched by the
// body writer's jobs one at a time, then by the fetch once the writer has ended.
struct Temp {
  TempFile file;
  bool created = false;
  std::optional<FileError> failure;

  // Safe to call repeatedly: `created` is set only after create_temp succeeded, so a later call
  // returns at once and does not make a second file.
  FileResult<void> ensure(int dir) {
    if (created) return {};
    auto made = create_temp(dir);
    if (!made) return std::unexpected(made.error());
    file = std::move(*made);
    created = true;
    return {};
  }
  Status write(int dir, std::span<const std::uint8_t> piece) {
    auto ok = ensure(dir);
    // A write may take only part of the piece. If 10 of 16 bytes were written, the loop goes on
    // with the remaining 6; an interrupted write is repeated with the piece unchanged.
    while (ok && !piece.empty()) {
      ssize_t n = ::write(file.fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        ok = std::unexpected(io_error(errno));
      else
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    if (ok) return {};
    // The returned Status carries only text. The full error with its code is kept here, and
    // fetch_to_file reads it once the writer has closed.
    failure = ok.error();
    return fail("{}", ok.error().message);
  }
};

// The download into the temporary file, awaited without a thread: the pieces go to the body
// writer on the file pool as they arrive; the flush to the disk and the rename run there too.
// Deletes the temporary on every failure.
runtime::Task<FileResult<void>> fetch_to_file(std::shared_ptr<const http::Client> client,
                                              http::Url url, std::shared_ptr<const FetchPlan> p,
                                              std::uint64_t size,
                                              runtime::Sender<std::uint64_t> progress,
                                              std::shared_ptr<TaskControl> control,
                                              boost::asio::thread_pool& pool,
                                              SteadyClock::time_point start) {
  // Shared, because the writer's function and the finish and drop jobs on the pool each keep a
  // reference to it.
  auto temp = std::make_shared<Temp>();
  auto ex = co_await asio::this_coro::executor;
  auto write = [temp, p](std::span<const std::uint8_t> piece) {
    return temp->write(p->dir.get(), piece);
  };
  auto writer = http::BodyWriter::start(ex, pool, std::move(write));
  // What the handlers share; they run on the transfer's strand, one at a time.
  struct Seen {
    std::optional<FileError> failure;
    bool head_seen = false;
    std::uint64_t received = 0;
    SteadyClock::time_point last;
  };
  auto seen = std::make_shared<Seen>();
  seen->last = start;
  // Stores the reason and gives false, so that a handler can record its failure and stop in one
  // return statement.
  auto fail_with = [seen](FileError e) {
    seen->failure = std::move(e);
    return false;
  };
  http::ResponseHandlers handlers;
  handlers.on_head = [seen, fail_with, size](const http::ResponseHead& head) {
    seen->head_seen = true;
    // The status is turned into the codes of the file protocol: 403 becomes "permission_denied",
    // 410 becomes "not_found", and 500 or an unfollowed 302 becomes "io".
    if (head.status != 200) {
      std::string code = head.status == 401 || head.status == 403   ? "permission_denied"
                         : head.status == 404 || head.status == 410 ? "not_found"
                                                                    : "io";
      return fail_with({code, "server answered " + http::status_line(head.status)});
    }
    // A response without a length is let through here; the count in on_body and the comparison
    // after the download catch a wrong size.
    if (head.content_length && *head.content_length != size)
      return fail_with({"io", "the file has another size than listed"});
    return true;
  };
  handlers.on_body = [seen, writer, fail_with, size,
                      progress](std::span<const std::uint8_t> piece) mutable {
    // Counted before the piece goes to the writer, so bytes beyond the listed size are not
    // written. With a size of 100 and 96 received, a piece of 8 makes 104 and ends the download.
    seen->received += piece.size();
    if (seen->received > size) return fail_with({"io", "the file is longer than listed"});
    // No failure is recorded here, since the writer holds the cause; it is picked up after the
    // writer has closed.
    if (writer->failure() || !writer->push(piece)) return false;
    auto now = SteadyClock::now();
    // Limits reports to one per interval. The result of try_send can be ignored because each count
    // is a total, so the next one makes up for one that was not queued.
    if (now - seen->last >= kProgressInterval) {
      seen->last = now;
      (void)progress.try_send(seen->received);
    }
    return true;
  };
  handlers.cancelled = [control] { return control->stopped(); };
  http::BodyWriter::pace(writer, handlers);

  auto op = client->fetch(url.text, std::move(handlers));
  auto got = co_await std::move(op);
  {
    // Closed after a failed download as well. Until the writer has ended, its jobs may still be
    // using the temporary that the code below reads, finishes or deletes.
    auto closing = writer->close();
    co_await std::move(closing);
  }
  // The stored file error is preferred because it has a code; the writer's own text serves when
  // the temporary recorded none.
  if (!seen->failure && writer->failure())
    seen->failure = temp->failure.value_or(FileError{"io", writer->failure()->what()});
  FileResult<void> result;
  // The order picks the real cause. A cancel comes first because it can also make the download
  // fail, and a handler's reason is more exact than the client's error. The size comparison comes
  // last and catches a response that ended early without an error.
  if (control->stopped()) {
    result = file_fail("cancelled", "cancelled");
  } else if (seen->failure) {
    result = std::unexpected(*seen->failure);
  } else if (!got) {
    result = file_fail(
        "io", (seen->head_seen ? "download failed: " : "request failed: ") + got.error().what());
  } else if (seen->received != size) {
    result =
        file_fail("io", fmt::format("download incomplete: {} of {} bytes", seen->received, size));
  } else {
    auto finish = [temp, p, control]() -> FileResult<void> {
      if (auto made = temp->ensure(p->dir.get()); !made) return made;
      // The data is flushed before the rename, so that the final name is not given to contents a
      // crash could still lose.
      if (::fsync(temp->file.fd.get()) != 0) return std::unexpected(io_error(errno));
      // From here on a cancel no longer changes the outcome.
      if (!control->finish()) return file_fail("cancelled", "cancelled");
      // The temporary stays open, and so locked, until it has its final name.
      auto renamed = rename_in(p->dir.get(), temp->file.name, p->name, p->overwrite,
                               "a file with this name appeared meanwhile");
      temp->file.fd.reset();
      return renamed;
    };
    auto job = runtime::run_blocking(pool, std::move(finish), "fetch");
    auto done = co_await std::move(job);
    if (done)
      result = std::move(*done);
    else
      result = file_fail("io", done.error().what());
  }
  // The deletion is awaited before the result is returned, so the temporary has been dealt with by
  // the time the failure is reported.
  if (!result) {
    auto drop = [temp, p] {
      // Unlinked while still locked: no other fetch can take it for a stale one meanwhile.
      if (temp->created) ::unlinkat(p->dir.get(), temp->file.name.c_str(), 0);
      temp->file.fd.reset();
    };
    auto job = runtime::run_blocking(pool, std::move(drop), "fetch");
    auto dropped = co_await std::move(job);
    (void)dropped;
    // A successful fetch made this call before its rename. The other outcomes need it too, because
    // make_room drops a fetch from the table only when its control no longer runs.
    control->finish();
  }
  co_return result;
}

}  // namespace

// Returns the parsed address only if it names a stored file on the company server itself. The
// checks go from the permission through the origin to the path, and the first that fails decides
// the message.
FileResult<http::Url> check_fetch_url(bool file_allowed, const std::string& url,
                                      const std::string& company_base) {
  if (!file_allowed) return file_fail("permission_denied", "file permission is off");
  auto u = http::parse_url(url);
  if (!u) return file_fail("url_rejected", "not an address");
  auto base = http::parse_url(company_base);
  if (!base) return file_fail("url_rejected", "no company server");
  // Scheme, host and port must all match: a server on port 443 does not cover the same host on
  // port 8443.
  if ((u->scheme != "http" && u->scheme != "https") || u->scheme != base->scheme ||
      u->host != base->host || u->port != base->port)
    return file_fail("url_rejected", "not the company server");
  // The query and fragment marks are looked for in the raw text, so even a bare '?' with nothing
  // after it is refused.
  if (!u->user.empty() || u->has_password || url.find('?') != std::string::npos ||
      url.find('#') != std::string::npos)
    return file_fail("url_rejected", "unexpected address parts");
  if (!is_storage_path(u->path)) return file_fail("url_rejected", "not a storage address");
  return *u;
}

// Runs the download in a child coroutine and reports on it from this one. The child sends byte
// counts through the queue, stores its result in `outcome` and closes the queue. That ends the
// loop here, and the result is then turned into one final status and one final reply.
asio::awaitable<void> run_fetch(FileLink link, std::uint32_t job, http::Url url, FetchPlan plan,
                                std::uint64_t size, std::shared_ptr<TaskControl> control,
                                std::shared_ptr<const http::Client> client) {
  const auto started = SteadyClock::now();
  runtime::Channel<std::uint64_t> progress(64);
  // Starts as an error, so a child that throws before it stores a result is reported as a failed
  // fetch.
  auto outcome = std::make_shared<FileResult<void>>(file_fail("io", "fetch did not run"));
  // Both coroutines and the pool jobs use the plan, so it is shared; the reference `p` stays valid
  // because this frame holds one of the owners.
  auto shared_plan = std::make_shared<const FetchPlan>(std::move(plan));
  const FetchPlan& p = *shared_plan;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [client, url, shared_plan, size, control, started, outcome, pool = link.services->pool,
       tx = std::move(progress.sender)]() mutable -> runtime::Task<void> {
        auto op = fetch_to_file(client, url, shared_plan, size, tx, control, *pool, started);
        auto r = co_await std::move(op);
        *outcome = std::move(r);
        // Must come after the result is stored, because the parent reads `outcome` as soon as the
        // queue has closed.
        tx = {};  // closes the progress queue: the fetch has ended
      },
      [job](std::exception_ptr e) {
        if (e) runtime::detail::log_task_end(fmt::format("fetch {} download", job), e);
      });
  while (auto done = co_await progress.receiver.recv()) {
    // Counts still queued after a stop or the finish are read but not shown, otherwise the
    // transfer would appear to be running again. The queue must be drained to its end, which is
    // the signal that the child is done.
    if (!control->running()) continue;
    link.state->upsert_transfer(link.session_id, link.generation,
                                transfer_info(job, TransferDirection::Upload, p.name, *done, size,
                                              TransferStatus::Running, started));
    {
      auto op1 = send_reply(link, fm::FetchProgress{job, *done});
      co_await std::move(op1);
    }
  }
  const FileResult<void>& r = *outcome;
  if (r) {
    // Progress is sent at intervals, so the last count shown may be short of the size. This sets
    // it to the full size before the status becomes Done.
    link.state->upsert_transfer(link.session_id, link.generation,
                                transfer_info(job, TransferDirection::Upload, p.name, size, size,
                                              TransferStatus::Running, started));
    set_transfer_status(link, job, TransferStatus::Done);
    link.state->record_audit(
        "file_fetch",
        {{"session", link.session_id}, {"job", job}, {"path", p.target_text}, {"size", size}});
    link.state->queue_arrived_file(p.target_text);
    {
      auto op2 = send_reply(link, fm::FetchEnd{job});
      co_await std::move(op2);
    }
  } else if (r.error().code == "cancelled") {
    // cancel_transfer and end_transfers only stop the control of a fetch, so its Cancelled status
    // is set here, once the download has really ended.
    set_transfer_status(link, job, TransferStatus::Cancelled);
    {
      auto op3 = send_reply(link, fm::FetchFailed{job, "cancelled", "cancelled"});
      co_await std::move(op3);
    }
  } else {
    set_transfer_status(link, job, TransferStatus::Failed);
    {
      auto op4 = send_reply(link, fm::FetchFailed{job, r.error().code, r.error().message});
      co_await std::move(op4);
    }
  }
}

// Checks the request, settles a name conflict and starts run_fetch without waiting for it. A
// returned error is answered by the caller. An empty success means that a reply has already gone
// out, which may be Conflict or Skipped with no job started.
asio::awaitable<FileResult<void>> start_fetch(FileSession& files, const FileLink& link,
                                              std::uint32_t req, bool file_allowed,
                                              fm::FetchStart msg) {
  std::string base = http::http_base_url(link.state->connection().server_url);
  // An address that does not parse is left to check_fetch_url, which reports it as a missing
  // company server instead of one without https.
  if (auto secure = http::check_secure_address(base); !secure && http::parse_url(base)) {
    log::warn("agent::files", "company storage fetch is off: {}", secure.error());
    co_return file_fail("url_rejected", "the company server is not on https");
  }
  auto url = check_fetch_url(file_allowed, msg.url, base);
  if (!url) {
    link.state->record_audit("file_fetch_rejected",
                             {{"session", link.session_id}, {"reason", url.error().message}});
    co_return std::unexpected(url.error());
  }
  auto p = resolve_path(files.root, msg.path, true);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  auto name = p->last();
  if (!name) co_return std::unexpected(path_rejected_error("no name"));
  if (auto refusal = check_name(*name)) co_return std::unexpected(path_rejected_error(*refusal));
  auto parent = open_parent(*p);
  if (!parent) {
    if (parent.error().code == "not_found")
      co_return file_fail("not_found", "parent folder does not exist");
    co_return std::unexpected(parent.error());
  }
  // Stays false for a free or a newly chosen name, so that rename_in refuses to replace a file
  // that takes the name during the download.
  bool overwrite = false;
  std::string final_name = *name;
  if (auto st = stat_in(*parent)) {
    // Without a choice the client is told the size and time of the existing entry and nothing is
    // started. It has to send a new request that carries its choice.
    if (!msg.on_conflict) {
      {
        auto op5 = send_reply(
            link, fm::Conflict{req, static_cast<std::uint64_t>(st->st_size), mtime_secs(*st)});
        co_await std::move(op5);
      }
      co_return FileResult<void>{};
    }
    const std::string& choice = *msg.on_conflict;
    if (choice == "skip") {
      {
        auto op6 = send_reply(link, fm::Skipped{req});
        co_await std::move(op6);
      }
      co_return FileResult<void>{};
    } else if (choice == "rename") {
      int dir = parent->dir.get();
      // The job gets the bare descriptor number; `parent` in this waiting frame keeps it open. The
      // result has two levels: an error of the job itself, or an empty optional when all
      // candidates are taken.
      auto op7 = on_pool(link, [dir, n = *name]() -> FileResult<std::optional<std::string>> {
        return free_name(dir, n);
      });
      auto free = co_await std::move(op7);
      if (!free) co_return std::unexpected(free.error());
      if (!*free) co_return file_fail("exists", "no free name");
      final_name = **free;
    } else if (choice == "overwrite") {
      // Refused now, since renaming a file onto a folder would fail only after the whole download.
      if (S_ISDIR(st->st_mode)) co_return file_fail("exists", "a folder has this name");
      overwrite = true;
    } else {
      co_return file_fail("bad_request", "on_conflict must be overwrite, skip or rename");
    }
  }
  auto client = link.services->http;
  if (!client) co_return file_fail("io", "no HTTP client");
  // Comes before the job number is allocated, so a request turned away for lack of room uses up no
  // number and leaves no entry.
  if (auto room = make_room(files); !room) co_return room;
  std::uint32_t job = allocate_job(files);
  // The plan takes over the open folder, so `parent` has no descriptor from here on. The fetch
  // stays with that folder even if its path is renamed during the download.
  FetchPlan plan{std::move(parent->dir), p->sibling(final_name).text, final_name, overwrite};
  auto control = std::make_shared<TaskControl>();
  // The table and the running fetch share this control, through which cancel_transfer reaches the
  // download.
  insert_transfer(files, job, FetchEntry(control));
  link.state->upsert_transfer(link.session_id, link.generation,
                              transfer_info(job, TransferDirection::Upload, final_name, 0, msg.size,
                                            TransferStatus::Running, SteadyClock::now()));
  {
    // Sent before run_fetch is started, so the client knows the job number before the first
    // progress or end message that refers to it.
    auto op8 = send_reply(link, fm::FetchReady{req, job, final_name});
    co_await std::move(op8);
  }
  auto ex = co_await asio::this_coro::executor;
  // The fetch outlives this request, so run_fetch takes its own copy of the link and not the
  // caller's reference.
  asio::co_spawn(ex,
                 run_fetch(link, job, std::move(*url), std::move(plan), msg.size,
                           std::move(control), std::move(client)),
                 [job](std::exception_ptr e) {
                   if (e) runtime::detail::log_task_end(fmt::format("fetch {}", job), e);
                 });
  co_return FileResult<void>{};
}

}  // namespace velmora::files::detail
