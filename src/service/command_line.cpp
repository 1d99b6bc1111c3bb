#include "service/command_line.h"

#include <iostream>

#include "base/log.h"
#include "service/startup_check.h"
#include "settings/config.h"

CommandLine parseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  const std::string first = argv[1];
  if (argc > 2) return {CommandLineAction::Refuse, "unexpected argument " + quote(argv[2])};
  if (first == "--check") return {CommandLineAction::Check, ""};
  if (first == "--version") return {CommandLineAction::Version, ""};
  if (first == "--help" || first == "-h") return {CommandLineAction::Help, ""};
  return {CommandLineAction::Refuse, "unknown argument " + quote(first)};
}

std::string usageText() {
  return "usage: vorna-bot [--check | --version | --help]\n"
         "\n"
         "Receives signed Gitea webhooks and runs the coding agent claude when the\n"
         "account vorna is summoned. The settings are environment variables (VORNA_*):\n"
         "see vorna-bot(8) and /usr/share/doc/vorna-bot/README.md.\n"
         "\n"
         "  (none)     start the service\n"
         "  --check    read the settings and try what a start-up needs (workspace,\n"
         "             journal, git and claude on PATH, the sandbox, Gitea's token),\n"
         "             one line per check; exit 0, or 1 when a check failed; nothing\n"
         "             listens\n"
         "  --version  print the version\n"
         "  --help     print this text\n";
}

int runCommandLine(const CommandLine& command) {
  switch (command.action) {
    case CommandLineAction::Serve:
      return 0;
    case CommandLineAction::Version:
      std::cout << "vorna-bot " << VORNA_VERSION << "\n";
      return 0;
    case CommandLineAction::Help:
      std::cout << usageText();
      return 0;
    case CommandLineAction::Check:
      // The checks' own warnings go to the terminal, whatever VORNA_LOG says.
      setLogOutput(LogOutput::Plain);
      return runStartupChecks(processEnvironment(), std::cout);
    case CommandLineAction::Refuse:
      std::cerr << "vorna-bot: " << command.refused << "\n" << usageText();
      return 2;
  }
  return 2;
}
