#include "service/clean_stop.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string count(std::size_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

Status blockStopSignals() {
  const sigset_t set = stopSignals();
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return makeError("pthread_sigmask: " + errnoText(e));
  return okStatus();
}

int waitForStopSignal() {
  const sigset_t set = stopSignals();
  int sig = 0;
  // sigwait fails only for an invalid set.
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string stopLine(int signal, std::size_t interrupted, std::size_t waiting, bool journal) {
  const std::string name = signal == SIGTERM  ? "SIGTERM"
                           : signal == SIGINT ? "SIGINT"
                                              : std::to_string(signal);
  return "stopping on " + name + ": " + count(interrupted, "running job") + " interrupted, " +
         count(waiting, "waiting job") + (journal ? " kept in the journal" : " lost");
}
