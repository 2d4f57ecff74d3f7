// The choice among the CRC-32's versions (pixels/dispatch.h). ARM64 adds
// none: there the library's own runs on the processor's CRC-32
// instructions.
#include "output/checksum.h"

#include "pixels/dispatch.h"

#if FM_KERNELS_X86
#include "output/x86/crc32_impl.h"
#else
namespace fm::output {
namespace {
void addArchitectureVersions(KernelVersions<Crc32Kernel>&) {}
}  // namespace
}  // namespace fm::output
#endif

namespace fm::output {

std::span<const Crc32Kernel> crc32Kernels() {
  static const KernelVersions<Crc32Kernel> versions = [] {
    KernelVersions<Crc32Kernel> all;
    all.add({"library", libraryCrc32});
    addArchitectureVersions(all);
    return all;
  }();
  return versions.all();
}

uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) {
  static const Crc32Fn active =
      FRAMEMERGE_REFERENCE_PATH ? crc32Kernels().front().extend : crc32Kernels().back().extend;
  return active(crc, bytes);
}

}  // namespace fm::output
