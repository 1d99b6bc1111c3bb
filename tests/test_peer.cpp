// The other side of a booted installation's test (scripts/test-systemd), run
// on the machine's loopback beside the installed service:
//
//   vorna-test-peer model COMMAND
//     serves the stand-in model API (tests/fake_model.*) whose first turn runs
//     COMMAND with the Bash tool; prints "port N" once it listens, then each
//     tool result the agent CLI sends back as "result " and the text as a JSON
//     string, one line each; runs until SIGTERM or SIGINT.
//   vorna-test-peer deliver PORT SECRET NUMBER SSH_URL COMMENT
//     sends an issue_comment delivery on acme/api issue #NUMBER by alice, who
//     can push there (repository.permissions), signed with SECRET, to
//     127.0.0.1:PORT and prints the answer's status.
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "delivery.h"
#include "fake_model.h"

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) {
  stopping = 1;
}

int serveModel(const std::string& command) {
  struct sigaction sa {};
  sa.sa_handler = stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  testing_support::FakeModel model(command);
  std::printf("port %d\n", model.port());
  std::fflush(stdout);
  std::size_t printed = 0;
  while (!stopping) {
    const std::vector<std::string> results = model.toolResults();
    for (; printed < results.size(); ++printed)
      std::printf("result %s\n", boost::json::serialize(boost::json::string(results[printed])).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vorna-test-peer model COMMAND\n"
               "       vorna-test-peer deliver PORT SECRET NUMBER SSH_URL COMMENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "model") return serveModel(argv[2]);
  if (argc == 7 && std::string(argv[1]) == "deliver") {
    std::string body = e2e::issueCommentDelivery(argv[5], std::atoi(argv[4]), argv[6]);
    const std::string repository = R"("repository":{)";
    body.insert(body.find(repository) + repository.size(),
                R"("permissions":{"admin":false,"push":true,"pull":true},)");
    const int status = e2e::deliverSigned(std::atoi(argv[2]), argv[3], "issue_comment", body);
    std::printf("%d\n", status);
    return status > 0 ? 0 : 1;
  }
  return usage();
}
