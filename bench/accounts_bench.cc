// MD5 throughput on 8 KiB and 64-byte inputs and HMAC-MD5 calls per second on
// 64-byte messages: the digest library against OpenSSL's libcrypto (through
// its EVP interface, contexts and algorithms fetched once and reused), both
// measured in the same run.
//
// Goal: at least 0.9 times OpenSSL's throughput on 8 KiB blocks.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "md5_digest.h"

#include "run_times.h"

namespace {

// Builds n bytes from a fixed formula so every run hashes the same input; byte i is i*131+7 cut to
// 8 bits, so i=2 gives 269, stored as 13.
std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

const unsigned char kKey[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

// Each iteration runs a full init, update and final over state.range(0) bytes, so per-call setup
// counts in the throughput, as it does on the OpenSSL side.
void BM_Md5_Ours(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    EncryptionUtl_MD5_CTX context;
    EncryptionUtl_MD5_Init(&context);
    // The size is narrowed to uint32_t; the registered sizes 8192 and 64 fit.
    EncryptionUtl_MD5_Update(&context, data.data(), static_cast<uint32_t>(data.size()));
    EncryptionUtl_MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  // Bytes per second come from iterations times input length, e.g. 1000 iterations of 8192 bytes
  // count 8,192,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Md5_OpenSSL(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  // The algorithm and context are made once, outside the loop, so the loop times hashing and not
  // lookup or allocation.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // Init_ex2 resets the same context on each iteration instead of allocating a new one.
    EVP_DigestInit_ex2(context, md, nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // The context is freed before the algorithm it was initialised with.
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
}

void BM_HmacMd5_Ours(benchmark::State& state) {
  const auto data = input(64);
  unsigned char mac[16];
  for (auto _ : state) {
    EncryptionUtl_HMAC_MD5(kKey, sizeof kKey, data.data(), static_cast<int>(data.size()), mac);
    benchmark::DoNotOptimize(mac);
  }
  // kIsRate divides the iteration count by elapsed time, giving calls per second.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HmacMd5_OpenSSL(benchmark::State& state) {
  const auto data = input(64);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
  char digest_name[] = "MD5";
  // A size of 0 lets OpenSSL take the digest name's length from its terminating zero.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(context, params);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  for (auto _ : state) {
    // The key is passed on every init, so key setup is part of each timed call, as it is for
    // EncryptionUtl_HMAC_MD5, which takes the key on each call.
    EVP_MAC_init(context, kKey, sizeof kKey, nullptr);
    EVP_MAC_update(context, data.data(), data.size());
    EVP_MAC_final(context, mac, &length, sizeof mac);
    benchmark::DoNotOptimize(mac);
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(hmac);
}

// Each Arg makes a separate run named with a suffix such as "/8192", which print_ratios looks up.
BENCHMARK(BM_Md5_Ours)->Arg(8192)->Arg(64)->MinTime(1.0);
BENCHMARK(BM_Md5_OpenSSL)->Arg(8192)->Arg(64)->MinTime(1.0);
BENCHMARK(BM_HmacMd5_Ours)->MinTime(1.0);
BENCHMARK(BM_HmacMd5_OpenSSL)->MinTime(1.0);

// Keeps each run's rate, to print ours, OpenSSL's and the ratio at the end.
class ratio_reporter : public run_time_reporter {
 public:
  // A pair with a missing run, e.g. one filtered out on the command line, prints no row.
  void print_ratios() const {
    printf("\n%-30s %16s %16s %8s\n", "", "ours", "OpenSSL", "ratio");
    print_bytes("MD5 8 KiB", "BM_Md5_Ours/8192", "BM_Md5_OpenSSL/8192", 8192,
                " (goal: at least 0.90)");
    print_bytes("MD5 64 bytes", "BM_Md5_Ours/64", "BM_Md5_OpenSSL/64", 64, "");
    print_calls("HMAC-MD5 64-byte message", "BM_HmacMd5_Ours", "BM_HmacMd5_OpenSSL");
  }

 private:
  // Succeeds only when both times are found; when ours is missing, the peer is not looked up.
  bool find(const char* ours, const char* peer, double* a, double* b) const {
    return seconds(ours, a) && seconds(peer, b);
  }
  void print_bytes(const char* what, const char* ours, const char* peer, double bytes,
                   const char* goal) const {
    double a, b;
    if (!find(ours, peer, &a, &b)) return;
    // a and b are seconds per iteration, so bytes / a / 1e6 is MB/s: 8192 bytes in 4 us gives 2048
    // MB/s. b / a above 1 means ours is faster.
    printf("%-30s %11.1f MB/s %11.1f MB/s %8.2f%s\n", what, bytes / a / 1e6, bytes / b / 1e6, b / a,
           goal);
  }
  void print_calls(const char* what, const char* ours, const char* peer) const {
    double a, b;
    if (!find(ours, peer, &a, &b)) return;
    // 1 / a turns seconds per call into calls per second.
    printf("%-30s %10.0f calls/s %9.0f calls/s %6.2f\n", what, 1 / a, 1 / b, b / a);
  }

};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  // The reporter records times while the runs report, so print_ratios must come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
