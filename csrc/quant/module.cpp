// Module entry of _C_quant: the trellis quantiser.
//
// zeb_quant_trellis_cpu takes a matrix of targets (already rotated and scaled:
// each target is the value its weight's state should decode to) and returns
// the packed matrix the trellis kernels read, the chosen state of every weight
// and the squared error of every tile.  Each 16x16 tile is one circular stream
// of 256 states in the order of the packed layout (state j of lane l sits at
// tile row (l >> 2) + 8*((j >> 1) & 1), tile column 2*(l & 3) + (j & 1) +
// 8*(j >> 2), n = 8l + j); the search (search.h) chooses the closed
// path of least error and the stream's bits are packed lane by lane.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <torch/csrc/utils/pybind.h>

#include "kernels/cpu_features.h"
#include "kernels/kernels.h"
#include "quant/search_kernels.h"

namespace py = pybind11;

namespace zeb_quant {

namespace {
// Rounds up to the next multiple of 64: 64 stays 64, 65 becomes 128. Areas sized this way and laid
// end to end keep the 64-byte alignment of the first.
constexpr size_t align64(size_t v) { return (v + 63) & ~size_t(63); }
constexpr size_t kMaxDecisionBytes = 7680;  // 2^(16-R) * (2^R - 1) / 8 is largest at R = 4
}  // namespace

// The longest search is the open one (warm + n steps); the closing one takes
// n or 2 * overlap < n.
size_t workspace_bytes(int n, int warm, int overlap) {
  (void)overlap;
  // A negative warm counts as none here, so the step count never falls below n.
  const size_t steps = size_t(n) + size_t(std::max(warm, 0));
  // The terms follow the order in which workspace_at hands out the areas: two metric rows,
  // decisions, targets, then two paths of n states. A change to one function needs the same change
  // in the other, or the last area runs past the buffer.
  return 2 * align64(65536 * sizeof(uint16_t)) + align64(steps * kMaxDecisionBytes) +
         align64(steps * sizeof(int16_t)) + 2 * align64(size_t(n) * sizeof(uint16_t));
}

// Only lays pointers over mem, which the caller owns and must keep alive. mem has to start on a
// 64-byte boundary, since each area inherits its alignment from it and the AVX-512 step uses
// aligned loads and stores for its metrics.
Workspace workspace_at(void* mem, int n, int warm, int overlap) {
  (void)overlap;
  const size_t steps = size_t(n) + size_t(std::max(warm, 0));
  uint8_t* p = static_cast<uint8_t*>(mem);
  Workspace ws;
  ws.metric_a = reinterpret_cast<uint16_t*>(p);
  p += align64(65536 * sizeof(uint16_t));
  ws.metric_b = reinterpret_cast<uint16_t*>(p);
  p += align64(65536 * sizeof(uint16_t));
  ws.decisions = p;
  p += align64(steps * kMaxDecisionBytes);
  ws.targets = reinterpret_cast<int16_t*>(p);
  p += align64(steps * sizeof(int16_t));
  ws.open_path = reinterpret_cast<uint16_t*>(p);
  p += align64(size_t(n) * sizeof(uint16_t));
  // The last area: its n states are the second of the two path terms in workspace_bytes, so p
  // needs no further advance.
  ws.segment = reinterpret_cast<uint16_t*>(p);
  return ws;
}

namespace {

using at::Tensor;

// Indexed by tier number, and tier_by_name returns the position of a match as the tier, so the
// order must follow the QTIER constants.
const char* const kTierNames[QTIER_COUNT] = {"scalar", "avx2", "avx512"};

// ---- tiers ----

// The same detection as the kernels' dispatcher: a vector extension counts
// only when the operating system has enabled its registers.
bool tier_cpu_supported(int t) {
  const zeb_cpu::CpuFeatures& f = zeb_cpu::cpu_features();
  switch (t) {
    case QTIER_SCALAR: return true;
    case QTIER_AVX2: return f.avx2;
    // All three are needed, as the AVX-512 file is built with these three extensions switched on
    // and may use an instruction from each.
    case QTIER_AVX512: return f.avx512f && f.avx512bw && f.avx512vl;
    default: return false;
  }
}

// The operators pass active_tier(), which holds either a detected tier or one set_isa has checked,
// so they do not reach the null default.
const SearchKernels* tier_table(int t) {
  switch (t) {
    case QTIER_SCALAR: return scalar_search_kernels();
    case QTIER_AVX2: return avx2_search_kernels();
    case QTIER_AVX512: return avx512_search_kernels();
    default: return nullptr;
  }
}

int auto_tier() {
  // Tries the highest tier number first and stops above scalar, which needs no test because it is
  // the fallback.
  for (int t = QTIER_COUNT - 1; t > QTIER_SCALAR; --t) {
    if (tier_cpu_supported(t)) return t;
  }
  return QTIER_SCALAR;
}

// -1 until the first search resolves it; a tier chosen by set_isa is never
// overwritten by that first resolution.
std::atomic<int> g_tier{-1};

int active_tier() {
  int t = g_tier.load();
  if (t < 0) {
    int unresolved = -1;
    // Threads racing here compute the same automatic tier, and only one exchange succeeds. The
    // reload then returns whatever is stored, including a tier that set_isa put in between the two
    // loads.
    g_tier.compare_exchange_strong(unresolved, auto_tier());
    t = g_tier.load();
  }
  return t;
}

int tier_by_name(const std::string& name) {
  for (int t = 0; t < QTIER_COUNT; ++t) {
    if (name == kTierNames[t]) return t;
  }
  return -1;
}

bool isa_available(const std::string& name) {
  const int t = tier_by_name(name);
  // An unknown name gives false instead of an error. So does "auto", which set_isa accepts but
  // which is not a tier of its own.
  return t >= 0 && tier_cpu_supported(t);
}

void set_isa(const std::string& name) {
  if (name == "auto") {
    // Detection runs at once; the variable does not go back to -1.
    g_tier.store(auto_tier());
    return;
  }
  // Both checks come before the store, so a rejected name leaves the current tier in force. A
  // search already under way keeps its kernels, because each operator looks up the tier once at
  // its start.
  const int t = tier_by_name(name);
  TORCH_CHECK(t >= 0, "unknown quantiser tier '", name, "' (scalar, avx2, avx512 or auto)");
  TORCH_CHECK(tier_cpu_supported(t), "quantiser tier '", name, "' is not supported by this CPU");
  g_tier.store(t);
}

std::string active_isa() { return kTierNames[active_tier()]; }

// ---- decode table ----

alignas(64) float g_table[65536];
alignas(64) int16_t g_table_q[65536];  // round(value * 2^13): the metric's fixed point
alignas(64) int16_t g_table_qi[4][65536];  // g_table_q interleaved for R = 1..4 (see SearchKernels)

// Fills all three tables on the first call, although it returns only the float one. Code that
// reads g_table_q or g_table_qi must therefore call this first; afterwards the tables are only
// read and need no lock.
const float* decode_table() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t s = 0; s < 65536u; ++s) {
      g_table[s] = zeb_cpu::half_to_float(zeb_cpu::decode_3inst_half(s));
      // The bound keeps the cast in range: 4 * 8192 would be 32768, one past int16, while the
      // largest half below 4, 3.998046875, gives 32752.
      g_table_q[s] = int16_t(std::lrint(g_table[s] * 8192.0f));  // |value| < 4
    }
    for (int R = 1; R <= 4; ++R) {
      const uint32_t T = 1u << R, Q = 1u << (16 - R);
      // Puts the T vectors of 32 states that compete in one tournament side by side, so the
      // AVX-512 step reads them in sequence. For R = 2 (T = 4, Q = 16384), j = 1 and t = 2 fill
      // entries 192 to 223 with states 32800 to 32831.
      for (uint32_t j = 0; j < Q / 32; ++j)
        for (uint32_t t = 0; t < T; ++t)
          for (uint32_t lane = 0; lane < 32; ++lane)
            g_table_qi[R - 1][(j * T + t) * 32 + lane] = g_table_q[t * Q + 32 * j + lane];
    }
  });
  return g_table;
}

Tensor metric_table_cpu() {
  // Called for its side effect: without it g_table_q could still be all zeros.
  decode_table();
  Tensor out = at::empty({65536}, at::TensorOptions().dtype(at::kShort));
  std::memcpy(out.data_ptr<int16_t>(), g_table_q, sizeof(int16_t) * 65536);
  return out;
}

Tensor decode_table_cpu() {
  const float* t = decode_table();
  Tensor out = at::empty({65536}, at::TensorOptions().dtype(at::kFloat));
  std::memcpy(out.data_ptr<float>(), t, sizeof(float) * 65536);
  return out;
}

// ---- per-thread workspace ----

struct ThreadWorkspace {
  std::vector<uint8_t> mem;
  // No valid request matches -1, so the first get always allocates.
  int n = -1, warm = -1, overlap = -1;

  Workspace get(int n_, int warm_, int overlap_) {
    // The buffer is reused while all three sizes stay the same. A change may move it, which leaves
    // any Workspace returned earlier on this thread dangling.
    if (n_ != n || warm_ != warm || overlap_ != overlap) {
      // The 64 spare bytes cover the round-up below, which skips at most 63.
      mem.assign(workspace_bytes(n_, warm_, overlap_) + 64, 0);
      n = n_;
      warm = warm_;
      overlap = overlap_;
    }
    uintptr_t p = reinterpret_cast<uintptr_t>(mem.data());
    p = (p + 63) & ~uintptr_t(63);
    return workspace_at(reinterpret_cast<void*>(p), n, warm, overlap);
  }
};

Workspace thread_workspace(int n, int warm, int overlap) {
  // One buffer per thread lets the parallel loops search without sharing scratch, and it survives
  // between calls, so repeated runs with equal windows do not allocate again.
  static thread_local ThreadWorkspace tw;
  return tw.get(n, warm, overlap);
}

// ---- checks ----

void check_targets(const Tensor& x, const char* what) {
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat, what,
              " must be a CPU float32 tensor");
  // Runs after the type check, so the scan sees only CPU floats. An empty tensor skips it.
  TORCH_CHECK(x.numel() == 0 || at::isfinite(x).all().item<bool>(), what,
              " holds a non-finite value (NaN or infinity); refusing to quantise it");
}

void check_bits(int64_t R) {
  // Must pass before R is used, since it becomes a shift count and the index R - 1 into the four
  // interleaved tables.
  TORCH_CHECK(zeb_cpu::bits_supported(R, 1), "trellis quantiser supports R (bits/weight) 1-4, got ", R);
}

void check_window(int64_t warm, int64_t overlap) {
  // The upper limits bound the scratch: with n = 256 and warm = 1024 the decisions alone take 1280
  // * 7680 bytes, about 9.8 MB in each thread.
  TORCH_CHECK(warm >= 0 && overlap >= 0 && warm <= 1024 && overlap <= 1024,
              "search windows must be in [0, 1024], got warm=", warm, " overlap=", overlap);
}

// ---- element order of a tile ----

struct TileOrder {
  uint8_t row[256];
  uint8_t col[256];
  TileOrder() {
    for (int n = 0; n < 256; ++n) {
      // Each bit of l and j lands in its own bit of the row or column, so the 256 values of n
      // cover the tile once each. For n = 46, l = 5 and j = 6 give row 1 + 8 = 9 and column 2 + 0
      // + 8 = 10.
      const int l = n >> 3, j = n & 7;
      row[n] = uint8_t((l >> 2) + 8 * ((j >> 1) & 1));
      col[n] = uint8_t(2 * (l & 3) + (j & 1) + 8 * (j >> 2));
    }
  }
};

const TileOrder& tile_order() {
  static const TileOrder order;
  return order;
}

// Packs the 4 x 256 states of one group (states[slot][n]) into its 64*R words.
void pack_group(const uint16_t states[4][256], int R, uint16_t* words) {
  for (int l = 0; l < 32; ++l) {
    unsigned __int128 v = 0;
    for (int slot = 0; slot < 4; ++slot) {
      uint32_t chunk = 0;
      for (int j = 0; j < 8; ++j) {
        // Only the top R bits of a state are stored, the ones that drop out at the next step; its
        // other bits reappear as the top bits of the states that follow. Step 0 goes highest, so
        // consecutive steps read as one bit string. With R = 2, state 0xB000 contributes 2,
        // shifted left by 14.
        chunk |= uint32_t(states[slot][8 * l + j] >> (16 - R)) << (R * (7 - j));
      }
      // Each slot takes 8 * R bits, slot 0 lowest. At R = 4 the four chunks fill the 128 bits
      // exactly.
      v |= static_cast<unsigned __int128>(chunk) << (8 * R * slot);
    }
    // Lowest 16 bits first: 2 * R words per lane, so 32 lanes make the group's 64 * R.
    for (int w = 0; w < 2 * R; ++w) words[2 * R * l + w] = uint16_t(v >> (16 * w));
  }
}

// ---- operators ----

std::tuple<Tensor, Tensor, Tensor> quant_trellis_cpu(Tensor x, int64_t R, bool return_states,
                                                     int64_t warm, int64_t overlap) {
  check_targets(x, "x");
  TORCH_CHECK(x.dim() == 2, "x must be a 2-D (m, k) matrix of targets");
  const int64_t m = x.size(0), k = x.size(1);
  TORCH_CHECK(zeb_cpu::shape_supported(m, k),
              "trellis quantiser needs m % 32 == 0 and k % 64 == 0 (the kernels' shapes), got (", m,
              ", ", k, ")");
  check_bits(R);
  check_window(warm, overlap);
  // The loops below index the raw data with a row stride of k, which a transposed or sliced view
  // would not satisfy.
  x = x.contiguous();
  const float* table = decode_table();
  const SearchKernels* kern = tier_table(active_tier());

  // One row per 16x16 tile: 256 weights of R bits are 16 * R words.
  Tensor packed = at::empty({(m / 16) * (k / 16), 16 * R}, at::TensorOptions().dtype(at::kShort));
  Tensor states = return_states ? at::empty({m, k}, at::TensorOptions().dtype(at::kInt))
                                : at::empty({0}, at::TensorOptions().dtype(at::kInt));
  Tensor err = at::empty({m / 16, k / 16}, at::TensorOptions().dtype(at::kDouble));

  const float* xp = x.data_ptr<float>();
  uint16_t* pp = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  int32_t* sp = return_states ? states.data_ptr<int32_t>() : nullptr;
  double* ep = err.data_ptr<double>();
  const int r = int(R), wb = int(warm), wf = int(overlap);
  // Work is split into 32x32 groups of four tiles, the unit pack_group writes; gk is the number of
  // groups across the matrix.
  const int64_t gk = k / 32;
  const int64_t groups = (m / 32) * gk;
  const TileOrder& order = tile_order();

  {
    // The tensors are allocated and their raw pointers taken before this point, so the loop needs
    // no Python object while other Python threads run.
    py::gil_scoped_release no_gil;
    // Every group writes its own tiles and its own 64 * R words, so the threads need no locking.
    at::parallel_for(0, groups, 1, [&](int64_t g0, int64_t g1) {
      Workspace ws = thread_workspace(256, wb, wf);
      alignas(64) float targets[256];
      uint16_t st[4][256];
      for (int64_t g = g0; g < g1; ++g) {
        const int64_t p = g / gk, G = g % gk;
        for (int slot = 0; slot < 4; ++slot) {
          // Bit 0 of the slot picks the lower tile and bit 1 the right one, so slots run down the
          // columns. With k = 64, group 3 has p = 1 and G = 1, and its slot 2 starts at row 32,
          // column 48.
          const int64_t row0 = 32 * p + 16 * (slot & 1);
          const int64_t col0 = 32 * G + 16 * (slot >> 1);
          for (int n = 0; n < 256; ++n) {
            targets[n] = xp[(row0 + order.row[n]) * k + col0 + order.col[n]];
          }
          // The error goes to the tile's place in the matrix, not in packing order: row 32, column
          // 48 with k = 64 is entry 2 * 4 + 3 = 11.
          ep[(row0 / 16) * (k / 16) + col0 / 16] =
              kern->search(targets, 256, r, table, g_table_q, g_table_qi[r - 1], wb, wf, ws, st[slot]);
          if (sp) {
            for (int n = 0; n < 256; ++n) {
              // Stored as int32, so states above 32767 stay positive.
              sp[(row0 + order.row[n]) * k + col0 + order.col[n]] = st[slot][n];
            }
          }
        }
        pack_group(st, r, pp + g * 64 * r);
      }
    });
  }
  return {packed, states, err};
}

// Searches every 16x16 tile of x (m, w multiples of 16) alone; states in matrix layout.
std::tuple<Tensor, Tensor> quant_tiles_cpu(Tensor x, int64_t R, int64_t warm, int64_t overlap) {
  check_targets(x, "x");
  TORCH_CHECK(x.dim() == 2, "x must be a 2-D (m, w) matrix of targets");
  const int64_t m = x.size(0), w = x.size(1);
  // Multiples of 16 suffice because nothing is packed here. The test for a positive w also keeps
  // tw, a divisor below, from being zero.
  TORCH_CHECK(m > 0 && w > 0 && m % 16 == 0 && w % 16 == 0,
              "tiles need m % 16 == 0 and w % 16 == 0, got (", m, ", ", w, ")");
  check_bits(R);
  check_window(warm, overlap);
  x = x.contiguous();
  const float* table = decode_table();
  const SearchKernels* kern = tier_table(active_tier());
  Tensor states = at::empty({m, w}, at::TensorOptions().dtype(at::kInt));
  Tensor err = at::empty({m / 16, w / 16}, at::TensorOptions().dtype(at::kDouble));
  const float* xp = x.data_ptr<float>();
  int32_t* sp = states.data_ptr<int32_t>();
  double* ep = err.data_ptr<double>();
  const int r = int(R), wb = int(warm), wf = int(overlap);
  const int64_t tw = w / 16;
  const TileOrder& order = tile_order();
  {
    py::gil_scoped_release no_gil;
    at::parallel_for(0, (m / 16) * tw, 1, [&](int64_t t0, int64_t t1) {
      Workspace ws = thread_workspace(256, wb, wf);
      alignas(64) float targets[256];
      uint16_t st[256];
      for (int64_t t = t0; t < t1; ++t) {
        // Tiles are numbered row by row, so t indexes err directly. With w = 48 there are 3 tiles
        // across, and t = 4 starts at row 16, column 16.
        const int64_t row0 = 16 * (t / tw), col0 = 16 * (t % tw);
        for (int n = 0; n < 256; ++n) targets[n] = xp[(row0 + order.row[n]) * w + col0 + order.col[n]];
        ep[t] = kern->search(targets, 256, r, table, g_table_q, g_table_qi[r - 1], wb, wf, ws, st);
        for (int n = 0; n < 256; ++n) sp[(row0 + order.row[n]) * w + col0 + order.col[n]] = st[n];
      }
    });
  }
  return {states, err};
}

// Packs a matrix of chosen states (every tile a closed stream) into the kernels' layout.
Tensor pack_states_cpu(Tensor states, int64_t R) {
  TORCH_CHECK(states.device().is_cpu() && states.scalar_type() == at::kInt && states.dim() == 2,
              "states must be a CPU int32 (m, k) matrix");
  const int64_t m = states.size(0), k = states.size(1);
  TORCH_CHECK(zeb_cpu::shape_supported(m, k),
              "packing needs m % 32 == 0 and k % 64 == 0 (the kernels' shapes), got (", m, ", ", k, ")");
  check_bits(R);
  states = states.contiguous();
  const int32_t* sp = states.data_ptr<int32_t>();
  const TileOrder& order = tile_order();
  // Masks the 16 - R bits that a state hands on to its successor, for example 0x3FFF at R = 2.
  const uint32_t low = (1u << (16 - R)) - 1;
  // Every state a 16-bit number, every tile's stream closed: state n+1 follows state n.
  for (int64_t r0 = 0; r0 < m; r0 += 16) {
    for (int64_t c0 = 0; c0 < k; c0 += 16) {
      uint32_t prev = 0;
      // Runs one step past the end: index 256 wraps to 0, which checks that the last state leads
      // back into the first.
      for (int n = 0; n <= 256; ++n) {
        const int32_t v = sp[(r0 + order.row[n & 255]) * k + c0 + order.col[n & 255]];
        TORCH_CHECK(v >= 0 && v <= 65535, "states must be 16-bit numbers, got ", v);
        // At R = 2, 0x1234 may be followed only by 0x48D0 to 0x48D3. Packing drops all but the top
        // R bits of each state, so a broken link would silently decode to other states.
        TORCH_CHECK(n == 0 || (uint32_t(v) >> R) == (prev & low), "the states of the tile at (", r0, ", ", c0,
                    ") do not form a closed stream at ", R, " bits per weight");
        prev = uint32_t(v);
      }
    }
  }
  Tensor packed = at::empty({(m / 16) * (k / 16), 16 * R}, at::TensorOptions().dtype(at::kShort));
  uint16_t* pp = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  const int64_t gk = k / 32;
  for (int64_t g = 0; g < (m / 32) * gk; ++g) {
    uint16_t st[4][256];
    const int64_t p = g / gk, G = g % gk;
    for (int slot = 0; slot < 4; ++slot) {
      const int64_t row0 = 32 * p + 16 * (slot & 1), col0 = 32 * G + 16 * (slot >> 1);
      // The narrowing loses nothing, since the whole matrix passed the range check above before
      // any packing began.
      for (int n = 0; n < 256; ++n) st[slot][n] = uint16_t(sp[(row0 + order.row[n]) * k + col0 + order.col[n]]);
    }
    pack_group(st, int(R), pp + g * 64 * R);
  }
  return packed;
}

std::tuple<Tensor, double> search_stream_cpu(Tensor x, int64_t R, int64_t warm, int64_t overlap) {
  check_targets(x, "x");
  TORCH_CHECK(x.dim() == 1, "x must be a 1-D stream of targets");
  check_bits(R);
  check_window(warm, overlap);
  const int64_t n = x.size(0);
  // With fewer than 16 bits round the circle, a state would contain the same stream bit twice: 3
  // targets at R = 4 give only 12. The check on n also comes before its casts to int.
  TORCH_CHECK(n >= 2 && n <= kMaxStream && n * R >= 16,
              "a stream needs 2 to ", kMaxStream, " targets and at least 16 bits (n * R >= 16), got n=",
              n, ", R=", R);
  x = x.contiguous();
  const float* table = decode_table();
  const SearchKernels* kern = tier_table(active_tier());
  Tensor states = at::empty({n}, at::TensorOptions().dtype(at::kInt));
  std::vector<uint16_t> st(static_cast<size_t>(n));
  // A buffer of its own, freed on return, so a stream of unusual length does not resize the
  // thread's cached workspace.
  std::vector<uint8_t> mem(workspace_bytes(int(n), int(warm), int(overlap)) + 64);
  uintptr_t p = (reinterpret_cast<uintptr_t>(mem.data()) + 63) & ~uintptr_t(63);
  Workspace ws = workspace_at(reinterpret_cast<void*>(p), int(n), int(warm), int(overlap));
  double err;
  {
    py::gil_scoped_release no_gil;
    err = kern->search(x.data_ptr<float>(), int(n), int(R), table, g_table_q, g_table_qi[R - 1], int(warm),
                       int(overlap), ws, st.data());
  }
  int32_t* sp = states.data_ptr<int32_t>();
  for (int64_t i = 0; i < n; ++i) sp[i] = st[size_t(i)];
  return {states, err};
}

}  // namespace
}  // namespace zeb_quant

PYBIND11_MODULE(_C_quant, m) {
  using namespace zeb_quant;
  m.doc() = "Trellis (3INST) quantiser: closed-path search over 16x16 tiles and packing";
  m.def("zeb_quant_trellis_cpu", &quant_trellis_cpu, py::arg("x"), py::arg("R"),
        py::arg("return_states") = false, py::arg("warm") = kWarm, py::arg("overlap") = kOverlap,
        "Quantise a (m, k) float32 matrix of targets: (packed int16, states int32 (m, k) or empty, "
        "per-tile squared error float64 (m/16, k/16)).");
  m.def("zeb_quant_search_stream_cpu", &search_stream_cpu, py::arg("x"), py::arg("R"),
        py::arg("warm") = kWarm, py::arg("overlap") = kOverlap,
        "Search one circular stream of targets: (states int32 (n,), squared error).");
  m.def("zeb_quant_tiles_cpu", &quant_tiles_cpu, py::arg("x"), py::arg("R"), py::arg("warm") = kWarm,
        py::arg("overlap") = kOverlap,
        "Search every 16x16 tile of a (m, w) float32 matrix alone: (states int32 (m, w), "
        "per-tile squared error float64 (m/16, w/16)).");
  // Raises an error if a state is out of range or a tile's stream is not closed.
  m.def("zeb_quant_pack_states_cpu", &pack_states_cpu, py::arg("states"), py::arg("R"),
        "Pack a (m, k) int32 matrix of states (each tile a closed stream) into int16 tiles.");
  m.def("zeb_quant_decode_table_cpu", &decode_table_cpu,
        "The fp32 value of every 16-bit state, as the search uses it.");
  m.def("zeb_quant_metric_table_cpu", &metric_table_cpu,
        "The search's fixed-point values, round(value * 2^13) as int16.");
  // Asking for the tier also settles it if no search has run yet.
  m.def("zeb_quant_active_isa", &active_isa);
  m.def("zeb_quant_isa_available", &isa_available, py::arg("name"));
  // The choice holds for the whole process, not just the calling thread.
  m.def("zeb_quant_set_isa", &set_isa, py::arg("name"));
}
