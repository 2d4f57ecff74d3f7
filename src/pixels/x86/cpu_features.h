// Which of the x86-64 instruction sets beyond SSE2 that the kernels have
// versions for this processor runs.
#pragma once

namespace fm::x86 {

inline bool cpuRunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// AVX-512 F and BW: the blend's 16-bit words need BW.
inline bool cpuRunsAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// Carry-less multiplies of 256-bit registers: VPCLMULQDQ with AVX2.
inline bool cpuRunsVpclmulqdq() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

}  // namespace fm::x86
