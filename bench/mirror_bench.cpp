// Times one clone step the way a job makes it, for bench/mirror_clone.sh:
//
//   mirror_bench plain URL TARGET          git clone URL TARGET, over SSH, through runShell
//   mirror_bench cache CACHE URL TARGET    MirrorCache::prepareClone (fetch or mirror clone,
//                                          clone from the mirror, origin set back), objects copied
//   mirror_bench shared CACHE URL TARGET   the same with a lease, as a job makes it: the
//                                          clone borrows the mirror's objects (--shared)
//
// Prints the seconds the step took on standard output, then one line
// "COMMAND SECONDS" per git command it ran (COMMAND: fetch, mirror-clone,
// clone, set-url, ...); the git command lines go to standard error. Exit
// status 1 when the step failed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "jobs/mirrors.h"
#include "run/process.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "plain" && argc == 4) || ((mode == "cache" || mode == "shared") && argc == 5))) {
    std::fprintf(stderr, "usage: %s plain URL TARGET | cache|shared CACHE URL TARGET\n", argv[0]);
    return 2;
  }
  const std::string target = argv[argc - 1];
  const std::string url = argv[argc - 2];
  const std::string workspace = std::filesystem::path(target).parent_path().string();
  std::vector<std::pair<std::string, double>> commands;
  CommandRunner timed = [&](const std::string& dir, const std::string& name,
                            const std::vector<std::string>& args, Duration limit, const CommandScope& scope) {
    auto t0 = std::chrono::steady_clock::now();
    Status s = runShellCommand(dir, name, args, limit, scope);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // The hooks setting in front of the mirror's own commands says nothing about which one it is.
    std::vector<std::string> rest = args;
    if (rest.size() >= 2 && rest[0] == "-c") rest.erase(rest.begin(), rest.begin() + 2);
    std::string what = rest.empty() ? name : rest[0];
    if (what.rfind("--git-dir=", 0) == 0 && rest.size() > 1) what = rest[1];
    if (what == "clone" && rest.size() > 1 && rest[1] == "--mirror") what = "mirror-clone";
    if (what == "remote" && rest.size() > 1) what = rest[1];
    commands.emplace_back(what, took.count());
    return s;
  };
  auto start = std::chrono::steady_clock::now();
  Status done = okStatus();
  if (mode == "plain") {
    done = timed(workspace, "git", {"clone", url, target}, kCommandLimit, CommandScope{});
  } else {
    MirrorCache cache(argv[2], timed);
    MirrorLease lease;
    done = cache.prepareClone(url, target, "main", mode == "shared" ? &lease : nullptr);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  flushLog();
  if (!done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  for (const auto& [what, seconds] : commands) std::printf("%s %.3f\n", what.c_str(), seconds);
  return 0;
}
