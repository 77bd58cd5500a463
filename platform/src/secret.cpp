#include "platform/secret.hpp"

#include "platform/os.hpp"

#include "base/openssl.hpp"
#include "base/secret_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace velmora::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kHeader = {'V', 'S', 'B', 0x01};
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 32;
constexpr std::size_t kChunk = std::size_t{1} << 30;

using Key = SecretKey<kKeyLen>;

int read_exact(int fd, std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, out + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_exact(int fd, const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads the key file; ENOENT is reported through `missing` so the caller can create it.
Status read_key(const std::filesystem::path& path, Key& key, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return std::unexpected(os_error(errno).context(fmt::format("open key file {}", path.string())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(os_error(errno).context(fmt::format("stat key file {}", path.string())));
  }
  if (!S_ISREG(st.st_mode)) return fail("key file {} is not a regular file", path.string());
  if (st.st_uid != ::geteuid()) return fail("key file {} belongs to another user", path.string());
  if ((st.st_mode & 077) != 0) return fail("key file {} is open to other users", path.string());
  if (st.st_size != static_cast<off_t>(kKeyLen)) {
    return fail("key file {} has wrong length", path.string());
  }
  if (int err = read_exact(fd.get(), key.bytes.data(), kKeyLen); err != 0) {
    return std::unexpected(os_error(err).context(fmt::format("read key file {}", path.string())));
  }
  return {};
}

// Publishes `temp` as `path` unless `path` exists. Returns 0, EEXIST or another errno.
int publish_no_replace(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: link() refuses an existing name as well.
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

// Writes a new key to an exclusive temporary file and publishes it under the key file's name
// only when complete, so a concurrent reader never sees a partial key. Returns true in `lost`
// when another process published its key first.
Status create_key(const std::filesystem::path& folder, const std::filesystem::path& path, Key& key,
                  bool& lost) {
  lost = false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(os_error(ec.value()).context(fmt::format("create {}", folder.string())));
  }
  std::array<std::uint8_t, 8> tag{};
  if (auto r = fill_random(tag); !r) return r;
  if (auto r = fill_random(key.bytes); !r) return r;
  std::string name = fmt::format("{}.tmp-{}-", kUserKeyFileName, ::getpid());
  for (std::uint8_t b : tag)
    name += fmt::format("{:02x}", b);
  std::filesystem::path temp = folder / name;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected(os_error(errno).context(fmt::format("create {}", temp.string())));
  }
  int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (err == 0) err = write_exact(fd.get(), key.bytes.data(), kKeyLen);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.close();
  if (err == 0) err = publish_no_replace(temp, path);
  if (err != 0) {
    ::unlink(temp.c_str());
    if (err == EEXIST) {
      lost = true;
      return {};
    }
    return std::unexpected(os_error(err).context(fmt::format("create key file {}", path.string())));
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status load_key(const std::filesystem::path& folder, Key& key, bool create) {
  std::filesystem::path path = folder / kUserKeyFileName;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool missing = false;
    if (auto r = read_key(path, key, missing); !r) return r;
    if (!missing) return {};
    if (!create) return fail("no key file {}", path.string());
    bool lost = false;
    if (auto r = create_key(folder, path, key, lost); !r) return r;
    if (!lost) return {};
  }
  return fail("key file {} keeps changing", path.string());
}

using CipherCtx = ossl::Owned<EVP_CIPHER_CTX>;

CipherCtx new_ctx() {
  return CipherCtx(EVP_CIPHER_CTX_new());
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_user_data(const std::filesystem::path& key_folder,
                                                    std::span<const std::uint8_t> data) {
  if (data.size() >= kMaxInput) return fail("data too large to protect");
  Key key;
  if (auto r = load_key(key_folder, key, true); !r) return std::unexpected(std::move(r.error()));

  std::vector<std::uint8_t> out(kHeader.size() + kNonceLen + data.size() + kTagLen);
  std::copy(kHeader.begin(), kHeader.end(), out.begin());
  std::uint8_t* nonce = out.data() + kHeader.size();
  if (auto r = fill_random({nonce, kNonceLen}); !r) return std::unexpected(std::move(r.error()));
  std::uint8_t* body = nonce + kNonceLen;

  CipherCtx ctx = new_ctx();
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, kHeader.data(), kHeader.size()) == 1;
  for (std::size_t done = 0; ok && done < data.size();) {
    std::size_t n = std::min(kChunk, data.size() - done);
    ok = EVP_EncryptUpdate(ctx.get(), body + done, &len, data.data() + done, static_cast<int>(n)) ==
             1 &&
         static_cast<std::size_t>(len) == n;
    done += n;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + data.size(), &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + data.size()) == 1;
  if (!ok) return fail("encrypt the data");
  return out;
}

Result<std::vector<std::uint8_t>> unprotect_user_data(const std::filesystem::path& key_folder,
                                                      std::span<const std::uint8_t> sealed) {
  if (sealed.size() >= kMaxInput) return fail("sealed data too large");
  if (sealed.size() < kSealedOverhead) return fail("sealed data is too short");
  if (!std::equal(kHeader.begin(), kHeader.end(), sealed.begin())) {
    return fail("sealed data has an unknown format");
  }
  Key key;
  if (auto r = load_key(key_folder, key, false); !r) return std::unexpected(std::move(r.error()));

  const std::uint8_t* nonce = sealed.data() + kHeader.size();
  const std::uint8_t* body = nonce + kNonceLen;
  std::size_t body_len = sealed.size() - kSealedOverhead;
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy_n(body + body_len, kTagLen, tag.begin());
  std::vector<std::uint8_t> out(body_len);

  CipherCtx ctx = new_ctx();
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kHeader.data(), kHeader.size()) == 1;
  for (std::size_t done = 0; ok && done < body_len;) {
    std::size_t n = std::min(kChunk, body_len - done);
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, body + done, static_cast<int>(n)) ==
             1 &&
         static_cast<std::size_t>(len) == n;
    done += n;
  }
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + body_len, &len) > 0;
  }
  if (!ok) {
    wipe(out);
    return fail("sealed data was made with another key or is damaged");
  }
  return out;
}

}  // namespace velmora::platform
