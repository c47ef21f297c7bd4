// AVX-512 block transform of the fast Walsh-Hadamard transform
// (ops/hadamard.h): y = H x / sqrt(n) in place, n >= 16 a power of two.
//
// Like avx512_template.h, this file is included by an AVX-512 tier's
// translation unit inside its own anonymous namespace, after <immintrin.h>,
// <cmath> and kernels/fht_passes.h: every function below is private to the
// tier and compiled with its flags.
//
// Every output of every pass is one addition or one subtraction of the same
// two numbers as in the element-by-element form, and the division by sqrt(n)
// is the same division (or, when n is a power of four, the multiplication by
// the exact reciprocal, which rounds the same exact quotient), so the bits
// are those of every other tier.  Passes h = 1, 2, 4, 8 run inside each
// vector of 16 elements, the later ones as fht_later_passes runs them over
// whole vectors, and the scaling rides on the last pass's stores.

// One in-vector pass: a holds each pair's first element in both of its
// lanes, b its second; the pair's first lane takes a + b, the second (the
// lanes of `second`) a - b.
ZEB_ZMM_INLINE __m512 zmm_fht_pass(__m512 a, __m512 b, __mmask16 second) {
  return _mm512_mask_sub_ps(_mm512_add_ps(a, b), second, a, b);
}

// Passes h = 1, 2, 4 and 8 of 16 consecutive elements.
ZEB_ZMM_INLINE __m512 zmm_fht16(__m512 v) {
  v = zmm_fht_pass(_mm512_permute_ps(v, _MM_SHUFFLE(2, 2, 0, 0)), _mm512_permute_ps(v, _MM_SHUFFLE(3, 3, 1, 1)),
                   0xAAAA);
  v = zmm_fht_pass(_mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_permute_ps(v, _MM_SHUFFLE(3, 2, 3, 2)),
                   0xCCCC);
  v = zmm_fht_pass(_mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 2, 0, 0)),
                   _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 3, 1, 1)), 0xF0F0);
  return zmm_fht_pass(_mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 1, 0)),
                      _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 2, 3, 2)), 0xFF00);
}

// The division by sqrt(n) of the outputs (see the top of the file).
struct ZmmFhtScale {
  __m512 by;
  bool reciprocal;
  ZEB_ZMM_INLINE __m512 operator()(__m512 v) const {
    return reciprocal ? _mm512_mul_ps(v, by) : _mm512_div_ps(v, by);
  }
};

void zmm_fht(float* x, int64_t n) {
  const float r = static_cast<float>(std::sqrt(static_cast<double>(n)));
  const bool power_of_four = (n & 0x5555555555555555LL) != 0;
  const ZmmFhtScale scale{_mm512_set1_ps(power_of_four ? 1.0f / r : r), power_of_four};
  for (int64_t j = 0; j < n; j += 16) {
    const __m512 v = zmm_fht16(_mm512_loadu_ps(x + j));
    _mm512_storeu_ps(x + j, n == 16 ? scale(v) : v);
  }
  fht_later_passes<__m512>(x, n, 16, scale);
}
