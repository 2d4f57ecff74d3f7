// The TGA decoder on real files written by other programs: the corpus in
// shared/conformance/tga. Its MANIFEST.tsv says, per file, whether our rules
// accept it (or the step and words that refuse it) and the SHA-256 of the
// RGBA samples the rules give; where the rules and the file's reference
// decoding agree, that hash is the reference's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.h"

namespace fm::input {
namespace {

// SHA-256 (FIPS 180-4), enough to compare samples with the manifest.
std::string sha256Hex(std::span<const uint8_t> data) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](uint32_t x, int n) { return x >> n | x << (32 - n); };

  std::vector<uint8_t> msg(data.begin(), data.end());
  const uint64_t bits = uint64_t{data.size()} * 8;
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (8 * i)));

  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t* p = &msg[block + 4 * i];
      w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    for (size_t i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string hex;
  for (uint32_t word : h) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(digits[word >> shift & 15]);
  }
  return hex;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256Hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Row = std::map<std::string, std::string>;

std::vector<Row> readManifest(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::vector<std::string> columns;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (columns.empty()) {
      columns = fields;
      continue;
    }
    Row row;
    for (size_t i = 0; i < columns.size() && i < fields.size(); ++i) row[columns[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

// The manifest names the seek error of files under 26 bytes by its meaning;
// these are our words for it.
std::string ourWords(const std::string& words) {
  return words.rfind("seek error", 0) == 0 ? "tga: seek to a negative position" : words;
}

TEST(TgaConformance, DecodesTheCorpusAsTheManifestSays) {
  // The corpus lies beside the project, not in it (some files carry no
  // licence to pass on), so a user's clone has none: skip there, but fail
  // on a corpus that is present and broken.
  const char* shared = std::getenv("FM_SHARED_DIR");
  if (shared == nullptr) GTEST_SKIP() << "FM_SHARED_DIR is not set; the TGA corpus lies in shared/";
  const std::string root = std::string(shared) + "/";
  std::error_code error;
  if (!std::filesystem::is_directory(root + "conformance/tga", error)) {
    GTEST_SKIP() << "no TGA corpus at " << root
                 << "conformance/tga: it comes beside the project's CI checkout, not with a clone";
  }
  const std::vector<Row> rows = readManifest(root + "conformance/tga/MANIFEST.tsv");
  ASSERT_FALSE(rows.empty()) << "no manifest rows in " << root << "conformance/tga/MANIFEST.tsv";

  int decoded = 0, refused = 0;
  for (const Row& row : rows) {
    const std::string& path = row.at("path");
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = readFile(root + path);
    ASSERT_EQ(std::to_string(bytes.size()), row.at("bytes"));
    Result<TgaInfo> info = readTgaHeader(bytes);
    Result<RgbaImage> image = decodeTga(bytes);
    const std::string& accepted = row.at("accepted");

    if (accepted == "yes") {
      ASSERT_TRUE(info.ok()) << info.error().text;
      ASSERT_TRUE(image.ok()) << image.error().text;
      EXPECT_EQ(std::to_string(info->width), row.at("width"));
      EXPECT_EQ(std::to_string(info->height), row.at("height"));
      EXPECT_EQ(image->width(), info->width);
      EXPECT_EQ(image->height(), info->height);
      const std::string mode =
          image->alphaMode() == AlphaMode::Premultiplied ? "Premultiplied" : "Straight";
      EXPECT_EQ(mode, row.at("alpha_mode"));
      // Where matches_reference is "no" the hash is only the rules' value,
      // written by a separate decoder; ours confirms it on every file.
      EXPECT_EQ(sha256Hex(image->samples()), row.at("rules_rgba_sha256"))
          << "matches_reference: " << row.at("matches_reference");
      ++decoded;
      continue;
    }

    // "no: <step>: <words>"
    const std::string header = "no: header read: ", full = "no: full decode: ";
    ASSERT_FALSE(image.ok());
    if (accepted.rfind(header, 0) == 0) {
      const std::string words = ourWords(accepted.substr(header.size()));
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().text, words);
      EXPECT_EQ(image.error().text, words);
    } else {
      ASSERT_EQ(accepted.rfind(full, 0), 0u) << "unknown verdict: " << accepted;
      EXPECT_TRUE(info.ok()) << info.error().text;
      EXPECT_EQ(image.error().text, accepted.substr(full.size()));
    }
    ++refused;
  }
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace fm::input
