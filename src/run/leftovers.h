// What a job's commands leave running, found and ended once each command has
// ended, so that nothing a job starts outlives it.
//
// How a process is known to be a job's. The service is a child subreaper (see
// main), so a process whose parent ends is handed to the service instead of
// init: everything a job started stays a descendant of the service until it
// is reaped. Each command of a job leads a session of its own and carries the
// job's marker, VORNA_JOB_ID=<random>, in its environment. Once the command
// has been reaped, what it left running hangs below the service in trees
// whose roots are children of the service that no Child owns (a listed child
// is a running command, and what runs below it is that command's). All
// processes of such a tree come from one job, the one that started its root;
// the tree is the ending command's when one of its processes is still in the
// command's session (only setsid leaves it) or still carries the marker in
// /proc/PID/environ (lost only by a program that replaces its environment;
// unreadable for one that made itself undumpable, as ssh-agent does). A tree
// that shows neither cannot be told apart from one of another running job:
// it is ended once no other job runs, which with one worker is at the end of
// the same command and with several at the latest when the last running job
// ends.
//
// The other ways were worse here: a cgroup per job needs systemd to delegate
// one to the service; a pid namespace per job needs privileges or user
// namespaces (which the unit may restrict); a watching process per job is
// one more process the agent, which runs as the same user, can kill.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A process that was still running when its command had ended.
struct EndedProcess {
  pid_t pid = 0;
  std::string name;  // as /proc/PID/stat names it, such as "sleep"
};

// The processes of one running job. While the object lives it counts as a
// running job for the rule on trees that show no sign of their job.
class JobProcesses {
 public:
  static constexpr const char* kMarkerName = "VORNA_JOB_ID";

  JobProcesses();
  ~JobProcesses();
  JobProcesses(const JobProcesses&) = delete;
  JobProcesses& operator=(const JobProcesses&) = delete;

  // The value of kMarkerName in the environment of each of the job's commands:
  // 32 hexadecimal digits, servicePrefix() followed by 16 random ones.
  const std::string& marker() const { return marker_; }

  // 16 random hexadecimal digits, the same for every job of this process:
  // what the job reaper (job_reaper.h) looks for once the service is gone.
  static const std::string& servicePrefix();

  // Once the command that led session `session` has been reaped: ends with
  // SIGKILL every process it left running (see above), reaps those of them
  // that become children of this process, and reaps every other zombie child
  // that no Child owns. Returns the processes that were still running, in the
  // order they were ended.
  std::vector<EndedProcess> endLeftovers(pid_t session);

 private:
  std::string marker_;
};

// "ended 2 processes left running after claude: sleep (pid 4242), sleep (pid 4250)";
// at most ten are named, then ", and N more".
std::string describeEnded(const std::string& program, const std::vector<EndedProcess>& ended);
