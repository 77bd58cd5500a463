#include "host-app/update/updater.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "agent/http/body_writer.hpp"

#include <regex>

#include "host-app/update/minisign.hpp"

namespace velmora::host::update {

namespace {

using nlohmann::json;

constexpr std::string_view kUserAgent = "velmora-updater/1";

struct Manifest {
  Semver version;
  std::optional<std::string> notes, pub_date;
  std::optional<json> platforms;
  std::optional<std::string> url, signature;
};

bool is_rfc3339(const std::string& s) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return false;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  if (n(2) < 1 || n(2) > 12 || n(3) < 1 || n(3) > 31 || n(4) > 23 || n(5) > 59 || n(6) > 60)
    return false;
  if (m[9].matched && (n(9) > 23 || n(10) > 59)) return false;
  return true;
}

Result<std::optional<std::string>> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v')
    s.remove_prefix(1);
  return s;
}

Status check_download_url(const std::string& url) {
  auto parsed = http::parse_url(url);
  if (!parsed) return fail("invalid value for `url`: {}", url);
  if (parsed->scheme != "https") return fail("the download URL {} is not HTTPS", url);
  return {};
}

Result<Manifest> parse_manifest(const json& j) {
  if (!j.is_object()) return fail("the release JSON is not an object");
  if (j.contains("version") && j.contains("name"))
    return fail("the release JSON has both `version` and `name`");
  auto v = j.find("version");
  if (v == j.end()) v = j.find("name");
  if (v == j.end()) return fail("missing field `version`");
  if (!v->is_string()) return fail("invalid type for `version`: expected a string");
  Manifest m;
  auto text = v->get<std::string>();
  auto version = parse_semver(strip_v(text));
  if (!version) return fail("invalid value for `version`: {}", text);
  m.version = *version;
  auto notes = optional_text(j, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = optional_text(j, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date && !is_rfc3339(**date)) return fail("invalid value for `pub_date`: {}", **date);
  m.pub_date = *date;
  if (auto p = j.find("platforms"); p != j.end()) {
    if (!p->is_object()) return fail("invalid type for `platforms`: expected an object");
    m.platforms = *p;
    return m;
  }
  auto url = optional_text(j, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  auto sig = optional_text(j, "signature");
  if (!sig) return std::unexpected(sig.error());
  if (!*sig) return fail("the `signature` field was not set on the updater response");
  m.url = *url;
  m.signature = *sig;
  return m;
}

// The offer of a readable manifest, none when it is not newer.
Result<std::optional<UpdateOffer>> offer_of(const Manifest& m, std::string_view current) {
  auto running = parse_semver(current);
  if (!running) return fail("the running version {} is not a semantic version", current);
  if (!(m.version > *running)) return std::optional<UpdateOffer>{};
  UpdateOffer offer;
  offer.current_version = std::string(current);
  offer.version = m.version.text();
  offer.notes = m.notes;
  offer.pub_date = m.pub_date;
  if (m.platforms) {
    auto entry = m.platforms->find(kPlatformKey);
    if (entry == m.platforms->end())
      return fail("the platform `{}` was not found in the response `platforms` object",
                  kPlatformKey);
    if (!entry->is_object() || !entry->contains("url") || !entry->contains("signature") ||
        !(*entry)["url"].is_string() || !(*entry)["signature"].is_string())
      return fail("invalid entry for the platform `{}`", kPlatformKey);
    offer.download_url = (*entry)["url"].get<std::string>();
    offer.signature = (*entry)["signature"].get<std::string>();
  } else {
    offer.download_url = *m.url;
    offer.signature = *m.signature;
  }
  if (auto s = check_download_url(offer.download_url); !s) return std::unexpected(s.error());
  return std::optional<UpdateOffer>(std::move(offer));
}

// Percent-encodes control characters, DEL, '+' and bytes outside ASCII.
std::string encode_version(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '+')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string fill_endpoint(std::string url, std::string_view current_version) {
  const std::string values[] = {encode_version(current_version), "linux", "x86_64", "bin"};
  const std::string_view encoded[] = {"%7B%7Bcurrent_version%7D%7D", "%7B%7Btarget%7D%7D",
                                      "%7B%7Barch%7D%7D", "%7B%7Bbundle_type%7D%7D"};
  const std::string_view plain[] = {"{{current_version}}", "{{target}}", "{{arch}}",
                                    "{{bundle_type}}"};
  for (int i = 0; i < 4; ++i)
    replace_all(url, encoded[i], values[i]);
  for (int i = 0; i < 4; ++i)
    replace_all(url, plain[i], values[i]);
  return url;
}

Result<std::optional<UpdateOffer>> read_manifest(std::string_view json_text,
                                                 std::string_view current_version) {
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return fail("the release JSON cannot be read");
  auto m = parse_manifest(j);
  if (!m) return std::unexpected(m.error());
  return offer_of(*m, current_version);
}

Result<Updater> Updater::build(const AppContext& context, UpdaterOptions options) {
#if !(defined(__linux__) && defined(__x86_64__))
  return fail("self-update is not supported on this platform");
#endif
  Updater u;
  auto settings = context.facility_settings.find("updater");
  if (settings == context.facility_settings.end() || !settings->second.is_object())
    return fail("the updater has no settings");
  const json& s = settings->second;
  if (auto e = s.find("endpoints"); e != s.end() && e->is_array()) {
    for (const auto& url : *e) {
      if (!url.is_string()) return fail("an update endpoint is not a text");
      auto parsed = http::parse_url(url.get<std::string>());
      if (!parsed || parsed->scheme != "https")
        return fail("the update endpoint {} is not an HTTPS URL", url.get<std::string>());
      u.endpoints_.push_back(url.get<std::string>());
    }
  }
  if (u.endpoints_.empty()) return fail("no update endpoint is configured");
  if (auto r = s.find("requireSignedVersion"); r != s.end() && r->is_boolean())
    u.require_signed_version_ = r->get<bool>();
  u.current_version_ = context.version;
  u.pubkey_ = std::move(options.pubkey);
  u.check_timeout_ = options.check_timeout;
  u.max_package_bytes_ = options.max_package_bytes;
  if (options.installation) {
    u.installation_ = std::move(*options.installation);
  } else {
    auto here = current_installation();
    if (!here) return std::unexpected(here.error());
    u.installation_ = std::move(*here);
  }
  auto client = http::Client::create({options.ca_file});
  if (!client) return std::unexpected(client.error());
  u.client_ = std::move(*client);
  return u;
}

Result<std::optional<UpdateOffer>> Updater::check_for_update() const {
  std::optional<Error> remembered;
  std::optional<Manifest> found;
  for (const auto& endpoint : endpoints_) {
    std::string body;
    long status = 0;
    bool too_long = false;
    http::ResponseHandlers h;
    h.on_head = [&](const http::ResponseHead& head) {
      status = head.status;
      return true;
    };
    h.on_body = [&](std::span<const std::uint8_t> piece) {
      if (body.size() + piece.size() > kMaxManifestBytes) {
        too_long = true;
        return false;
      }
      body.append(piece.begin(), piece.end());
      return true;
    };
    http::Request req;
    req.url = fill_endpoint(endpoint, current_version_);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    req.total_timeout = check_timeout_;
    req.https_only = true;
    auto got = client_->send(req, h);
    if (too_long) {
      remembered =
          Error(fmt::format("the release JSON is longer than {} bytes", kMaxManifestBytes));
      continue;
    }
    if (!got) {
      remembered = got.error();
      continue;
    }
    if (status < 200 || status > 299) continue;
    if (status == 204) return std::optional<UpdateOffer>{};
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail("the release JSON cannot be read");
    auto m = parse_manifest(j);
    if (!m) {
      remembered = m.error();
      continue;
    }
    found = std::move(*m);
    remembered.reset();
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!found) return fail("Could not fetch a valid release JSON from the remote");
  return offer_of(*found, current_version_);
}

runtime::Task<Result<VerifiedPackage>> Updater::download_update(
    UpdateOffer offer, ChunkFn on_chunk, std::function<void()> on_end,
    boost::asio::thread_pool& pool) const {
  if (auto s = check_download_url(offer.download_url); !s) co_return std::unexpected(s.error());
  // Both forms are read before anything is fetched: a bad key or signature costs no download.
  auto key = decode_minisign_key(pubkey_);
  if (!key) co_return std::unexpected(std::move(key.error()).context("read the update public key"));
  auto sig = decode_minisign_signature(offer.signature);
  if (!sig) co_return std::unexpected(std::move(sig.error()).context("read the signature"));
  auto created = StagedPackage::create(installation_);
  if (!created) co_return std::unexpected(created.error());

  // Hashed and written on the pool, in order, by the body writer.
  struct Sink {
    explicit Sink(StagedPackage s) : staged(std::move(s)) {}
    StagedPackage staged;
    Blake2b512 hash;
  };
  auto sink = std::make_shared<Sink>(std::move(*created));
  auto ex = co_await boost::asio::this_coro::executor;
  auto write = [sink](std::span<const std::uint8_t> piece) -> Status {
    if (auto s = sink->hash.update(piece); !s) return s;
    return sink->staged.write(piece);
  };
  auto writer = http::BodyWriter::start(ex, pool, std::move(write));
  struct Seen {
    long status = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::optional<Error> failure;
  };
  auto seen = std::make_shared<Seen>();
  const std::uint64_t max_bytes = max_package_bytes_;
  http::ResponseHandlers h;
  h.on_head = [seen, max_bytes](const http::ResponseHead& head) {
    seen->status = head.status;
    if (seen->status < 200 || seen->status > 299) return false;
    seen->total = head.content_length;
    if (seen->total && *seen->total > max_bytes) {
      seen->failure = Error(fmt::format("the package has {} bytes, more than the {} accepted",
                                        *seen->total, max_bytes));
      return false;
    }
    return true;
  };
  h.on_body = [seen, writer, max_bytes, on_chunk](std::span<const std::uint8_t> piece) {
    seen->received += piece.size();
    if (seen->received > max_bytes) {
      seen->failure =
          Error(fmt::format("the package is longer than the {} bytes accepted", max_bytes));
      return false;
    }
    if (on_chunk) on_chunk(piece.size(), seen->total);
    return !writer->failure() && writer->push(piece);
  };
  http::BodyWriter::pace(writer, h);
  http::Request req;
  req.url = offer.download_url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
  req.total_timeout = offer.download_timeout;
  req.https_only = true;
  auto op = client_->request(std::move(req), std::move(h));
  auto got = co_await std::move(op);
  {
    auto closing = writer->close();
    co_await std::move(closing);
  }
  // The sink has other owners (the body writer, the verifying job's copy) that may let it go
  // later, on the pool: a failed download removes its folder before it is reported.
  auto failed = [&sink](Error e) -> Result<VerifiedPackage> {
    sink->staged.discard();
    return std::unexpected(std::move(e));
  };
  if (seen->status != 0 && (seen->status < 200 || seen->status > 299))
    co_return failed(Error(
        fmt::format("Download request failed with status: {}", http::status_line(seen->status))));
  if (seen->failure) co_return failed(*seen->failure);
  if (auto failure = writer->failure()) co_return failed(*failure);
  if (!got) co_return failed(got.error());
  if (on_end) on_end();
  auto finish = [this, sink, key = std::move(*key), sig = std::move(*sig),
                 version = offer.version]() -> Result<std::uint64_t> {
    if (auto s = sink->staged.finish(); !s) return std::unexpected(s.error());
    auto digest = sink->hash.finish();
    if (!digest) return std::unexpected(digest.error());
    if (auto s = verify_minisign(key, sig, *digest, sink->staged.file()); !s)
      return std::unexpected(s.error());
    if (auto s = check_signed_version(sig.trusted_comment, version, require_signed_version_); !s)
      return std::unexpected(s.error());
    return 0;
  };
  auto job = runtime::run_blocking(pool, std::move(finish), "verify the package");
  auto verified = co_await std::move(job);
  if (!verified) co_return failed(verified.error());
  if (!*verified) co_return failed(verified->error());
  co_return VerifiedPackage{std::move(sink->staged), seen->received};
}

Status Updater::install_update(const UpdateOffer&, VerifiedPackage package) const {
  return install_package(std::move(package.file), installation_);
}

}  // namespace velmora::host::update
