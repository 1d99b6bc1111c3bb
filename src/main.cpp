// vorna-bot: the start-up sequence, nothing else.
#include "config.h"
#include "log.h"

int main() {
  Config cfg = loadConfig();
  logLine("vorna-bot listening on " + cfg.ListenAddr + " (workspace=" + displayPath(cfg.WorkspaceRoot) +
          ", timeout=" + formatDuration(cfg.JobTimeout) + ")");
  fatal("not serving yet");
}
