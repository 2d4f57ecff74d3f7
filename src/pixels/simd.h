// Which vector versions of the per-pixel kernels a build compiles.
//   FM_LANE_KERNELS  GCC's vector extensions, with a pixel read as one
//                    little-endian 32-bit word: the portable vector version
//   FM_X86_KERNELS   versions for wider x86-64 instruction sets, built with
//                    GCC's target options and chosen at run time with
//                    __builtin_cpu_supports
#pragma once

#define FM_LANE_KERNELS 0
#define FM_X86_KERNELS 0
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#undef FM_LANE_KERNELS
#define FM_LANE_KERNELS 1
#if defined(__x86_64__) && !defined(__clang__)
#undef FM_X86_KERNELS
#define FM_X86_KERNELS 1
#endif
#endif

#include <cstddef>
#include <span>

namespace fm {

// The versions of one family of kernels that this processor runs, in the
// order added: the scalar reference first, the fastest last.
template <class Kernels>
class KernelVersions {
 public:
  void add(const Kernels& kernels) { versions_[count_++] = kernels; }
  std::span<const Kernels> all() const { return {versions_, count_}; }

 private:
  Kernels versions_[4] = {};
  size_t count_ = 0;
};

#if FM_X86_KERNELS
// Whether this processor runs the versions built for AVX2, and for
// AVX-512 (F and BW).
inline bool cpuRunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
inline bool cpuRunsAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif

}  // namespace fm
