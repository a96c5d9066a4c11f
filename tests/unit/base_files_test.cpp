// base: whole-file reads, atomic replacement, the removal of a killed
// write's leftovers, and the self-wiping secret type.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/secret.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk;

// Runs vesk's file helpers against real files and its secret type against raw memory. Each fixture
// test works in a fresh directory that SetUp creates and TearDown deletes with its contents, so
// names passed to at() and write() cannot collide between tests. The SecretBytes test needs no
// directory and inspects buffers through pointers taken before they are wiped.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-files-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template must be a writable array and dir_ is
    // set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the text is flushed before a test
  // reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

  stdfs::path dir_;
};

TEST_F(Files, ReadFileKeepsToItsLimitAndNeverBlocks) {
  write("f", "12345");
  EXPECT_EQ(fs::readFile(at("f"), 5).value(), "12345");
  // The limit is inclusive: five bytes pass at 5, while at 4 the read fails instead of returning a
  // cut-off text.
  EXPECT_EQ(fs::readFile(at("f"), 4).error().message(), "read " + at("f") + ": file too large");

  auto missing = fs::readFile(at("none"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + at("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(fs::ErrNotExist));
  EXPECT_FALSE(fs::readFile(at("f"), 4).error().is(fs::ErrNotExist));

  // A FIFO in a file's place with no writer: an empty read, not a hang.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs::readFile(at("fifo"), 10).value(), "");
}

TEST_F(Files, AtomicWriteStepsAndTheRemovalOfWhatAKillLeaves) {
  write("f", "old");
  std::vector<std::string> steps;
  // Static storage lets the lambda reach the local vector without a capture.
  static std::vector<std::string>* seen;
  seen = &steps;
  fs::testing::atomicWriteStep = [](std::string_view step, const std::string& temp) {
    // Five characters keep just the ".tmp-" prefix, dropping the part of the name that varies.
    seen->push_back(std::string(step) + " " + stdfs::path(temp).filename().string().substr(0, 5));
  };
  ASSERT_TRUE(fs::writeFileAtomic(at("f"), "new", 0640, {".tmp-", ".x"}));
  fs::testing::atomicWriteStep = nullptr;
  EXPECT_EQ(steps, (std::vector<std::string>{"created .tmp-", "written .tmp-", "synced .tmp-", "renamed .tmp-"}));
  EXPECT_EQ(fs::readFile(at("f"), 10).value(), "new");
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Only prefix, digits, suffix is a temporary file.
  for (const char* n : {".tmp-1.x", ".tmp-4294967295.x", ".tmp-.x", ".tmp-12a.x", ".tmp-1.x.bak", "tmp-1.x", "f"})
    write(n, "");
  fs::removeTemporaries(dir_.string(), {".tmp-", ".x"});
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorted by byte, '.' comes before '2', so ".tmp-1.x.bak"
  // precedes ".tmp-12a.x".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp-.x", ".tmp-1.x.bak", ".tmp-12a.x", "f", "tmp-1.x"}));
}

TEST(SecretBytes, EveryCopyItLeavesIsWiped) {
  // take() leaves nothing in the string it came from.
  std::string from = "a password longer than the short-string buffer";
  const std::size_t n = from.size();
  const char* buf = from.data();
  SecretBytes s = SecretBytes::take(from);
  EXPECT_EQ(s, "a password longer than the short-string buffer");
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(std::string(buf, n), std::string(n, '\0'));

  // Growing keeps the bytes and the terminating NUL.
  for (int i = 0; i < 100; ++i) s.push_back('x');
  EXPECT_EQ(s.size(), n + 100);
  // The c_str() copy stops at the first NUL, so it matches the view only if the terminator
  // directly follows the last byte.
  EXPECT_EQ(std::string(s.c_str()), std::string(s.view()));

  // clear() wipes in place; a moved-from value holds nothing.
  char* kept = s.data();
  const std::size_t size = s.size();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(kept, size), std::string(size, '\0'));
  SecretBytes a("code");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.c_str(), std::string());
  EXPECT_EQ(b, "code");
  // The explicit length matters: measured as a C string, this literal would end at its leading NUL
  // and give size 0.
  b = SecretBytes(std::string_view("\0x", 2));
  EXPECT_EQ(b.size(), 2u);
}

}  // namespace
