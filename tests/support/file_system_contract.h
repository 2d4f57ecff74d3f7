// What every FileSystem promises, as one typed test suite that runs against
// the POSIX and Windows services and the in-memory tree, so that the fake
// the run's tests use is held to the real thing.
//
// A Place type sets up an empty folder and offers:
//   sys::FileSystem& fs();
//   std::string at(const std::string& name);   // a name's path in the folder
//   std::string folder();                      // the folder's own path
//   void put(const std::string& name, const std::string& content);
//   void makeDirectory(const std::string& name);
//   std::string contentOf(const std::string& name);
//   static std::string missing();  // the system's message for a missing
//                                  // file or folder; "" for any message
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "system/parallel.h"
#include "system/system.h"

namespace fm::fixtures {

template <class Place>
class FileSystemContract : public ::testing::Test {
 protected:
  Place place;

  // "open PATH: MESSAGE", with the place's message for a missing name, or
  // any message that reads as the tail of the text.
  void expectMissing(const std::string& text, const std::string& word, const std::string& path) {
    const std::string head = word + " " + path + ": ";
    ASSERT_EQ(text.substr(0, std::min(text.size(), head.size())), head) << text;
    const std::string message = text.substr(head.size());
    if (!Place::missing().empty()) {
      EXPECT_EQ(message, Place::missing());
    } else {
      ASSERT_FALSE(message.empty());
      EXPECT_TRUE(message[0] < 'A' || message[0] > 'Z') << message;
      EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
      EXPECT_NE(message.back(), '.') << message;
    }
  }
};

TYPED_TEST_SUITE_P(FileSystemContract);

TYPED_TEST_P(FileSystemContract, TellsWhatExistsAndWhatIsADirectory) {
  auto& p = this->place;
  p.put("file", "x");
  p.makeDirectory("sub");
  EXPECT_TRUE(p.fs().exists(p.at("file")));
  EXPECT_TRUE(p.fs().exists(p.at("sub")));
  EXPECT_FALSE(p.fs().exists(p.at("missing")));
  EXPECT_FALSE(p.fs().exists(""));
  EXPECT_TRUE(p.fs().isDirectory(p.at("sub")));
  EXPECT_TRUE(p.fs().isDirectory(p.folder()));
  EXPECT_FALSE(p.fs().isDirectory(p.at("file")));
  EXPECT_FALSE(p.fs().isDirectory(p.at("missing")));
  EXPECT_FALSE(p.fs().isDirectory(""));
}

TYPED_TEST_P(FileSystemContract, ReadsDirectoryNamesWithoutDots) {
  auto& p = this->place;
  p.put("b", "");
  p.put("a", "");
  p.makeDirectory("c");
  auto names = p.fs().readDirectoryNames(p.folder());
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  auto empty = p.fs().readDirectoryNames(p.at("c"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(p.fs().readDirectoryNames(p.at("a")).has_value());
  EXPECT_FALSE(p.fs().readDirectoryNames(p.at("missing")).has_value());
}

TYPED_TEST_P(FileSystemContract, ReadsWholeFilesFromThePositionAndRewinds) {
  auto& p = this->place;
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  p.put("big", content);
  auto file = p.fs().openForReading(p.at("big"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  auto bytes = (*file)->readAll();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  EXPECT_TRUE((*file)->readAll()->empty());
  (*file)->rewind();
  EXPECT_EQ((*file)->readAll()->size(), content.size());
  EXPECT_TRUE((*file)->close().ok());
}

// Large files may be read in parts on several threads; the parts must join
// up whatever the count, and from the current position: after a whole
// read, what was added to the file since is read, and only that. The
// progress told meanwhile is ever more of the file's first bytes, as they
// are, up to the whole file.
TYPED_TEST_P(FileSystemContract, ReadsLargeFilesWholeOnAnyNumberOfThreads) {
  auto& p = this->place;
  std::string content((size_t{5} << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  const std::string added = content.substr(4099, (size_t{3} << 20) + 7);
  for (const int threads : {1, 2, 3, 4}) {
    p.put("large", content);
    sys::ThreadPool pool(threads);
    auto file = p.fs().openForReading(p.at("large"));
    ASSERT_TRUE(file.ok());
    Bytes bytes;
    std::vector<size_t> told;
    bool prefixes = true;
    const sys::InputFile::ReadProgress progress = [&](std::span<const uint8_t> first) {
      prefixes = prefixes && (told.empty() || first.size() > told.back()) &&
                 first.size() <= content.size() &&
                 std::equal(first.begin(), first.end(), content.begin(),
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
      told.push_back(first.size());
    };
    ASSERT_TRUE((*file)->readAllInto(bytes, pool, progress).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == content) << threads << " threads";
    EXPECT_TRUE(prefixes) << threads << " threads";
    ASSERT_FALSE(told.empty()) << threads << " threads";
    EXPECT_EQ(told.back(), content.size()) << threads << " threads";
    EXPECT_TRUE((*file)->readAll()->empty());
    p.put("large", content + added);
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == added) << threads << " threads";
    (*file)->rewind();
    EXPECT_EQ((*file)->readAll()->size(), content.size() + added.size());
    EXPECT_TRUE((*file)->close().ok());
  }
}

// A regular file read whole from before the end it had when it was opened,
// or last rewound, stops there: bytes added since are read only from that
// end on, or after a rewind. Small files are read plainly, large ones in
// parts; both keep to it.
TYPED_TEST_P(FileSystemContract, ReadsWholeFilesToTheEndTheyHadWhenOpened) {
  auto& p = this->place;
  sys::ThreadPool pool(2);
  for (const size_t size : {size_t{1000}, (size_t{3} << 20) + 5}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 997);
    const std::string added(70000, 'a');
    p.put("grows", content);
    auto file = p.fs().openForReading(p.at("grows"));
    ASSERT_TRUE(file.ok()) << file.error().text;
    p.put("grows", content + added);
    Bytes bytes;
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == content)
        << size << " bytes, read " << bytes.size();
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == added) << size << " bytes";
    (*file)->rewind();
    p.put("grows", content + added + added);
    ASSERT_TRUE((*file)->readAllInto(bytes, pool).ok());
    EXPECT_EQ(bytes.size(), content.size() + added.size()) << size << " bytes";
    EXPECT_TRUE((*file)->close().ok());
  }
}

TYPED_TEST_P(FileSystemContract, FailureTextsNameTheOperationAndThePath) {
  auto& p = this->place;
  auto missing = p.fs().openForReading(p.at("missing"));
  ASSERT_FALSE(missing.ok());
  this->expectMissing(missing.error().text, "open", p.at("missing"));

  // A directory opens; reading it is what fails.
  auto directory = p.fs().openForReading(p.folder());
  ASSERT_TRUE(directory.ok()) << directory.error().text;
  auto read = (*directory)->readAll();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "read " + p.folder() + ": is a directory");

  auto created = p.fs().create(p.folder());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text, "open " + p.folder() + ": is a directory");

  const std::string inMissing = p.at("missing") + "/out.png";
  auto noFolder = p.fs().create(inMissing);
  ASSERT_FALSE(noFolder.ok());
  this->expectMissing(noFolder.error().text, "open", inMissing);
}

TYPED_TEST_P(FileSystemContract, CreateCutsAnExistingFile) {
  auto& p = this->place;
  p.put("out", "old content that is longer");
  auto file = p.fs().create(p.at("out"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  const uint8_t bytes[] = {'n', 'e', 'w', '\n'};
  EXPECT_TRUE((*file)->write(bytes).ok());
  EXPECT_TRUE((*file)->close().ok());
  EXPECT_EQ(p.contentOf("out"), "new\n");  // no CR added: the file is binary
}

// A file on disk takes bytes at any place, from several threads at once,
// and ends after the furthest byte written, whatever it held before.
TYPED_TEST_P(FileSystemContract, WritesAtPlacesInAnyOrder) {
  auto& p = this->place;
  p.put("out", std::string(3000, 'o'));
  auto file = p.fs().create(p.at("out"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE((*file)->placed());
  std::string expected(1000, ' ');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  auto piece = [&](size_t k) {
    const size_t at = k * 100;
    const std::string_view bytes = std::string_view(expected).substr(at, 100);
    return (*file)->writeAt(at, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  };
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Each thread from the end backwards: 9, 6, 3, 0; 8, 5, 2; 7, 4, 1.
      for (int k = 9 - static_cast<int>(t); k >= 0; k -= 3) {
        if (!piece(static_cast<size_t>(k)).ok()) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE((*file)->close().ok());
  EXPECT_EQ(p.contentOf("out"), expected);
}

// A file written over loses its old end as it is created, so that an
// unfinished file never closes as the old one did; cutTo() leaves what lay
// before the cut, old bytes past the new ones gone too.
TYPED_TEST_P(FileSystemContract, AFileWrittenOverLosesItsOldEndAndIsCut) {
  auto& p = this->place;
  std::string old(3000, ' ');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('A' + i % 23);
  p.put("out", old);
  auto file = p.fs().create(p.at("out"));
  ASSERT_TRUE(file.ok()) << file.error().text;
  const std::string tail = old.substr(old.size() - sys::kOldEndBytes);
  const std::string now = p.contentOf("out");
  EXPECT_TRUE(now.size() < tail.size() || now.substr(now.size() - tail.size()) != tail);
  ASSERT_TRUE((*file)->placed());
  const std::string written = "abcdefghijklmnopqrstuvwxyz";
  auto put = [&](size_t at, size_t n) {
    return (*file)->writeAt(at, {reinterpret_cast<const uint8_t*>(written.data() + at), n});
  };
  ASSERT_TRUE(put(10, 16).ok());
  ASSERT_TRUE(put(0, 10).ok());
  EXPECT_TRUE((*file)->cutTo(written.size() + 100).ok());  // nothing there to cut
  ASSERT_TRUE((*file)->cutTo(20).ok());
  EXPECT_EQ(p.contentOf("out"), written.substr(0, 20));
  EXPECT_TRUE((*file)->close().ok());
  EXPECT_EQ(p.contentOf("out"), written.substr(0, 20));
}

// The system would read such a name only up to the NUL, and so create or
// open another file than the one the caller names.
TYPED_TEST_P(FileSystemContract, APathHoldingANulByteNeverReachesTheSystem) {
  auto& p = this->place;
  const std::string content = "a file the cut name would reach";
  p.put("x", content);
  const std::string name = p.at("x") + std::string(1, '\0') + ".png";
  auto created = p.fs().create(name);
  auto opened = p.fs().openForReading(name);
  ASSERT_FALSE(created.ok());
  ASSERT_FALSE(opened.ok());
  const std::string head = "open " + name + ": ";
  EXPECT_EQ(created.error().text.substr(0, head.size()), head);
  EXPECT_EQ(opened.error().text, created.error().text);
  EXPECT_FALSE(p.fs().exists(name));
  EXPECT_FALSE(p.fs().isDirectory(p.folder() + std::string(1, '\0') + "x"));
  EXPECT_FALSE(p.fs().readDirectoryNames(p.folder() + std::string(1, '\0') + "x").has_value());
  EXPECT_EQ(p.contentOf("x"), content);
}

REGISTER_TYPED_TEST_SUITE_P(FileSystemContract, TellsWhatExistsAndWhatIsADirectory,
                            ReadsDirectoryNamesWithoutDots,
                            ReadsWholeFilesFromThePositionAndRewinds,
                            ReadsLargeFilesWholeOnAnyNumberOfThreads,
                            ReadsWholeFilesToTheEndTheyHadWhenOpened,
                            FailureTextsNameTheOperationAndThePath, CreateCutsAnExistingFile,
                            WritesAtPlacesInAnyOrder, AFileWrittenOverLosesItsOldEndAndIsCut,
                            APathHoldingANulByteNeverReachesTheSystem);

}  // namespace fm::fixtures
