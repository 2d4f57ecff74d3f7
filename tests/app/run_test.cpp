// The run driver over an in-memory file tree that is also the run's console
// and keeps a log of every operation and line, so that the order of a whole
// run can be checked as well as its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "output/output.h"
#include "support/byte_sink.h"
#include "support/fault_runs.h"
#include "support/memory_fs.h"
#include "support/reference_blend.h"
#include "support/tga_file.h"
#include "system/read_parts.h"

namespace fm::app {
namespace {

using sys::PathStyle;

Options options(int64_t merge, int64_t overlap, std::string output) {
  return Options{"f*.tga", std::move(output), merge, overlap};
}

int runOn(fixtures::MemoryFileSystem& fs, const Options& options, int threads = 1) {
  return run(options, RunEnvironment{fs, fs, PathStyle::Posix, threads});
}

// A 32-bit top-down file of one opaque grey.
std::vector<uint8_t> greyFile(uint16_t width, uint16_t height, uint8_t grey) {
  return fixtures::greyTgaFile(width, height, grey);
}

std::vector<uint8_t> pngOf(const RgbaImage& image) {
  fixtures::MemorySink sink;
  EXPECT_TRUE(output::encodePng(sink, image).ok());
  return sink.bytes();
}

// The log with each output's run of writes joined into one entry (where
// its first write is), so that it does not depend on how the bytes are
// grouped into writes, nor on what other files the run used meanwhile.
std::vector<std::string> joinWrites(const std::vector<std::string>& log) {
  std::vector<std::string> joined;
  std::map<std::string, std::pair<size_t, size_t>> pending;  // file: (entry, bytes)
  for (const std::string& entry : log) {
    if (entry.rfind("write ", 0) == 0) {
      const size_t space = entry.rfind(' ');
      const std::string name = entry.substr(6, space - 6);
      const size_t bytes = std::stoul(entry.substr(space + 1));
      auto [it, fresh] = pending.try_emplace(name, joined.size(), 0);
      if (fresh) joined.emplace_back();
      it->second.second += bytes;
      joined[it->second.first] = "write " + name + " " + std::to_string(it->second.second);
      continue;
    }
    if (entry.rfind("stdout ", 0) != 0 && entry.rfind("stderr ", 0) != 0) {
      pending.erase(entry.substr(entry.find(' ') + 1));
    }
    joined.push_back(entry);
  }
  return joined;
}

// Frames large enough that every step splits its work among threads, in
// raw and run-length files of both alpha modes; each frame is one of a few
// patterns with runs of equal pixels, so that run-length files stay small
// even for windows of hundreds of inputs.
struct Sequence {
  std::vector<RgbaImage> patterns;
  std::vector<size_t> patternOf;  // per input

  const RgbaImage& frame(int64_t i) const { return patterns[patternOf[static_cast<size_t>(i)]]; }
};

Sequence makeSequence(int64_t files, std::mt19937& rng, Rect bounds) {
  Sequence s;
  for (int k = 0; k < 4; ++k) {
    RgbaImage image(bounds, k % 2 ? AlphaMode::Premultiplied : AlphaMode::Straight);
    auto samples = image.samples();
    for (size_t p = 0; p < samples.size() / 4;) {
      const uint32_t value = static_cast<uint32_t>(rng());
      uint8_t px[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                       static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      if (k == 2) px[3] = 255;  // an opaque pattern
      if (value % 5 == 0) px[3] = 0;
      const size_t run = 1 + rng() % 200;
      for (size_t n = 0; n < run && p < samples.size() / 4; ++n, ++p) {
        std::copy_n(px, 4, samples.data() + p * 4);
      }
    }
    s.patterns.push_back(std::move(image));
  }
  for (int64_t i = 0; i < files; ++i) s.patternOf.push_back(static_cast<size_t>(rng() % 4));
  return s;
}

std::string inputName(int64_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d.tga", static_cast<int>(i));
  return name;
}

// The lines of a log ("stdout ..." and "stderr ..." entries), in order.
std::vector<std::string> linesOf(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& entry : log) {
    if (entry.rfind("stdout ", 0) == 0 || entry.rfind("stderr ", 0) == 0) lines.push_back(entry);
  }
  return lines;
}

// The operations of a log on each file, in order: "open", "read", "close"
// or "create", "write N", "close".
std::map<std::string, std::vector<std::string>> operationsByFile(
    const std::vector<std::string>& log) {
  std::map<std::string, std::vector<std::string>> byFile;
  for (const std::string& entry : joinWrites(log)) {
    if (entry.rfind("stdout ", 0) == 0 || entry.rfind("stderr ", 0) == 0) continue;
    const size_t space = entry.find(' ');
    std::string path = entry.substr(space + 1);
    std::string op = entry.substr(0, space);
    if (op == "write") {
      const size_t last = path.rfind(' ');
      op += path.substr(last);
      path.resize(last);
    }
    // A large file's read logs each of its parts after it: "read part K".
    if (const size_t part = path.find(" part "); op == "read" && part != std::string::npos) {
      op += path.substr(part);
      path.resize(part);
    }
    // Reads at places, as many as the threads make, count as one.
    if (const size_t at = path.find(" at "); op == "read" && at != std::string::npos) {
      op = "read at";
      path.resize(at);
      if (!byFile[path].empty() && byFile[path].back() == op) continue;
    }
    byFile[path].push_back(op);
  }
  return byFile;
}

// What a run may do in any order as long as a user cannot tell: load the
// next input while an output is made. What it may not: show a line before
// what it reports is done, or hold more than one input and one output
// open at once.
void checkOrder(const std::vector<std::string>& log) {
  // Open files by path: a path opened twice counts twice.
  std::multiset<std::string> inputs, outputs;
  std::set<std::string> read, closed;
  for (const std::string& entry : joinWrites(log)) {
    const size_t space = entry.find(' ');
    const std::string op = entry.substr(0, space);
    std::string rest = entry.substr(space + 1);
    if (op == "open") inputs.insert(rest);
    if (op == "create") outputs.insert(rest);
    if (op == "read") read.insert(rest.substr(0, rest.find(" at ")));
    if (op == "close" || op == "release") {
      closed.insert(rest);
      if (inputs.count(rest)) {
        inputs.erase(inputs.find(rest));
      } else if (outputs.count(rest)) {
        outputs.erase(outputs.find(rest));
      }
    }
    EXPECT_LE(inputs.size(), 1u) << entry;
    EXPECT_LE(outputs.size(), 1u) << entry;
    if (op == "stdout" && rest.rfind("decoded: ", 0) == 0) {
      EXPECT_TRUE(read.count(rest.substr(9, rest.size() - 10))) << entry;
    }
    if (op == "stdout" && rest.rfind("encoded: ", 0) == 0) {
      EXPECT_TRUE(closed.count(rest.substr(9, rest.size() - 10))) << entry;
    }
  }
}

// The frame as a 24-bit file holds it: alpha 255, straight.
RgbaImage opaqueOf(const RgbaImage& frame) {
  RgbaImage opaque(frame.bounds(), AlphaMode::Straight);
  std::copy(frame.samples().begin(), frame.samples().end(), opaque.samples().begin());
  for (size_t p = 3; p < opaque.samples().size(); p += 4) opaque.samples()[p] = 255;
  return opaque;
}

// A 24-bit raw top-down file of an opaque frame.
fixtures::ByteVector tga24FileOf(const RgbaImage& frame) {
  fixtures::ByteVector bgr;
  for (size_t p = 0; p < frame.samples().size(); p += 4) {
    const uint8_t* px = frame.samples().data() + p;
    bgr.insert(bgr.end(), {px[2], px[1], px[0]});
  }
  return fixtures::bareTgaFile(2, static_cast<unsigned>(frame.width()),
                               static_cast<unsigned>(frame.height()), 24, 0x20, std::move(bgr));
}

// Runs the sequence at 1 and at 4 threads and checks each run's files, its
// lines, the operations on each file and their order, against what the
// schedule and the reference blend of each full window give. With
// opaqueEvery, every opaqueEvery-th input (from input 0) is a 24-bit file,
// a frame known to be opaque.
void checkRun(int64_t merge, int64_t overlap, int64_t files, std::mt19937& rng,
              Rect bounds = Rect{0, 0, 613, 459}, bool placed = true, int64_t opaqueEvery = 0,
              bool readAtPlaces = false) {
  SCOPED_TRACE("merge " + std::to_string(merge) + " overlap " + std::to_string(overlap));
  const Sequence sequence = makeSequence(files, rng, bounds);
  fixtures::MemoryFileSystem fs(PathStyle::Posix);
  if (!placed) fs.createWithoutPlaces();
  if (readAtPlaces) fs.readAtPlaces();
  std::vector<RgbaImage> opaqueFrames(static_cast<size_t>(files));
  auto frame = [&](int64_t i) -> const RgbaImage& {
    const RgbaImage& opaque = opaqueFrames[static_cast<size_t>(i)];
    return opaque.samples().empty() ? sequence.frame(i) : opaque;
  };
  for (int64_t i = 0; i < files; ++i) {
    if (opaqueEvery > 0 && i % opaqueEvery == 0) {
      opaqueFrames[static_cast<size_t>(i)] = opaqueOf(sequence.frame(i));
      fs.addFile(inputName(i), tga24FileOf(frame(i)));
      continue;
    }
    // Raw and run-length files alternate.
    fs.addFile(inputName(i), fixtures::tgaFileOf(sequence.frame(i), i % 2 == 1));
  }

  const int64_t size = merge + 2 * overlap;
  auto due = [&](int64_t i) { return i + 1 >= size && (i + 2 * overlap) % merge == 0; };
  std::vector<std::string> expectedLines;
  std::map<std::string, std::vector<std::string>> expectedOperations{{".", {"isdir", "list"}}};
  std::map<std::string, std::vector<uint8_t>> expectedFiles;
  int64_t f = 0;
  for (int64_t i = 0; i < files; ++i) {
    const std::string name = inputName(i);
    std::vector<std::string>& operations = expectedOperations[name];
    operations = {"open"};
    // Files of 2 MiB and more, read at places where the tree can: the
    // header first, and then the pixel data where they are stored plainly
    // (raw and 24-bit files), as they are laid on or, where no output takes
    // them, read through; others are read whole after the header.
    const size_t bytes = fs.fileBytes(name)->size();
    const bool large = bytes >= (size_t{2} << 20);
    if (readAtPlaces && large) operations.push_back("read at");
    const bool plain = i % 2 == 0 || !opaqueFrames[static_cast<size_t>(i)].samples().empty();
    if (!(readAtPlaces && large && plain)) {
      operations.push_back("read");
      if (bytes >= sys::read_parts::kFrom) {
        for (size_t k = 0; k < sys::read_parts::partsOf<int>(bytes).size(); ++k) {
          operations.push_back("read part " + std::to_string(k));
        }
      }
    }
    operations.push_back("close");
    expectedLines.push_back("stdout decoded: " + name + "\n");
    if (!due(i)) continue;
    std::vector<const RgbaImage*> slots;
    for (int64_t k = i - size + 1; k <= i; ++k) slots.push_back(&frame(k));
    const std::string output = "o" + std::to_string(f++) + ".png";
    expectedFiles[output] = pngOf(fixtures::referenceBlend(slots));
    expectedOperations[output] = {"create", "write " + std::to_string(expectedFiles[output].size()),
                                  "close"};
    expectedLines.push_back("stdout encoded: " + output + "\n");
  }
  ASSERT_GT(f, 0) << "the case writes nothing";

  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs.clearLog();
    ASSERT_EQ(runOn(fs, options(merge, overlap, "o%d.png"), threads), 0);
    EXPECT_EQ(linesOf(fs.log()), expectedLines);
    EXPECT_EQ(operationsByFile(fs.log()), expectedOperations);
    checkOrder(fs.log());
    for (const auto& [name, bytes] : expectedFiles) {
      const std::vector<uint8_t>* written = fs.fileBytes(name);
      ASSERT_NE(written, nullptr) << name;
      EXPECT_TRUE(*written == bytes) << name;
    }
  }
}

TEST(Run, OutputsLinesAndOperationsFollowTheFullWindows) {
  std::mt19937 rng(21);
  checkRun(1, 0, 3, rng);  // a window of 1
  checkRun(2, 0, 5, rng);  // of 2, input 0 taken by nothing
  checkRun(3, 1, 9, rng);  // of 5, two outputs in flight at once
  checkRun(2, 2, 11, rng);
}

// Frames of 4 MiB and more keep their memory for the next: a partial blend
// begun while an output is written waits for that output's frame rather
// than take fresh memory. The lines, files and order stay those of one step
// after the other.
TEST(Run, LargeFramesWaitForTheOutputInFlightsMemory) {
  std::mt19937 rng(23);
  checkRun(3, 1, 12, rng, Rect{0, 0, 1024, 1030});
}

// Outputs are written a piece at a time at their places, on whichever
// thread is free; a file without places (a pipe) takes them in order.
TEST(Run, AnOutputWithoutPlacesTakesItsBytesInOrder) {
  std::mt19937 rng(25);
  checkRun(3, 1, 9, rng, Rect{0, 0, 613, 459}, false);
}

// 24-bit inputs, known to be opaque, start blends of three samples a pixel:
// all of them, every other one (each such blend widened by the next input
// with alpha), and frames of 4 MiB, whose memory is kept for the next
// blend.
TEST(Run, FramesKnownToBeOpaqueAmongOthers) {
  std::mt19937 rng(27);
  checkRun(3, 1, 9, rng, Rect{0, 0, 613, 459}, true, 1);
  checkRun(3, 1, 9, rng, Rect{0, 0, 613, 459}, true, 2);
  checkRun(2, 0, 6, rng, Rect{0, 0, 1024, 1030}, true, 1);
}

// Files of 2 MiB and more whose pixel data are stored plainly are read as
// they are laid on, a few bands at a time on each thread, where the file
// system reads at places; their lines show once they are read, and the
// next input is loaded at its turn, beside the output in flight. Raw files
// of 32 and 24 bits among run-length ones, inputs no output takes, and
// files under 2 MiB.
TEST(Run, LargeFramesReadAsTheyAreLaidOn) {
  std::mt19937 rng(29);
  checkRun(1, 0, 3, rng, Rect{0, 0, 1024, 700}, true, 0, true);
  checkRun(2, 0, 5, rng, Rect{0, 0, 1024, 700}, true, 3, true);
  checkRun(3, 1, 9, rng, Rect{0, 0, 1024, 700}, true, 2, true);
  checkRun(2, 1, 6, rng, Rect{0, 0, 613, 459}, true, 0, true);
}

// Past 255 slots every slot lies at alpha 255.
TEST(Run, AWindowOfMoreThan255Slots) {
  std::mt19937 rng(22);
  checkRun(3, 128, 264, rng);  // a window of 259, due at 260 and 263
}

TEST(Run, TooFewFilesEndsWithStatus3) {
  fixtures::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("f0.tga", greyFile(1, 1, 0));
  EXPECT_EQ(runOn(fs, options(2, 0, "o%d.png")), 3);
  EXPECT_EQ(fs.log(), (std::vector<std::string>{"isdir .", "list .",
                                                "stderr no (or not enough) input files found"}));
}

TEST(Run, AFrameOfAnotherSizeEndsWithStatus4) {
  fixtures::MemoryFileSystem fs(PathStyle::Posix);
  fs.addFile("f0.tga", greyFile(2, 2, 7));
  fs.addFile("f1.tga", greyFile(3, 2, 7));
  fs.addFile("f2.tga", greyFile(2, 2, 7));
  // f1 is loaded beside writing o0.png; its line comes at its turn all the
  // same, then the stop.
  for (const int threads : {1, 4}) {
    fs.clearLog();
    EXPECT_EQ(runOn(fs, options(1, 0, "o%d.png"), threads), 4);
    EXPECT_EQ(linesOf(fs.log()), (std::vector<std::string>{
                                     "stdout decoded: f0.tga\n", "stdout encoded: o0.png\n",
                                     "stdout decoded: f1.tga\n", "stderr incorrect frame size\n"}));
    EXPECT_NE(fs.fileBytes("o0.png"), nullptr);
    EXPECT_EQ(fs.fileBytes("o1.png"), nullptr);
  }
}

// How a run ended: with the status it returned, or through the end of the
// process (the abort) with that one.
struct Ending {
  int status;
  bool ended;
  bool operator==(const Ending&) const = default;
};

Ending runToEnd(fixtures::MemoryFileSystem& fs, const Options& options, int threads) {
  try {
    return {runOn(fs, options, threads), false};
  } catch (const fixtures::ProcessEnd& end) {
    return {end.status, true};
  }
}

// A run over a small tree, whose every operation the fault suite fails in
// turn.
// One of the fault suites' runs, over a tree of its own.
struct FaultCase : fixtures::FaultRun {
  // The tree, without the files under the directory left out ("" for none,
  // "." for all).
  fixtures::MemoryFileSystem tree(const std::string& leftOut = "") const {
    fixtures::MemoryFileSystem fs(PathStyle::Posix);
    if (readAtPlaces) fs.readAtPlaces();
    for (const auto& [path, bytes] : files) {
      if (leftOut == "." || (!leftOut.empty() && path.rfind(leftOut + "/", 0) == 0)) continue;
      fs.addFile(path, bytes);
    }
    if (!leftOut.empty() && leftOut != ".") fs.addDirectory(leftOut);  // there, but empty
    return fs;
  }
  Options options() const { return Options{pattern, "o%d.png", merge, 0}; }
};

std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases;
  for (fixtures::FaultRun& run : fixtures::faultRuns()) cases.push_back({std::move(run)});
  return cases;
}

bool isLine(const std::string& entry) {
  return entry.rfind("stdout ", 0) == 0 || entry.rfind("stderr ", 0) == 0;
}

// Fails each operation of each case's clean run in turn. A file operation
// ends the run through the abort with its own text where the run, one step
// after the other, meets it: an input's open or read before its line, its
// close after it, an output's create, write or close before its line.
// The lines before the abort are the clean run's up to there, and the
// outputs reported byte for byte the clean run's. (The run loads the next
// input and writes an output beside other steps, so a failure may happen
// earlier than it shows; which operation fails is told by its entry, not
// its place in the log.) A listing question that fails takes its directory
// as missing, in silence, unless it failed for want of memory, which ends
// the run through the abort before any line.
TEST(RunFaults, EveryOperationFailedInTurn) {
  const std::string io = "input/output error";
  const std::string memory(fixtures::MemoryFileSystem::kOutOfMemory);
  size_t failed = 0;
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.name);
    fixtures::MemoryFileSystem clean = c.tree();
    ASSERT_EQ(runToEnd(clean, c.options(), c.threads), (Ending{0, false}));
    const std::vector<std::string> cleanLog = clean.log();
    const std::vector<std::string> cleanLines = linesOf(cleanLog);
    ASSERT_EQ(
        std::count_if(cleanLines.begin(), cleanLines.end(),
                      [](const std::string& e) { return e.rfind("stdout encoded: ", 0) == 0; }),
        2);
    // The clean run's lines before the one of path ("decoded" or "encoded").
    auto linesBefore = [&](const std::string& line) {
      const auto at = std::find(cleanLines.begin(), cleanLines.end(), "stdout " + line + "\n");
      EXPECT_NE(at, cleanLines.end()) << line;
      return std::vector<std::string>(cleanLines.begin(), at);
    };
    for (const std::string& entry : cleanLog) {
      if (isLine(entry) || entry.rfind("release ", 0) == 0) continue;
      const size_t space = entry.find(' ');
      const std::string word = entry.substr(0, space);
      std::string path = entry.substr(space + 1);
      const bool listing = word == "exists" || word == "isdir" || word == "list";
      if (word == "write") path.erase(path.rfind(' '));
      if (word == "read" && path.find(" part ") != std::string::npos)
        path.erase(path.find(" part "));
      if (word == "read" && path.find(" at ") != std::string::npos) path.erase(path.find(" at "));
      const bool output =
          word == "create" || word == "write" || (word == "close" && path.rfind("o", 0) == 0);
      for (const std::string& message : {io, memory}) {
        if (message == memory && !listing) continue;  // its text is the same as any other
        SCOPED_TRACE(entry + ": " + message);
        fixtures::MemoryFileSystem fs = c.tree();
        fs.failOperation(entry, message);
        const Ending ending = runToEnd(fs, c.options(), c.threads);
        ++failed;
        if (listing && message == io) {
          // As the clean run over the tree without that directory.
          fixtures::MemoryFileSystem without = c.tree(path);
          EXPECT_EQ(ending, runToEnd(without, c.options(), c.threads));
          EXPECT_EQ(linesOf(fs.log()), linesOf(without.log()));
          continue;
        }
        std::vector<std::string> expected;
        if (output) {
          expected = linesBefore("encoded: " + path);
        } else if (!listing) {
          expected = linesBefore("decoded: " + path);
          if (word == "close") expected.push_back("stdout decoded: " + path + "\n");
        }
        const std::string text =
            listing ? "out of memory"
                    : (word == "create" ? "open" : word) + " " + path + ": " + message;
        expected.push_back("stderr panic: " + text + "\n\n");
        EXPECT_EQ(ending, (Ending{2, true}));
        ASSERT_EQ(linesOf(fs.log()), expected);
        ASSERT_GE(fs.log().size(), 2u);
        EXPECT_EQ(std::vector<std::string>(fs.log().end() - 2, fs.log().end()),
                  (std::vector<std::string>{"trace", "exit 2"}));
        for (const std::string& line : expected) {
          if (line.rfind("stdout encoded: ", 0) != 0) continue;
          const std::string name = line.substr(16, line.size() - 17);
          ASSERT_NE(fs.fileBytes(name), nullptr) << name;
          EXPECT_TRUE(*fs.fileBytes(name) == *clean.fileBytes(name)) << name;
        }
      }
    }
  }
  std::printf("operations failed: %zu\n", failed);
}

// An output written over a large input, read as it is laid on: the input
// it is (the next one, or the one just laid on) shows what a run that reads
// every input whole shows, line for line and byte for byte. (Hard links
// are the end-to-end tests'.)
TEST(Run, OutputsOverLargeInputsShowWhatWholeReadsShow) {
  // a.tga is run-length, so read whole, and the next input is loaded
  // beside its step, where b.tga is opened ahead and kept open to be
  // streamed (then, being the output in flight, opened again at its turn).
  auto tree = [](bool readAtPlaces) {
    fixtures::MemoryFileSystem fs(PathStyle::Posix);
    if (readAtPlaces) fs.readAtPlaces();
    fs.writeOverInPlace();
    RgbaImage grey(Rect{0, 0, 1024, 520}, AlphaMode::Straight);
    std::fill(grey.samples().begin(), grey.samples().end(), uint8_t{97});
    fs.addFile("a.tga", fixtures::tgaFileOf(grey, true));
    for (const char* name : {"b.tga", "c.tga"}) {
      fs.addFile(name, fixtures::greyTgaFile(1024, 520, static_cast<uint8_t>(name[0])));
    }
    return fs;
  };
  // "%.0d" writes nothing for output 0: it is b.tga (the input after the
  // one it is made of, with -m 1), a.tga (the one it is made of) or c.tga
  // (with -m 2, made of a and b: the next one).
  for (const char* mask : {"b.tga%.0d", "a.tga%.0d", "c.tga%.0d"}) {
    for (const int64_t merge : {1, 2}) {
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::string(mask) + " -m " + std::to_string(merge) + ", " +
                     std::to_string(threads) + " threads");
        const Options o{"[abc].tga", mask, merge, 0};
        fixtures::MemoryFileSystem whole = tree(false);
        fixtures::MemoryFileSystem placed = tree(true);
        EXPECT_EQ(runToEnd(placed, o, threads), runToEnd(whole, o, threads));
        EXPECT_EQ(linesOf(placed.log()), linesOf(whole.log()));
        checkOrder(placed.log());
        for (const char* name : {"a.tga", "b.tga", "c.tga", "b.tga1", "a.tga1", "c.tga1"}) {
          const std::vector<uint8_t>* bytes = whole.fileBytes(name);
          if (bytes == nullptr) {
            EXPECT_EQ(placed.fileBytes(name), nullptr) << name;
          } else {
            ASSERT_NE(placed.fileBytes(name), nullptr) << name;
            EXPECT_TRUE(*placed.fileBytes(name) == *bytes) << name;
          }
        }
      }
    }
  }
}

// Five large raw frames, f0.tga to f4.tga, in a tree that reads at places.
fixtures::MemoryFileSystem largeFramesReadAtPlaces() {
  fixtures::MemoryFileSystem fs(PathStyle::Posix);
  fs.readAtPlaces();
  for (int i = 0; i < 5; ++i) {
    fs.addFile("f" + std::to_string(i) + ".tga",
               fixtures::greyTgaFile(1024, 520, static_cast<uint8_t>(40 * i)));
  }
  return fs;
}

// A large input cut short while its pixel data are read (another program
// cut it after its size was checked) shows as a file cut short that is
// read whole does: its line, then the check's text for pixel data that end
// there, between two values or inside one; whether an output takes it or
// it is only read through.
TEST(RunFaults, ALargeInputCutWhileItIsReadShowsAsCutShort) {
  const auto tree = largeFramesReadAtPlaces;
  const struct {
    int64_t merge;
    const char* path;  // f1 is laid on; with -m 2 f0 goes into no output
    size_t into;       // bytes into the read at which it is cut
    const char* text;
  } cases[] = {
      {1, "f1.tga", 0, "EOF"},
      {1, "f1.tga", 2, "unexpected EOF"},
      {2, "f0.tga", 2, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -m " + std::to_string(c.merge) + " cut " +
                 std::to_string(c.into) + " bytes into a read");
    const Options o = options(c.merge, 0, "o%d.png");
    fixtures::MemoryFileSystem clean = tree();
    ASSERT_EQ(runToEnd(clean, o, 2), (Ending{0, false}));
    // A read of the pixel data's middle (not the header's nor the
    // footer's).
    const std::string prefix = "read " + std::string(c.path) + " at ";
    std::vector<size_t> offsets;
    for (const std::string& entry : clean.log()) {
      if (entry.rfind(prefix, 0) == 0) offsets.push_back(std::stoul(entry.substr(prefix.size())));
    }
    std::sort(offsets.begin(), offsets.end());
    ASSERT_GT(offsets.size(), 4u);
    const size_t at = offsets[offsets.size() / 2];
    fixtures::MemoryFileSystem fs = tree();
    fs.cutWhen(prefix + std::to_string(at), c.path, at + c.into);
    EXPECT_EQ(runToEnd(fs, o, 2), (Ending{2, true}));
    std::vector<std::string> expected = linesOf(clean.log());
    expected.erase(std::find(expected.begin(), expected.end(),
                             "stdout decoded: " + std::string(c.path) + "\n") +
                       1,
                   expected.end());
    expected.push_back("stderr panic: " + std::string(c.text) + "\n\n");
    EXPECT_EQ(linesOf(fs.log()), expected);
  }
}

// A large input that no output takes is still read through, as the run
// one step after the other reads it: a read of it that fails ends the run
// before its line, a close that fails after it.
TEST(RunFaults, AnInputNoOutputTakesIsReadThrough) {
  const auto tree = largeFramesReadAtPlaces;
  const Options twos = options(2, 0, "o%d.png");  // outputs at f2 and f4: f0 goes into none
  fixtures::MemoryFileSystem clean = tree();
  ASSERT_EQ(runToEnd(clean, twos, 2), (Ending{0, false}));
  EXPECT_EQ(operationsByFile(clean.log())["f0.tga"],
            (std::vector<std::string>{"open", "read at", "close"}));
  size_t reads = 0;
  for (const std::string& entry : clean.log()) {
    const bool read = entry.rfind("read f0.tga at ", 0) == 0;
    if (!read && entry != "close f0.tga") continue;
    reads += read;
    SCOPED_TRACE(entry);
    fixtures::MemoryFileSystem fs = tree();
    fs.failOperation(entry, "input/output error");
    EXPECT_EQ(runToEnd(fs, twos, 2), (Ending{2, true}));
    const std::string panic =
        "stderr panic: " + entry.substr(0, entry.find(" at ")) + ": input/output error\n\n";
    std::vector<std::string> expected;
    if (!read) expected.push_back("stdout decoded: f0.tga\n");
    expected.push_back(panic);
    EXPECT_EQ(linesOf(fs.log()), expected);
  }
  EXPECT_GT(reads, 2u) << "its header and its pixel data";
}

// The k-th write of an output failing in turn, with an error or part way
// through (a disk filling up), over old files longer than, as long as and
// shorter than the outputs and over none, on one thread and on four: the
// failed output holds a prefix of its bytes and nothing else, however its
// pieces were ordered; the outputs before it are whole and the one after
// it never touched.
TEST(RunFaults, AFailedOutputHoldsAPrefixOfItsBytes) {
  constexpr uint16_t kWidth = 600;
  constexpr uint16_t kHeight = 500;  // about 1.2 MB an output: a few pieces
  auto tree = [] {
    fixtures::MemoryFileSystem fs(PathStyle::Posix);
    for (int i = 0; i < 3; ++i) {
      fs.addFile(inputName(i),
                 fixtures::greyTgaFile(kWidth, kHeight, static_cast<uint8_t>(60 + 50 * i), 200));
    }
    return fs;
  };
  const Options o{"f*.tga", "o%d.png", 1, 0};
  fixtures::MemoryFileSystem clean = tree();
  ASSERT_EQ(runToEnd(clean, o, 4), (Ending{0, false}));
  const std::vector<std::string> cleanLines = linesOf(clean.log());
  size_t writes = 0;
  for (const std::string& entry : clean.log()) writes += entry.rfind("write o1.png ", 0) == 0;
  ASSERT_GE(writes, 3u);

  // Old outputs: PNG files of other frames, so that a file of the same
  // size is laid out as the new one, chunk for chunk.
  auto oldFile = [](uint16_t height) {
    RgbaImage image(Rect{0, 0, kWidth, height}, AlphaMode::Straight);
    std::fill(image.samples().begin(), image.samples().end(), uint8_t{7});
    return pngOf(image);
  };
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> old;
  } olds[] = {{"no old file", std::nullopt},
              {"shorter", oldFile(kHeight / 2)},
              {"as long", oldFile(kHeight)},
              {"longer", oldFile(kHeight * 2)}};
  auto expectedLines = [&](const std::string& message) {
    std::vector<std::string> lines(
        cleanLines.begin(),
        std::find(cleanLines.begin(), cleanLines.end(), "stdout encoded: o1.png\n"));
    lines.push_back("stderr panic: write o1.png: " + message + "\n\n");
    return lines;
  };
  for (const auto& old : olds) {
    for (const int threads : {1, 4}) {
      for (size_t k = 0; k < writes; ++k) {
        for (const bool part : {false, true}) {
          SCOPED_TRACE(std::string(old.name) + ", " + std::to_string(threads) + " threads, write " +
                       std::to_string(k) + (part ? " part way" : ""));
          fixtures::MemoryFileSystem fs = tree();
          if (old.old) {
            for (const char* name : {"o0.png", "o1.png", "o2.png"}) fs.addFile(name, *old.old);
          }
          fs.writeOverInPlace();
          const std::string message = part ? "no space left on device" : "input/output error";
          fs.failWrite("o1.png", k, message, part);
          EXPECT_EQ(runToEnd(fs, o, threads), (Ending{2, true}));
          EXPECT_EQ(linesOf(fs.log()), expectedLines(message));
          EXPECT_TRUE(*fs.fileBytes("o0.png") == *clean.fileBytes("o0.png"));
          const std::vector<uint8_t>& failed = *fs.fileBytes("o1.png");
          const std::vector<uint8_t>& whole = *clean.fileBytes("o1.png");
          ASSERT_LT(failed.size(), whole.size());
          EXPECT_TRUE(std::equal(failed.begin(), failed.end(), whole.begin()))
              << "not a prefix of its bytes";
          if (old.old) {
            EXPECT_TRUE(*fs.fileBytes("o2.png") == *old.old);
          } else {
            EXPECT_EQ(fs.fileBytes("o2.png"), nullptr);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace fm::app
