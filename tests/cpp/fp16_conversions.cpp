// Prints half_to_float / float_to_half_rn of the values given on the command
// line (as fp32 or fp16 bit patterns in hex), one result per line, so the
// Python tests can check the conversions against NumPy.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernels/kernels.h"

int main(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const unsigned long v = std::strtoul(argv[i], nullptr, 16);
    if (std::strcmp(argv[1], "to_half") == 0) {
      std::printf("%04x\n", zeb_cpu::float_to_half_rn(zeb_cpu::bits_to_float(uint32_t(v))));
    } else {
      std::printf("%08x\n", zeb_cpu::float_to_bits(zeb_cpu::half_to_float(uint16_t(v))));
    }
  }
  return 0;
}
