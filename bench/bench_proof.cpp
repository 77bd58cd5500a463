#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "protocol/proof.hpp"

namespace {

using namespace velmora::protocol;

const std::vector<std::uint8_t> kSalt(16, 0x5A);

// One password key, as made for every password verification.
void BM_Pbkdf2Sha256_100k(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pbkdf2_sha256(bytes_of("Secret#2025"), kSalt, kPasswordIterations));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pbkdf2Sha256_100k)->Unit(benchmark::kMillisecond);

// OpenSSL's own PBKDF2 for comparison.
void BM_OpenSslPbkdf2_100k(benchmark::State& state) {
  Key out;
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("Secret#2025", 11, kSalt.data(), static_cast<int>(kSalt.size()),
                      static_cast<int>(kPasswordIterations), EVP_sha256(),
                      static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslPbkdf2_100k)->Unit(benchmark::kMillisecond);

// One proof check: the MAC over a 32-byte challenge and two SHA-256 fingerprint texts.
void BM_AuthProofMac(benchmark::State& state) {
  const Key key = pbkdf2_sha256(bytes_of("1234567890"), kSalt, 1);
  const std::vector<std::uint8_t> challenge(32, 0x11);
  const std::string offer(95, 'A');
  const std::string answer(95, 'B');
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth_proof_mac(key, challenge, offer, answer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthProofMac);

}  // namespace

BENCHMARK_MAIN();
