/*
 * Keeps the transcript of an item's latest agent session on disk, so that a later job can continue
 * it. keep copies it from the home the agent used, latest finds it again and checks its age, place
 * writes it into a new home under the folder name of the new working directory, and prune removes
 * what is too old. An item has one directory holding JOB.jsonl and JOB.meta, and the meta file,
 * written last, marks the pair as complete. The store object holds just its folder and limits;
 * everything else is read from disk at each call.
 */
#include "jobs/transcripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/digest.h"
#include "base/plain_file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

constexpr std::size_t kMaxMetaBytes = 4096;

// The names in the directory open as fd, "." and ".." left out.
std::vector<std::string> entries(int fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so a copy is used and the caller's
  // stays open. Both share one read position, which is why the listing is rewound first. The names
  // are collected before returning, so callers can delete entries while they go through them. A
  // failure gives an empty list, just as an empty directory does.
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Writes bytes to dir/name through a temporary file and a rename, mode 0600.
Status writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes) {
  // In the same directory as the target, because a rename cannot cross file systems. A leftover of
  // an interrupted write is removed first, as O_EXCL would refuse it.
  const std::string tmp = dir + "/." + name + ".tmp";
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return makeError("create " + tmp + ": " + errnoText(errno));
  for (std::size_t done = 0; done < bytes.size();) {
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since the unlink can overwrite errno.
      const int err = errno;
      (void)::unlink(tmp.c_str());
      return makeError("write " + tmp + ": " + errnoText(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are synced before the rename, so that after a crash the final name does not stand
  // for content that never reached the disk.
  if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return makeError("keep " + dir + "/" + name + ": " + errnoText(err));
  }
  return okStatus();
}

// The directory `name` below dirFd, made 0700 when missing; never through a link.
UniqueFd directoryBelow(int dirFd, const std::string& name) {
  // Something that exists already is accepted here whatever it is; opening it as a directory is
  // the real test. An empty descriptor tells the caller of a failure.
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  return openDirectoryAt(dirFd, name);
}

// from_chars alone would read "12x" as 12 and accept a minus sign, hence the test for digits
// first. A number too large for 64 bits and zero are refused as well.
std::optional<std::int64_t> jobNumber(std::string_view text) {
  std::int64_t n = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc{} || n <= 0)
    return std::nullopt;
  return n;
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

// The id becomes part of a file name and a line of the meta file. With letters, digits and dashes
// alone it can hold no slash, dot or line break.
bool usableSessionId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// Works byte by byte: "/work/a_b.c" becomes "-work-a-b-c", and a character of several bytes
// becomes as many dashes. Different paths can share a name, as "/a/b" and "/a-b" do.
std::string projectFolderName(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
  return out;
}

Result<TranscriptStore> TranscriptStore::open(const std::string& stateDir, Duration maxAge,
                                              std::size_t maxBytes) {
  const std::string dir = stateDir + "/" + kFolder;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return makeError("mkdir " + dir + ": " + errnoText(errno));
  struct stat st {};
  // mkdir also reports EEXIST for a file or a link of that name. lstat does not follow a link, so
  // only a real directory gets further.
  if (::lstat(dir.c_str(), &st) != 0) return makeError("stat " + dir + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return makeError(dir + " is not a directory");
  // A directory that existed before keeps its old mode, so the mode given to mkdir is not enough.
  if (::chmod(dir.c_str(), 0700) != 0) return makeError("chmod " + dir + ": " + errnoText(errno));
  return TranscriptStore(dir, maxAge, maxBytes);
}

std::string TranscriptStore::itemDir(std::string_view repo, std::int64_t number) const {
  // Lower case makes "Org/Repo" and "org/repo" the same item. Hashing keeps the slash of the name
  // out of the path and gives every item a name of 32 hex digits.
  return dir_ + "/" + sha256Hex(asciiLower(std::string(repo)) + "#" + std::to_string(number)).substr(0, 32);
}

// Only the highest job number is considered. If its transcript is missing or too old, or its meta
// file unusable, the answer is nothing, not an older session.
std::optional<KeptSession> TranscriptStore::latest(std::string_view repo, std::int64_t number,
                                                   std::chrono::system_clock::time_point now) const {
  const std::string item = itemDir(repo, number);
  UniqueFd fd = openDirectoryAt(AT_FDCWD, item);
  if (fd.get() < 0) return std::nullopt;
  std::optional<std::int64_t> newest;
  for (const std::string& name : entries(fd.get())) {
    if (!name.ends_with(".meta")) continue;
    // Compared as numbers, so job 10 is newer than job 9, which the order of the names would not
    // give. The 5 is the length of ".meta".
    if (std::optional<std::int64_t> n = jobNumber(std::string_view(name).substr(0, name.size() - 5)))
      if (!newest || *n > *newest) newest = n;
  }
  if (!newest) return std::nullopt;
  const std::string job = std::to_string(*newest);
  struct stat st {};
  if (::fstatat(fd.get(), (job + ".jsonl").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      now - modified(st) > maxAge_)
    return std::nullopt;
  PlainFile meta = readPlainFileAt(fd.get(), job + ".meta", kMaxMetaBytes);
  if (meta.state != PlainFile::State::Read) return std::nullopt;
  KeptSession kept;
  kept.job = *newest;
  kept.transcript = item + "/" + job + ".jsonl";
  // Lines with other keys are ignored, and of a repeated key the last counts. A last line without
  // a line break is still read. An absent head stays "", which means unknown.
  for (std::string_view rest = meta.bytes; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("session ")) kept.session = std::string(line.substr(8));
    if (line.starts_with("head ")) kept.head = std::string(line.substr(5));
  }
  // Checked again because it comes from disk and place names a file after it. A meta file without
  // a session line ends here too, with an empty id.
  if (!usableSessionId(kept.session)) return std::nullopt;
  return kept;
}

// The session's file is looked for in every project folder, so the caller need not know which
// working directory it was filed under. On success, this job's pair replaces whatever the item
// had.
Status TranscriptStore::keep(std::string_view repo, std::int64_t number, std::int64_t job,
                             const std::string& session, const std::string& head,
                             const std::string& home) const {
  if (!usableSessionId(session)) return makeError("the session id " + quote(session) + " cannot name a file");
  const std::string file = session + ".jsonl";
  const std::string shown = home + "/.claude/projects/*/" + file;
  UniqueFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (homeFd.get() < 0) return makeError("open " + home + ": " + errnoText(errno));
  UniqueFd claude = openDirectoryAt(homeFd.get(), ".claude");
  UniqueFd projects = claude.get() < 0 ? UniqueFd() : openDirectoryAt(claude.get(), "projects");
  if (projects.get() < 0) return makeError("no " + shown);
  std::optional<PlainFile> found;
  std::string where;
  for (const std::string& name : entries(projects.get())) {
    // A link in place of a project folder is not followed: openDirectoryAt refuses it.
    UniqueFd folder = openDirectoryAt(projects.get(), name);
    if (folder.get() < 0) continue;
    PlainFile f = readPlainFileAt(folder.get(), file, maxBytes_);
    if (f.state == PlainFile::State::Missing) continue;
    const bool read = f.state == PlainFile::State::Read;
    // A file that exists but cannot be read is remembered only so that the error can name it and
    // say why. A readable one in a later folder takes its place and ends the search.
    if (!found || read) {
      found = std::move(f);
      where = home + "/.claude/projects/" + name + "/" + file;
    }
    if (read) break;
  }
  if (!found) return makeError("no " + shown);
  if (found->state != PlainFile::State::Read) return makeError(where + " " + found->reason);
  const std::string item = itemDir(repo, number);
  if (::mkdir(item.c_str(), 0700) != 0 && errno != EEXIST)
    return makeError("mkdir " + item + ": " + errnoText(errno));
  const std::string name = std::to_string(job);
  // The transcript goes first: latest searches for meta files, so a stop between the two writes
  // leaves an earlier job's pair in use.
  if (Status s = writeFileAtomically(item, name + ".jsonl", found->bytes); !s.ok()) return s;
  if (Status s = writeFileAtomically(item, name + ".meta", "session " + session + "\nhead " + head + "\n");
      !s.ok())
    return s;
  // Only the newest session of an item is continued: the older ones go.
  UniqueFd itemFd = openDirectoryAt(AT_FDCWD, item);
  // Runs only after both files are in place, so a failed write never costs the older session. It
  // also clears temporary files left behind. If the directory could not be opened, the list is
  // empty and nothing is removed.
  for (const std::string& entry : entries(itemFd.get()))
    if (entry != name + ".jsonl" && entry != name + ".meta") (void)::unlinkat(itemFd.get(), entry.c_str(), 0);
  return okStatus();
}

Status TranscriptStore::place(const KeptSession& kept, const std::string& home,
                              const std::string& cwd) const {
  // Read before the home is touched, so a transcript that is gone leaves no empty folders there.
  PlainFile transcript = readPlainFileAt(AT_FDCWD, kept.transcript, maxBytes_);
  if (transcript.state != PlainFile::State::Read)
    return makeError(kept.transcript +
                     (transcript.state == PlainFile::State::Missing ? " is gone" : " " + transcript.reason));
  UniqueFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (homeFd.get() < 0) return makeError("open " + home + ": " + errnoText(errno));
  // Each folder is opened relative to the one above it, and a failure passes down as an empty
  // descriptor, so the single test of `folder` covers all three levels.
  UniqueFd claude = directoryBelow(homeFd.get(), ".claude");
  UniqueFd projects = claude.get() < 0 ? UniqueFd() : directoryBelow(claude.get(), "projects");
  UniqueFd folder = projects.get() < 0 ? UniqueFd() : directoryBelow(projects.get(), projectFolderName(cwd));
  const std::string target =
      home + "/.claude/projects/" + projectFolderName(cwd) + "/" + kept.session + ".jsonl";
  if (folder.get() < 0) return makeError("cannot make the folder of " + target);
  // A file already there for this session is emptied and overwritten; a symbolic link in its place
  // makes the open fail.
  UniqueFd out(::openat(folder.get(), (kept.session + ".jsonl").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return makeError("create " + target + ": " + errnoText(errno));
  for (std::size_t done = 0; done < transcript.bytes.size();) {
    const ssize_t n = ::write(out.get(), transcript.bytes.data() + done, transcript.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return makeError("write " + target + ": " + errnoText(errno));
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

void TranscriptStore::prune(std::chrono::system_clock::time_point now) const {
  UniqueFd root = openDirectoryAt(AT_FDCWD, dir_);
  if (root.get() < 0) return;
  for (const std::string& item : entries(root.get())) {
    UniqueFd itemFd = openDirectoryAt(root.get(), item);
    // Not a directory that can be opened, such as a stray file or a link: the entry itself is
    // removed. Without AT_REMOVEDIR this call does not remove a real directory.
    if (itemFd.get() < 0) {
      (void)::unlinkat(root.get(), item.c_str(), 0);
      continue;
    }
    bool left = false;
    for (const std::string& entry : entries(itemFd.get())) {
      struct stat st {};
      // What cannot be examined or is not a regular file counts as old whatever its age. The order
      // matters, as st is only filled in when fstatat succeeds.
      const bool old = ::fstatat(itemFd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                       !S_ISREG(st.st_mode) || now - modified(st) > maxAge_;
      // An old entry that could not be deleted counts as left, so its directory stays.
      if (old && ::unlinkat(itemFd.get(), entry.c_str(), 0) == 0) continue;
      left = true;
    }
    // Also reached for a directory that was empty from the start. The removal fails on one that
    // has gained a file since the listing, so that file is not lost.
    if (!left) (void)::unlinkat(root.get(), item.c_str(), AT_REMOVEDIR);
  }
}
