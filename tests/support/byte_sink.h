// A PNG encoder's sink for the tests: it keeps every byte written, and can
// be told to fail its Nth write as a full disk would.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "output/output.h"

namespace fm::fixtures {

class MemorySink final : public output::ByteSink {
 public:
  // failAt 0: no write fails.
  explicit MemorySink(int failAt = 0) : failAt_(failAt) {}

  Status write(std::span<const uint8_t> bytes) override {
    ++writes_;
    if (writes_ == failAt_) return Error{"write out.png: No space left on device"};
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }

  // How many writes were asked for, the failed one included.
  int writes() const { return writes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  int failAt_;
  int writes_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace fm::fixtures
