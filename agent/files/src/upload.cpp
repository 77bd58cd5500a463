// Resumable uploads: a partial file and a meta file beside the target, created without
// following links and held under an exclusive lock while the upload runs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/files/src/internal.hpp"
#include "platform/log.hpp"

namespace velmora::files::detail {

namespace fm = protocol::file_msg;
namespace asio = boost::asio;

namespace {

// Longest target name whose side names (".{name}.lvpart") still fit in 255 bytes.
constexpr std::size_t kMaxUploadName = 255 - 8;

// A partial file kept from an earlier attempt, if it may be continued: a regular file of ours
// with one link and at most `size` bytes, not locked by another upload.
std::optional<std::pair<Fd, std::uint64_t>> reusable_partial(const Parent& dir,
                                                             const std::string& meta_name,
                                                             const std::string& partial_name,
                                                             std::uint64_t size,
                                                             std::uint64_t mtime) {
  // The meta file is checked first, since its size and mtime decide whether the partial belongs to
  // this same upload. O_NONBLOCK keeps the open from hanging if a FIFO sits under that name.
  auto meta_fd = open_in({dir.dir.dup(), meta_name}, O_RDONLY | O_NONBLOCK);
  if (!meta_fd) return std::nullopt;
  struct stat st;
  // The cap bounds the allocation below. Real content is tiny: {"size":1000000,"mtime":1600000000}
  // is 35 bytes.
  if (::fstat(meta_fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(meta_fd->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  auto meta = read_side_meta(text);
  if (!meta || meta->size != size || meta->mtime != mtime) return std::nullopt;
  // With O_APPEND each write lands at the end of the file, so a resumed upload continues at the
  // right place without a seek.
  auto part = open_in({dir.dir.dup(), partial_name}, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (!part) return std::nullopt;
  // With a second link the bytes also belong to another name, and appending would change that
  // file. A length equal to `size` is accepted: the upload then resumes with nothing left to send.
  if (::fstat(part->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > size)
    return std::nullopt;
  // The lock belongs to this open descriptor and lasts while the returned Fd stays open. If
  // another upload holds it, the caller gets nullopt and partial_in_use then turns that into an
  // error.
  if (::flock(part->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return std::pair{std::move(*part), static_cast<std::uint64_t>(st.st_size)};
}

// True when another upload holds the partial file of this target.
bool partial_in_use(const Parent& dir, const std::string& partial_name) {
  // A fresh open gets its own lock owner, so the probe also conflicts with an upload held by this
  // same process. If the probe wins the lock, it gives it up when `part` closes on return.
  auto part = open_in({dir.dir.dup(), partial_name}, O_RDONLY | O_NONBLOCK);
  if (!part) return false;
  struct stat st;
  if (::fstat(part->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::flock(part->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Loops because write may take fewer bytes than offered, and retries when a signal interrupts it.
// On an error the bytes already written stay in the file. It blocks, so both callers run it on the
// pool.
FileResult<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // If write takes 40000 of 60000 bytes, the next round offers the remaining 20000.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

using Prepared = std::variant<std::unique_ptr<UploadState>, protocol::FileMsg>;

// The file-system half of upload_start; a conflict or skip answer comes back as a message.
FileResult<Prepared> prepare_upload(const ResolvedPath& p, const fm::UploadStart& msg) {
  auto name = p.last();
  if (!name) return std::unexpected(path_rejected_error("no name"));
  if (auto refusal = check_name(*name)) return std::unexpected(path_rejected_error(*refusal));
  // A 247-byte name gives a side name of 1 + 247 + 7 = 255 bytes; one byte more would not fit.
  if (name->size() > kMaxUploadName)
    return std::unexpected(path_rejected_error("name is too long for an upload"));
  auto parent = open_parent(p);
  if (!parent) {
    if (parent.error().code == "not_found")
      return file_fail("not_found", "parent folder does not exist");
    return std::unexpected(parent.error());
  }
  bool overwrite = false;
  // When nothing has the name, `overwrite` stays false, which finish_upload later hands to the
  // rename, so a file that appears in between is reported instead of replaced.
  if (auto st = stat_in(*parent)) {
    // Checked before on_conflict, so even "overwrite" cannot put a file in place of a folder.
    if (S_ISDIR(st->st_mode)) return file_fail("exists", "a folder has this name");
    if (!msg.on_conflict)
      return Prepared{
          fm::Conflict{msg.req, static_cast<std::uint64_t>(st->st_size), mtime_secs(*st)}};
    if (*msg.on_conflict == "skip") return Prepared{fm::Skipped{msg.req}};
    if (*msg.on_conflict != "overwrite")
      return file_fail("bad_request", "on_conflict must be overwrite or skip");
    overwrite = true;
  }
  auto up = std::make_unique<UploadState>();
  up->name = *name;
  up->partial_name = "." + *name + ".lvpart";
  up->meta_name = "." + *name + ".lvmeta";
  up->target_text = p.text;
  up->size = msg.size;
  up->mtime = msg.mtime;
  up->overwrite = overwrite;
  // Borrowed from `parent`, which keeps the directory open for the unlinkat calls below until it
  // moves into the upload at the end.
  const int dir = parent->dir.get();
  if (auto reused =
          reusable_partial(*parent, up->meta_name, up->partial_name, msg.size, msg.mtime)) {
    up->file = std::move(reused->first);
    up->written = reused->second;
  } else {
    // This must come before the unlink: removing a partial that another upload has locked would
    // leave that upload writing to a file without a name, and its final rename would fail.
    if (partial_in_use(*parent, up->partial_name))
      return file_fail("io", "another upload of this file is running");
    ::unlinkat(dir, up->partial_name.c_str(), 0);
    // O_EXCL fails if the name exists in any form, a symbolic link included, so the data goes to a
    // new file. The mode is 0666 less the umask because this file becomes the target; the meta
    // file stays private with 0600.
    auto created = open_in({parent->dir.dup(), up->partial_name},
                           O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
    if (!created) return std::unexpected(created.error());
    if (::flock(created->get(), LOCK_EX | LOCK_NB) != 0)
      return file_fail("io", "another upload of this file is running");
    up->file = std::move(*created);
  }
  ::unlinkat(dir, up->meta_name.c_str(), 0);
  // The meta file is written anew even for a resumed partial, and before any data arrives, so an
  // upload cut off at any later point can be matched by reusable_partial.
  auto meta = open_in({parent->dir.dup(), up->meta_name}, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!meta) return std::unexpected(meta.error());
  std::string text = write_side_meta({msg.size, msg.mtime});
  if (auto w =
          write_all(meta->get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !w)
    return std::unexpected(w.error());
  // The open directory travels with the upload, so finishing and cancelling act in the same folder
  // even if its path changes meanwhile.
  up->dir = std::move(parent->dir);
  return Prepared{std::move(up)};
}

// Erasing the entry destroys its UploadState, so callers must not touch references into it
// afterwards. The side files stay on disk, and the partial can still be resumed unless the caller
// removed the meta file first.
void fail_upload(FileSession& files, const FileLink& link, std::uint32_t job) {
  set_transfer_status(link, job, TransferStatus::Failed);
  files.transfers.erase(job);
}

}  // namespace

asio::awaitable<FileResult<void>> start_upload(FileSession& files, const FileLink& link,
                                               fm::UploadStart msg) {
  auto p = resolve_path(files.root, msg.path, true);
  if (!p) co_return std::unexpected(path_rejected_error(p.error()));
  // Runs before any disk work, so an upload refused for want of room leaves no side files and
  // takes no job number.
  if (auto room = make_room(files); !room) co_return room;
  auto op1 = on_pool(link, [p = *p, msg] { return prepare_upload(p, msg); });
  auto prepared = co_await std::move(op1);
  if (!prepared) co_return std::unexpected(prepared.error());
  // A conflict or skip answer ends the request successfully, without a job or a transfer row.
  if (auto* answer = std::get_if<protocol::FileMsg>(&*prepared)) {
    {
      auto op2 = send_reply(link, std::move(*answer));
      co_await std::move(op2);
    }
    co_return FileResult<void>{};
  }
  auto up = std::move(std::get<std::unique_ptr<UploadState>>(*prepared));
  up->started = up->last_progress = SteadyClock::now();
  std::uint32_t job = allocate_job(files);
  // Saved here because `up` moves into the table before the reply is built.
  std::uint64_t offset = up->written;
  link.state->upsert_transfer(link.session_id, link.generation,
                              transfer_info(job, TransferDirection::Upload, up->name, offset,
                                            up->size, TransferStatus::Running, up->started));
  // The entry must exist before the reply goes out, since the viewer may send data as soon as it
  // knows the job number.
  insert_transfer(files, job, std::move(up));
  {
    auto op3 = send_reply(link, fm::UploadReady{msg.req, job, offset, offset != 0});
    co_await std::move(op3);
  }
  co_return FileResult<void>{};
}

asio::awaitable<void> write_upload_data(FileSession& files, const FileLink& link, std::uint32_t job,
                                        std::span<const std::uint8_t> data) {
  // Data for an unknown job is dropped without a reply; frames may still be on their way after an
  // upload failed or was cancelled.
  auto it = files.transfers.find(job);
  if (it == files.transfers.end()) co_return;
  auto* held = std::get_if<std::unique_ptr<UploadState>>(&it->second);
  if (!held) co_return;
  UploadState& up = **held;
  // With 3 of 10 bytes written, a frame of 8 would make 11 and is refused before it reaches the
  // file. The second test catches a sum that wraps around to a small number.
  if (up.written + data.size() > up.size || up.written + data.size() < up.written) {
    fail_upload(files, link, job);
    {
      auto op4 = send_reply(link, fm::ErrorReply{0, "io", "upload is longer than declared"});
      co_await std::move(op4);
    }
    co_return;
  }
  // The lambda copies the span, not its bytes, so the caller must keep the frame's memory alive
  // until this coroutine ends.
  int fd = up.file.get();
  auto op5 = on_pool(link, [fd, data] { return write_all(fd, data); });
  auto w = co_await std::move(op5);
  if (!w) {
    fail_upload(files, link, job);
    {
      auto op6 = send_reply(link, fm::ErrorReply{0, "io", "write failed: " + w.error().message});
      co_await std::move(op6);
    }
    co_return;
  }
  // The entry may have gone while the write ran (the session's transfers ended).
  it = files.transfers.find(job);
  // `up` refers into the table entry, so it may be used again only after this second lookup finds
  // an upload there.
  if (it == files.transfers.end() ||
      !std::holds_alternative<std::unique_ptr<UploadState>>(it->second))
    co_return;
  up.written += data.size();
  auto now = SteadyClock::now();
  // Limits row updates to one per kProgressInterval, however small the frames are.
  if (now - up.last_progress >= kProgressInterval) {
    up.last_progress = now;
    link.state->upsert_transfer(link.session_id, link.generation,
                                transfer_info(job, TransferDirection::Upload, up.name, up.written,
                                              up.size, TransferStatus::Running, up.started, now));
  }
}

asio::awaitable<void> refuse_upload_data(FileSession& files, const FileLink& link,
                                         std::uint32_t job, FileError why) {
  auto it = files.transfers.find(job);
  if (it == files.transfers.end()) co_return;
  auto* held = std::get_if<std::unique_ptr<UploadState>>(&it->second);
  if (!held) co_return;
  // The frame's bytes are lost: what follows would land at the wrong place.
  ::unlinkat((*held)->dir.get(), (*held)->meta_name.c_str(), 0);
  // Comes after the unlink, which reads the directory and name from the state erased here. Without
  // a meta file reusable_partial finds no match, so the next attempt starts at offset 0.
  fail_upload(files, link, job);
  {
    auto op7 = send_reply(link, fm::ErrorReply{0, why.code, why.message});
    co_await std::move(op7);
  }
}

asio::awaitable<FileResult<void>> finish_upload(FileSession& files, const FileLink& link,
                                                std::uint32_t req, std::uint32_t job) {
  auto it = files.transfers.find(job);
  if (it == files.transfers.end()) co_return file_fail("not_found", "no such upload");
  // The entry leaves the table before the first suspension, so neither a late data frame nor a
  // second upload_end can reach the upload while the pool works on it.
  Transfer entry = std::move(it->second);
  files.transfers.erase(it);
  auto* held = std::get_if<std::unique_ptr<UploadState>>(&entry);
  if (!held) co_return file_fail("not_found", "no such upload");
  std::unique_ptr<UploadState> up = std::move(*held);
  // The side files are kept here, so the viewer can start again and continue from what did arrive.
  if (up->written != up->size) {
    set_transfer_status(link, job, TransferStatus::Failed);
    co_return file_fail("io",
                        fmt::format("upload incomplete: {} of {} bytes", up->written, up->size));
  }
  // A plain pointer is enough for the pool: `up` stays in this coroutine's frame until the work
  // has been awaited.
  UploadState* u = up.get();
  auto op8 = on_pool(link, [u]() -> FileResult<void> {
    // The data reaches the disk and the time is set before the rename, so the target name does not
    // show a half-stored file. A failure in any of these steps leaves the meta file in place.
    if (::fsync(u->file.get()) != 0) return std::unexpected(io_error(errno));
    if (auto t = set_mtime(u->file.get(), u->mtime); !t) return t;
    auto r = rename_in(u->dir.get(), u->partial_name, u->name, u->overwrite,
                       "a file with this name appeared meanwhile");
    if (!r) return r;
    ::unlinkat(u->dir.get(), u->meta_name.c_str(), 0);
    return {};
  });
  auto done = co_await std::move(op8);
  if (!done) {
    set_transfer_status(link, job, TransferStatus::Failed);
    co_return std::unexpected(done.error());
  }
  up->file.reset();
  set_transfer_status(link, job, TransferStatus::Done);
  link.state->queue_arrived_file(up->target_text);
  {
    auto op9 = send_reply(link, fm::Ok{req});
    co_await std::move(op9);
  }
  co_return FileResult<void>{};
}

// Removes both side files, so a cancelled upload cannot be resumed. Taking the entry out of the
// transfer table is left to the caller.
void cancel_upload(const FileLink& link, std::uint32_t job, UploadState& up) {
  up.file.reset();
  ::unlinkat(up.dir.get(), up.partial_name.c_str(), 0);
  ::unlinkat(up.dir.get(), up.meta_name.c_str(), 0);
  set_transfer_status(link, job, TransferStatus::Cancelled);
}

// Closing the file gives up the lock while both side files stay, which lets a new session resume
// at the partial's length.
void disconnect_upload(const FileLink& link, std::uint32_t job, UploadState& up) {
  set_transfer_status(link, job, TransferStatus::Disconnected);
  up.file.reset();
}

}  // namespace velmora::files::detail
