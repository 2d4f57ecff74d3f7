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
