// How the kernels' vector versions are chosen: which architecture's
// versions a build compiles, and the list of those a processor runs, which
// the blend's kernels and the row conversions both keep.
//
// Each kernel family's source holds the scalar reference and the portable
// vector version (GCC's vector extensions, with a pixel read as one
// little-endian 32-bit word), then includes its architecture's
// implementation, which adds the versions built for that architecture's
// instruction sets that this processor runs:
//   x86/   SSE2 on every x86-64 processor; AVX2 and AVX-512 (F and BW),
//          built with GCC's target options, where the processor has them
//   arm/   Advanced SIMD (NEON), which every AArch64 processor has
// An instruction set is new files in its architecture's folder and one line
// in each family's list there; an architecture is a folder and a line below.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <span>

#define FM_VECTOR_KERNELS 0
#define FM_KERNELS_X86 0
#define FM_KERNELS_ARM 0
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#undef FM_VECTOR_KERNELS
#define FM_VECTOR_KERNELS 1
// GCC's target options, which clang does not take as a pragma.
#if defined(__x86_64__) && !defined(__clang__)
#undef FM_KERNELS_X86
#define FM_KERNELS_X86 1
#elif defined(__aarch64__) && !defined(__clang__)
#undef FM_KERNELS_ARM
#define FM_KERNELS_ARM 1
#endif
#endif

namespace fm {

// The versions of one family of kernels that this processor runs, in the
// order added: the scalar reference first, the fastest last.
template <class Kernels>
class KernelVersions {
 public:
  void add(const Kernels& kernels) {
    assert(count_ < std::size(versions_));
    versions_[count_++] = kernels;
  }
  std::span<const Kernels> all() const { return {versions_, count_}; }

 private:
  Kernels versions_[6] = {};
  size_t count_ = 0;
};

}  // namespace fm
