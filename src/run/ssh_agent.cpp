/*
 * Runs one ssh-agent process per job and loads keys into it with ssh-add. start makes a private
 * directory, spawns the agent on a socket there, waits for the socket and only then adds the keys
 * one by one. The JobSshAgent owns process and directory together, so its destructor undoes both.
 */
#include "run/ssh_agent.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"
#include "run/process.h"

namespace {

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The last PATH entry wins when there are several; none gives "".
std::string pathIn(const std::vector<std::string>& env) {
  std::string value;
  for (const std::string& entry : env)
    if (entry.rfind("PATH=", 0) == 0) value = entry.substr(5);
  return value;
}

void removeDir(const std::string& dir, const std::string& socket) {
  ::unlink(socket.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

JobSshAgent::JobSshAgent(std::string dir, std::string socket, Child agent)
    : dir_(std::move(dir)), socket_(std::move(socket)), agent_(std::move(agent)) {}

JobSshAgent::JobSshAgent(JobSshAgent&& other) noexcept
    : dir_(std::exchange(other.dir_, "")),
      socket_(std::move(other.socket_)),
      agent_(std::move(other.agent_)) {
  // A moved-from optional still holds a value, so it is emptied here; the empty dir_ makes the
  // other's destructor do nothing.
  other.agent_.reset();
}

JobSshAgent::~JobSshAgent() {
  if (dir_.empty()) return;
  // The agent ends before its socket is unlinked, and rmdir needs the directory empty.
  agent_.reset();  // SIGKILL and reaped
  removeDir(dir_, socket_);
}

Result<JobSshAgent> JobSshAgent::start(const std::string& tmpRoot, const std::vector<std::string>& keys,
                                       std::vector<std::string> env, const LineSink& log) {
  std::string dir = tmpRoot + "/vorna-ssh-agent-XXXXXX";
  if (!::mkdtemp(dir.data())) return makeError("ssh-agent: mkdtemp " + dir + ": " + errnoText(errno));
  const std::string socket = dir + "/socket";
  Result<std::string> program = lookPath("ssh-agent", pathIn(env));
  if (!program.ok()) {
    removeDir(dir, socket);
    return makeError("ssh-agent: " + program.error().message);
  }
  // It prints the shell lines that name its socket: known already.
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ChildSpec spec;
  spec.path = program.value();
  // -D keeps the agent in the foreground; otherwise it would fork, and the Child would no longer
  // be the process that serves the keys.
  spec.argv = {"ssh-agent", "-D", "-a", socket};
  spec.env = env;
  spec.output = devNull.get();
  Result<Child> agent = Child::spawn(spec);
  if (!agent.ok()) {
    removeDir(dir, socket);
    return makeError("ssh-agent: " + agent.error().message);
  }
  // From here on each return cleans up through this object's destructor; the earlier ones have to
  // call removeDir.
  JobSshAgent made(dir, socket, std::move(agent).value());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ssh-add fails if it runs before the agent has bound its socket, so this polls every 5 ms.
  while (!isSocket(socket)) {
    if (std::chrono::steady_clock::now() > until) return makeError("ssh-agent: no socket after 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  setEnv(env, "SSH_AUTH_SOCK", socket);
  // No passphrase can be asked for: a key that needs one stays out.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("SSH_ASKPASS=", 0) == 0 || e.rfind("DISPLAY=", 0) == 0;
  });
  for (const std::string& key : keys) {
    SpawnOptions add;
    add.program = "ssh-add";
    add.args = {"-q", "--", key};
    add.env = env;
    add.captureOutput = true;
    ProcessOutcome added = runProcess(add, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!added.success()) {
      std::string why = added.output;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      // One key's failure does not stop the others, and start still succeeds.
      log("warning: [job] ssh-add " + key + ": " + (why.empty() ? added.failureText() : why));
    }
  }
  return made;
}
