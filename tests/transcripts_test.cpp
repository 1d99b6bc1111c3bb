// The kept agent sessions: what the agent left in its home is kept only when
// it is a regular file under the bound, reached without a link; the newest is
// found again, put where the CLI looks, and pruned with age.
#include "jobs/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

constexpr const char* kSession = "0b8d7c6e-1f2a-4b3c-9d8e-7f6a5b4c3d2e";

std::string projectDir(const std::string& home) {
  return home + "/.claude/projects/-srv-ws-vorna-1-repo";
}

TEST(Transcripts, KeptOnlyWhenARegularFileUnderTheBoundReachedWithoutALink) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home, const std::string& secret)> make;
    std::string error;  // "" when kept; else the end of the error
  };
  const std::string file = std::string(kSession) + ".jsonl";
  const Case cases[] = {
      {"a regular file",
       [&](const std::string& home, const std::string&) {
         fs::create_directories(projectDir(home));
         writeFile(projectDir(home) + "/" + file, "{\"type\":\"user\"}\n");
       },
       ""},
      {"missing",
       [](const std::string& home, const std::string&) { fs::create_directories(projectDir(home)); },
       "no HOME/.claude/projects/*/" + file},
      {"no projects folder", [](const std::string&, const std::string&) {},
       "no HOME/.claude/projects/*/" + file},
      {"a symbolic link to the journal",
       [&](const std::string& home, const std::string& secret) {
         fs::create_directories(projectDir(home));
         fs::create_symlink(secret, projectDir(home) + "/" + file);
       },
       "/.claude/projects/-srv-ws-vorna-1-repo/" + file + " is a symbolic link"},
      {"a project folder that is a link",
       [&](const std::string& home, const std::string& secret) {
         fs::create_directories(home + "/.claude/projects");
         const std::string elsewhere = fs::path(secret).parent_path().string() + "/elsewhere";
         fs::create_directories(elsewhere);
         writeFile(elsewhere + "/" + file, "planted\n");
         fs::create_directory_symlink(elsewhere, projectDir(home));
       },
       "no HOME/.claude/projects/*/" + file},
      {"projects a link",
       [&](const std::string& home, const std::string& secret) {
         fs::create_directories(home + "/.claude");
         const std::string elsewhere = fs::path(secret).parent_path().string() + "/p";
         fs::create_directories(elsewhere + "/x");
         writeFile(elsewhere + "/x/" + file, "planted\n");
         fs::create_directory_symlink(elsewhere, home + "/.claude/projects");
       },
       "no HOME/.claude/projects/*/" + file},
      {"over the bound",
       [&](const std::string& home, const std::string&) {
         fs::create_directories(projectDir(home));
         writeFile(projectDir(home) + "/" + file, std::string(1025, 'x'));
       },
       "/.claude/projects/-srv-ws-vorna-1-repo/" + file + " is larger than 1024 bytes"},
      {"a FIFO",
       [&](const std::string& home, const std::string&) {
         fs::create_directories(projectDir(home));
         ASSERT_EQ(::mkfifo((projectDir(home) + "/" + file).c_str(), 0600), 0);
       },
       "/.claude/projects/-srv-ws-vorna-1-repo/" + file + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string state = tmp.path + "/state", home = tmp.path + "/home";
    fs::create_directories(state);
    fs::create_directories(home);
    writeFile(state + "/journal.sqlite3", "the service's own journal");
    c.make(home, state + "/journal.sqlite3");
    Result<TranscriptStore> store = TranscriptStore::open(state, std::chrono::hours(24), 1024);
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_EQ(fs::status(store->dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    Status kept = store->keep("Acme/API", 7, 41, kSession, "abc123", home);
    std::optional<KeptSession> found = store->latest("acme/api", 7);
    if (c.error.empty()) {
      ASSERT_TRUE(kept.ok()) << kept.error().message;
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->job, 41);
      EXPECT_EQ(found->session, kSession);
      EXPECT_EQ(found->head, "abc123");
      EXPECT_EQ(readFile(found->transcript), "{\"type\":\"user\"}\n");
      EXPECT_EQ(fs::status(found->transcript).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_FALSE(kept.ok());
      std::string message = kept.error().message;
      if (std::size_t at = message.find(home); at != std::string::npos)
        message.replace(at, home.size(), "HOME");
      EXPECT_TRUE(message.ends_with(c.error)) << message;
      EXPECT_FALSE(found.has_value());
    }
    // Nothing of the service's ever lands among the kept sessions.
    for (const auto& e : fs::recursive_directory_iterator(store->dir())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(readFile(e.path().string()).find("own journal"), std::string::npos);
      }
    }
  }
}

TEST(Transcripts, TheNewestIsPlacedWhereTheCliLooksAndAgeEndsIt) {
  TempDir tmp;
  const std::string state = tmp.path + "/state", home = tmp.path + "/home", next = tmp.path + "/next";
  fs::create_directories(state);
  fs::create_directories(projectDir(home));
  Result<TranscriptStore> store = TranscriptStore::open(state, std::chrono::hours(24) * 14, 1 << 20);
  ASSERT_TRUE(store.ok());
  writeFile(projectDir(home) + "/" + kSession + ".jsonl", "first\n");
  ASSERT_TRUE(store->keep("acme/api", 7, 41, kSession, "aaa", home).ok());
  const std::string second = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  writeFile(projectDir(home) + "/" + second + ".jsonl", "second\n");
  ASSERT_TRUE(store->keep("acme/api", 7, 44, second, "bbb", home).ok());
  // Another item has none.
  EXPECT_FALSE(store->latest("acme/api", 8).has_value());
  std::optional<KeptSession> found = store->latest("acme/api", 7);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->job, 44);
  EXPECT_EQ(found->session, second);
  // The older one is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(found->transcript).parent_path()), {}), 2);

  fs::create_directories(next);
  ASSERT_TRUE(store->place(*found, next, "/srv/ws/vorna-2/repo").ok());
  EXPECT_EQ(readFile(next + "/.claude/projects/-srv-ws-vorna-2-repo/" + second + ".jsonl"), "second\n");

  // Past its age it is not continued, and the pruning removes it.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24) * 15;
  EXPECT_FALSE(store->latest("acme/api", 7, later).has_value());
  store->prune(std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(found->transcript));
  store->prune(later);
  EXPECT_FALSE(fs::exists(fs::path(found->transcript).parent_path()));
}

TEST(Transcripts, SessionIdsAndProjectFolders) {
  EXPECT_TRUE(usableSessionId(kSession));
  for (const char* bad : {"", "../x", "a/b", "a.b", "a b"}) EXPECT_FALSE(usableSessionId(bad)) << bad;
  EXPECT_FALSE(usableSessionId(std::string(65, 'a')));
  EXPECT_EQ(projectFolderName("/srv/ws/vorna-Ab1_2.x/repo"), "-srv-ws-vorna-Ab1-2-x-repo");
}

}  // namespace
