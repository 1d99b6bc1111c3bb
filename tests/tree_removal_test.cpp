#include "run/tree_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Makes `depth` nested directories "d" below dir, each step relative to the
// last, so that no path is ever longer than a name; `atEach` runs in each.
void makeDeep(const std::string& dir, int depth, const std::function<void(int fd, int level)>& atEach = {}) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; i++) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
    if (atEach) atEach(fd, i);
  }
  ::close(fd);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The process's open-file limit lowered while the object lives.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RemoveTreeAt, AnyShapeGoesWithFewDescriptors) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tree, const std::string& outside)> make;
  };
  const Case cases[] = {
      {"5,000 deep, far past PATH_MAX and the open-file limit",
       [](const std::string& tree, const std::string&) {
         makeDeep(tree, 5000, [](int fd, int level) {
           if (level % 100 == 0) ::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         });
       }},
      {"2,000 directories side by side",
       [](const std::string& tree, const std::string&) {
         for (int i = 0; i < 2000; i++) fs::create_directories(tree + "/w" + std::to_string(i) + "/x");
       }},
      {"read-only directories deep down",
       [](const std::string& tree, const std::string&) {
         makeDeep(tree, 300, [](int fd, int level) {
           if (level % 50 == 49) ::fchmod(fd, 0500);
         });
         ::chmod((tree).c_str(), 0500);
       }},
      {"links, a FIFO and a socket-free mix",
       [](const std::string& tree, const std::string& outside) {
         fs::create_directories(tree + "/a/b");
         fs::create_directory_symlink(outside, tree + "/a/to-outside");
         fs::create_symlink(outside + "/keep.txt", tree + "/a/b/file-link");
         ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
         testing_support::writeFile(tree + "/a/b/c.txt", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string tree = tmp.path + "/tree", outside = tmp.path + "/outside";
    fs::create_directories(tree);
    fs::create_directories(outside);
    testing_support::writeFile(outside + "/keep.txt", "kept");
    c.make(tree, outside);
    if (::testing::Test::HasFatalFailure()) return;
    const int before = openDescriptors();
    {
      FewDescriptors few(static_cast<rlim_t>(before + kRemovalOpenDirs + 8));
      std::error_code ec = removeTreeAt(tree);
      EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testing_support::readFile(outside + "/keep.txt"), "kept");
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(RemoveTreeAt, WhatIsNotADirectoryAndWhatIsNotThere) {
  TempDir tmp;
  const std::string file = tmp.path + "/file";
  testing_support::writeFile(file, "x");
  EXPECT_FALSE(removeTreeAt(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(removeTreeAt(tmp.path + "/missing"));
}

}  // namespace
