/*
 * Reads a repository's settings file out of git's objects, not out of the working tree: the
 * default branch is resolved to a commit, the path is looked up in that commit's tree, and the
 * blob found there is parsed. Each git command goes through the function the caller passes in. The
 * result starts with the service's settings and takes the file's only after everything has
 * succeeded, so any earlier return leaves the service's in force.
 */
#include "jobs/repo_file.h"

#include <charconv>

#include "jobs/mirrors.h"
#include "run/process.h"

namespace {

constexpr Duration kReadLimit = std::chrono::seconds(60);

// "MODE TYPE OID SIZE\tPATH" of `git ls-tree -l -z`; empty when it says nothing.
struct TreeEntry {
  std::string mode, type, oid;
  std::size_t size = 0;
};

// "100644 blob ab12      57\tPATH" gives mode 100644, type blob, oid ab12 and size 57. Git pads
// the size, hence the skipping of several spaces. The path is not looked at, since the caller
// asked for just one.
std::optional<TreeEntry> parseTreeEntry(const std::string& line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  TreeEntry e;
  std::string sizeText;
  std::size_t pos = 0;
  std::string* fields[] = {&e.mode, &e.type, &e.oid, &sizeText};
  for (std::string* field : fields) {
    while (pos < tab && line[pos] == ' ') pos++;
    // The size has no space after it, so the search finds one in the path or none at all; the
    // minimum ends the field at the tab in both cases.
    const std::size_t end = std::min(line.find(' ', pos), tab);
    *field = line.substr(pos, end - pos);
    pos = end;
  }
  // Git prints "-" for an entry that is not a blob; its size stays 0.
  if (sizeText != "-") std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), e.size);
  return e;
}

}  // namespace

Result<std::string> runServiceGit(const std::string& dir, const std::vector<std::string>& args) {
  SpawnOptions git;
  git.program = "git";
  git.args = args;
  git.dir = dir;
  git.env = currentEnvironment();
  // The clone's own config is the clone's; the user's global one the agent could have written.
  for (const std::string& entry : kMirrorGitEnv) {
    const std::size_t eq = entry.find('=');
    setEnv(git.env, entry.substr(0, eq), entry.substr(eq + 1));
  }
  git.captureOutput = true;
  // The limit is for one command, so a reader that runs three in a row can take up to three times
  // as long.
  ProcessOutcome ran = runProcess(git, std::chrono::steady_clock::now() + kReadLimit);
  if (!ran.success()) return makeError("git " + (args.empty() ? "" : args[0]) + ": " + ran.failureText());
  return std::move(ran.output);
}

RepoConfigRead readRepoConfig(const std::string& repoDir, const std::string& defaultBranch, const Config& cfg,
                              const ServiceGit& git) {
  RepoConfigRead read;
  read.settings = serviceSettings(cfg);
  const std::string& path = cfg.RepoConfig;
  if (path.empty() || defaultBranch.empty() || defaultBranch[0] == '-' ||
      defaultBranch.find('\0') != std::string::npos)
    return read;
  // The settings are still the service's at each call. The blob id is cleared because a refused
  // file counts as not read; the commit stays.
  auto refuse = [&](const std::string& why) {
    read.warnings.push_back(path + ": " + why + "; using the service's settings");
    read.blob.clear();
    return read;
  };
  Result<std::string> commit = git(
      repoDir, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + defaultBranch + "^{commit}"});
  // No default branch in the clone (an empty repository): nothing to read.
  if (!commit.ok()) return read;
  // The later commands name this id and not the branch, so they all see the same commit.
  read.commit = std::string(trimSpace(commit.value()));
  Result<std::string> listed = git(repoDir, {"ls-tree", "-l", "-z", "--full-tree", read.commit, "--", path});
  if (!listed.ok()) return refuse("line 1: cannot be read (" + listed.error().message + ")");
  const std::string line = listed.value().substr(0, listed.value().find('\0'));
  if (line.empty()) return read;  // no file
  std::optional<TreeEntry> entry = parseTreeEntry(line);
  if (!entry) return refuse("line 1: cannot be read");
  // Git stores a symbolic link as a blob holding its target, so the type test below would let it
  // through.
  if (entry->mode == "120000") return refuse("line 1: is a symbolic link, not a file");
  if (entry->type != "blob") return refuse("line 1: is not a file");
  read.blob = entry->oid;
  // The size comes from the listing, so a file that is too large is never loaded.
  if (entry->size > kMaxRepoConfigBytes)
    return refuse("line 1: the file is larger than " + std::to_string(kMaxRepoConfigBytes / 1024) + " KiB");
  Result<std::string> text = git(repoDir, {"cat-file", "blob", entry->oid});
  if (!text.ok()) return refuse("line 1: cannot be read (" + text.error().message + ")");
  Result<RepoFile> file = parseRepoFile(text.value());
  if (!file.ok()) return refuse(file.error().message);
  read.settings = applyRepoFile(file.value(), cfg);
  for (const std::string& warning : read.settings.warnings) read.warnings.push_back(path + ": " + warning);
  read.used = path + " at " + defaultBranch + " " + read.commit.substr(0, 7) + ": " +
              describeRepoSettings(file.value(), read.settings);
  return read;
}
