// Tier selection, runtime settings and the 3INST decode tables.
//
// This is the only place of the kernels that reads the environment; the CPU's
// features come from cpu_features.cpp.  It is built for baseline x86-64; the
// vector tiers are reached only through the tables it hands out after
// checking the CPU.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/cpu_features.h"
#include "kernels/kernels.h"

namespace zeb_cpu {

uint16_t g_lut16[65536];
float g_lut32[65536];

const Kernels* g_tier_tables[TIER_COUNT] = {nullptr, nullptr, nullptr, nullptr};
const char* const g_tier_names[TIER_COUNT] = {"scalar", "avx2", "avx512", "avx512fp16"};

namespace {

std::atomic<int> g_active{-1};
std::atomic<DecodeVariant> g_decode_variant{DECODE_AUTO};

void fill_lut() {
  uint32_t h = kCodeAdd;  // state * kCodeMul + kCodeAdd, carried from state to state
  for (uint32_t s = 0; s < 65536; ++s, h += kCodeMul) {
    const uint32_t r = (h & kCodeMask) ^ kCodeXor;
    const float sum = half_to_float(uint16_t(r & 0xFFFFu)) + half_to_float(uint16_t(r >> 16));
    g_lut16[s] = float_to_half_rn(sum);
    g_lut32[s] = half_to_float(g_lut16[s]);
  }
}

void ensure_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_lut();
    g_tier_tables[TIER_SCALAR] = scalar_kernels();
    g_tier_tables[TIER_AVX2] = avx2_kernels();
    g_tier_tables[TIER_AVX512] = avx512_kernels();
    g_tier_tables[TIER_AVX512FP16] = avx512fp16_kernels();
  });
}

}  // namespace

void init_lut() {
  static std::once_flag once;
  std::call_once(once, fill_lut);
}

bool tier_cpu_supported(Tier t) {
  const CpuFeatures& f = cpu_features();
  switch (t) {
    case TIER_SCALAR:
      return true;
    case TIER_AVX2:
      return f.avx2 && f.fma && f.f16c;
    case TIER_AVX512:
      return f.avx512f && f.avx512bw && f.avx512vl;
    case TIER_AVX512FP16:
      return f.avx512f && f.avx512bw && f.avx512vl && f.avx512fp16;
    default:
      return false;
  }
}

bool tier_available(Tier t) {
  ensure_tables();
  if (unsigned(t) >= TIER_COUNT) return false;
  return g_tier_tables[t] != nullptr && tier_cpu_supported(t);
}

Tier resolve_auto() {
  for (Tier t : {TIER_AVX512FP16, TIER_AVX512, TIER_AVX2, TIER_SCALAR}) {
    if (tier_available(t)) return t;
  }
  return TIER_SCALAR;
}

namespace {

// The tier a name selects ("auto": the automatic choice); throws on a bad or
// unusable name.
Tier tier_named(const char* name) {
  ensure_tables();
  if (std::strcmp(name, "auto") == 0) return resolve_auto();
  for (unsigned t = 0; t < TIER_COUNT; ++t) {
    if (std::strcmp(name, g_tier_names[t]) != 0) continue;
    if (!tier_available(Tier(t))) {
      throw std::runtime_error(std::string("zeb CPU isa tier unavailable: ") + name);
    }
    return Tier(t);
  }
  throw std::runtime_error(std::string("unknown zeb CPU isa tier: ") + name +
                           " (want scalar|avx2|avx512|avx512fp16|auto)");
}

}  // namespace

void set_tier_by_name(const char* name) { g_active.store(int(tier_named(name))); }

const Kernels& active() {
  ensure_tables();
  int t = g_active.load();
  if (t < 0) {
    // First use.  Threads arriving together all resolve to the same tier; only
    // the first store counts, so a tier chosen meanwhile by set_tier_by_name on
    // another thread is never overwritten by the automatic choice.
    const char* env = std::getenv("ZEB_CPU_ISA");
    const Tier chosen = (env != nullptr && env[0] != '\0') ? tier_named(env) : resolve_auto();
    int unresolved = -1;
    g_active.compare_exchange_strong(unresolved, int(chosen));
    t = g_active.load();
  }
  return *g_tier_tables[t];
}

FhtFn active_fht() {
  const int t = g_active.load();
  return t < 0 ? nullptr : g_tier_tables[t]->fht;
}

const char* active_name() {
  active();
  return g_tier_names[g_active.load()];
}

int64_t batch_max() {
  static const int64_t value = [] {
    const char* env = std::getenv("ZEB_TRELLIS_CPU_BATCH_MAX");
    if (env == nullptr) return int64_t(8);
    const long long v = std::strtoll(env, nullptr, 10);
    return v > 0 ? int64_t(v) : int64_t(1);
  }();
  return value;
}

DecodeVariant decode_variant() { return g_decode_variant.load(); }

void set_decode_variant(DecodeVariant v) { g_decode_variant.store(v); }

// Tiers whose translation unit is not part of this build report no table.
#ifndef ZEB_BUILD_AVX2
const Kernels* avx2_kernels() { return nullptr; }
#endif
#ifndef ZEB_BUILD_AVX512
const Kernels* avx512_kernels() { return nullptr; }
#endif
#ifndef ZEB_BUILD_AVX512FP16
const Kernels* avx512fp16_kernels() { return nullptr; }
#endif

}  // namespace zeb_cpu
