// What this CPU can run: each vector extension counts only when the operating
// system has also enabled its register state, so code of a tier never runs
// where its registers would fault.  The kernels' dispatcher and the
// quantiser's both decide from here, so the two always agree.
#pragma once

namespace zeb_cpu {

struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512fp16 = false;
};

// Read once (cpuid and xgetbv); the same answer for the life of the process.
const CpuFeatures& cpu_features();

}  // namespace zeb_cpu
