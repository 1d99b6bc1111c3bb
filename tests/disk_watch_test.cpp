/*
 * Drives the disk watch by hand: a test watches directories, writes files of known size into them,
 * calls check and reads from the handles which job was told to end. The bound on one workspace and
 * the reserve of the file system are tried apart. A handle counts as a running job until it is
 * given to unwatch.
 */
#include "run/disk_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Widened before the shift, which multiplies by 1024 * 1024.
void writeMiB(const std::string& path, int mib) {
  testing_support::writeFile(path, std::string(static_cast<std::size_t>(mib) << 20, 'x'));
}

// No thread: the test says when to look.
DiskBounds bounds() {
  DiskBounds b;
  b.every = std::chrono::hours(1);
  return b;
}

TEST(DiskWatch, AWorkspacePastItsBoundIsToldToEnd) {
  TempDir tmp;
  const std::string small = tmp.path + "/small", big = tmp.path + "/big";
  fs::create_directories(small);
  fs::create_directories(big + "/deep/er");
  DiskBounds b = bounds();
  // With 4 MiB allowed, small holds 1 and big 3 + 2 = 5. Neither of big's files passes the bound
  // alone, so the nested one must be counted too.
  b.jobBytes = 4u << 20;
  DiskWatch watch(b, {});
  ASSERT_TRUE(watch.active());
  auto s = watch.watch(small), g = watch.watch(big);
  writeMiB(small + "/a", 1);
  writeMiB(big + "/deep/er/a", 3);
  writeMiB(big + "/b", 2);
  watch.check();
  EXPECT_FALSE(s->endNow.load());
  ASSERT_TRUE(g->endNow.load());
  EXPECT_EQ(g->limit, "job_disk");
  // Compared only up to the 5; the rest of the text is left open.
  EXPECT_EQ(g->failure.rfind("the workspace grew past VORNA_JOB_DISK (5", 0), 0u) << g->failure;
  EXPECT_FALSE(watch.spaceShort());
  watch.unwatch(s);
  watch.unwatch(g);
}

// A reserve of all of the file system: always short. The job that grew most
// since it was watched ends, one at a time.
TEST(DiskWatch, BelowTheReserveTheJobThatGrewMostEndsAndNoneStarts) {
  TempDir tmp;
  const std::string a = tmp.path + "/a", b = tmp.path + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  writeMiB(a + "/before", 4);  // there before the watch: not growth
  std::vector<std::string> log;
  DiskBounds bs = bounds();
  bs.reservePercent = 100;
  bs.fileSystems = {tmp.path};
  DiskWatch watch(bs, [&](std::string_view line) { log.emplace_back(line); });
  auto wa = watch.watch(a), wb = watch.watch(b);
  writeMiB(a + "/after", 1);
  writeMiB(b + "/after", 2);
  // By now a holds 5 MiB but grew by 1, while b holds 2, all of it growth: b is chosen although a
  // is larger.
  watch.check();
  EXPECT_TRUE(watch.spaceShort());
  EXPECT_FALSE(wa->endNow.load());
  ASSERT_TRUE(wb->endNow.load());
  EXPECT_EQ(wb->limit, "disk_reserve");
  EXPECT_EQ(wb->failure, "the workspace filled the disk (2 MiB)");
  // Until it is gone, no other.
  watch.check();
  EXPECT_FALSE(wa->endNow.load());
  // The disk stays short, so with b gone the next check turns to a.
  watch.unwatch(wb);
  watch.check();
  EXPECT_TRUE(wa->endNow.load());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("is below its reserve (VORNA_DISK_RESERVE)"), std::string::npos) << log[0];
  watch.unwatch(wa);
}

TEST(DiskWatch, WithoutBoundsNothingIsWatched) {
  DiskWatch watch(bounds(), {});
  EXPECT_FALSE(watch.active());
  EXPECT_FALSE(watch.spaceShort());
}

TEST(DiskWatch, ByteTexts) {
  // Units are powers of 1024. 3u << 30 still fits 32 unsigned bits, and half of it is 1.5 GiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {512, "512 bytes"}, {2048, "2 KiB"}, {3u << 20, "3 MiB"}, {(3u << 30) / 2, "1.5 GiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteText(bytes), text);
}

}  // namespace
