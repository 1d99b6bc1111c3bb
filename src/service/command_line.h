// The command line: no argument starts the service; --check, --version and
// --help do their work and exit; anything else is refused with the usage.
#pragma once

#include <string>

enum class CommandLineAction { Serve, Check, Version, Help, Refuse };

struct CommandLine {
  CommandLineAction action = CommandLineAction::Serve;
  std::string refused;  // with Refuse: what was wrong, such as `unknown argument "--x"`
};

CommandLine parseCommandLine(int argc, const char* const* argv);

// "usage: vorna-bot [--check | --version | --help]" and what each does.
std::string usageText();

// Carries out every action but Serve. --version and --help print to standard
// output and return 0; --check runs the start-up checks (startup_check.h) and
// returns 0 or 1; a refused command line prints what was wrong and the usage
// to standard error and returns 2.
int runCommandLine(const CommandLine& command);
