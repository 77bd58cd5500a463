// File transfer: the data-frame codec, and downloads and uploads through the handler over the
// project's SCTP data channel joined in memory (no network, no DTLS), 64 KiB and 256 KiB peers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>

#include "agent/files/tests/harness.hpp"
#include "process_stats.hpp"

namespace {

using namespace velmora;
using files::testing::Session;
namespace fm = protocol::file_msg;

void BM_DataFrameRoundTrip(benchmark::State& state) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = protocol::encode_data_frame(7, payload);
    auto decoded = protocol::decode_frame(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DataFrameRoundTrip)->Arg(65531)->Arg(131072);

struct Fixture {
  velmora::testing::TempDir dir;
  runtime::Runtime rt{2, 4};
  std::unique_ptr<Session> session;
  std::string root;
  explicit Fixture(std::size_t peer_max) {
    root = (dir.path() / "root").string();
    std::filesystem::create_directories(root);
    Session::Options o;
    o.root = root;
    o.viewer_accepts = peer_max;
    session = std::make_unique<Session>(rt, dir.path(), o);
  }
};

void BM_Download(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  const std::size_t size = 32 * 1024 * 1024;
  velmora::testing::write_file(f.root + "/big", std::string(size, 'x'));
  std::uint32_t req = 1;
  for (auto _ : state) {
    f.session->send(fm::DownloadStart{req++, f.root + "/big"});
    std::vector<std::uint8_t> storage;
    std::size_t got = 0;
    while (auto frame = f.session->next_frame(storage)) {
      if (auto* d = std::get_if<protocol::DataFrame>(&*frame)) got += d->data.size();
      if (auto* m = std::get_if<protocol::FileMsg>(&*frame))
        if (std::holds_alternative<fm::DownloadEnd>(m->value)) break;
    }
    if (got != size) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Download)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  Fixture f(262144);
  const std::size_t piece = 65531, pieces = 256;
  std::vector<std::uint8_t> data(piece, 'u');
  std::uint32_t req = 1;
  for (auto _ : state) {
    f.session->send(fm::UploadStart{req++, f.root + "/up", piece * pieces, 0, "overwrite"});
    auto ready = f.session->next();
    auto job = std::get<fm::UploadReady>(ready->value).job;
    for (std::size_t i = 0; i < pieces; ++i)
      f.session->data(job, data);
    f.session->send(fm::UploadEnd{req++, job});
    f.session->next();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece * pieces));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string sha256(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// An upload of 16 MiB while the disk is slow: the one writer thread sleeps 2 ms between every
// piece of work it takes. Prints the throughput, the resident memory it added at most, and
// whether the file's SHA-256 is the data's.
void BM_UploadSlowDisk(benchmark::State& state) {
  velmora::testing::TempDir dir;
  runtime::Runtime rt{2, 1};
  const auto root = (dir.path() / "root").string();
  std::filesystem::create_directories(root);
  Session::Options o;
  o.root = root;
  o.viewer_accepts = 262144;
  auto session = std::make_unique<Session>(rt, dir.path(), o);

  const std::size_t piece = 65531, pieces = 256;
  std::vector<std::uint8_t> data(piece * pieces);
  std::mt19937 gen(7);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(gen());
  const auto want = sha256(data);

  std::atomic<bool> slow{true};
  std::thread disk([&] {
    while (slow) {
      std::promise<void> slept;
      boost::asio::post(rt.blocking_pool(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        slept.set_value();
      });
      slept.get_future().wait();
    }
  });

  const long rss_before = bench::resident_bytes();
  long rss_peak = rss_before;
  bool right = true;
  std::uint32_t req = 1;
  for (auto _ : state) {
    const auto target = root + "/up-" + std::to_string(req);
    session->send(fm::UploadStart{req++, target, data.size(), 0, "overwrite"});
    auto ready = session->next();
    auto job = std::get<fm::UploadReady>(ready->value).job;
    for (std::size_t i = 0; i < pieces; ++i) {
      session->data(job, std::span(data).subspan(i * piece, piece));
      rss_peak = std::max(rss_peak, bench::resident_bytes());
    }
    session->send(fm::UploadEnd{req++, job});
    session->next(std::chrono::seconds(60));
    const auto got = velmora::testing::read_file(target);
    right = right && sha256(std::span(reinterpret_cast<const std::uint8_t*>(got.data()),
                                      got.size())) == want;
  }
  slow = false;
  disk.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["added_rss_mib"] = static_cast<double>(rss_peak - rss_before) / 1048576.0;
  state.counters["sha256_right"] = right ? 1 : 0;
  if (!right) state.SkipWithError("the file differs from the data");
}
BENCHMARK(BM_UploadSlowDisk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
