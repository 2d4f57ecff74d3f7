// The runs that the fault suites fail operation by operation and
// allocation by allocation: small enough to fail every step of, and between
// them every kind of step a run takes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fm::fixtures {

// A 32-bit top-down TGA file of one grey, opaque unless alpha says less.
std::vector<uint8_t> greyTgaFile(uint16_t width, uint16_t height, uint8_t grey,
                                 uint8_t alpha = 255);
// A 24-bit top-down TGA file of one grey: a frame known to be opaque.
std::vector<uint8_t> grey24TgaFile(uint16_t width, uint16_t height, uint8_t grey);

struct FaultRun {
  const char* name;
  std::string pattern;
  int64_t merge;
  int threads;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  // Its tree reads files at places (MemoryFileSystem::readAtPlaces).
  bool readAtPlaces = false;
};

// Small frames with two outputs; a pattern with a directory part over three
// folders; large frames read in parts on four threads, and the same read at
// places as they are laid on; frames known to be opaque among others, whose
// blends start with three samples a pixel.
std::vector<FaultRun> faultRuns();

}  // namespace fm::fixtures
