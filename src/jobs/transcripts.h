// The agent sessions kept for follow-ups (VORNA_RESUME=item): when a job with
// the agent's report ends, its session's transcript is copied from the job's
// home into the state directory, so that the next job on the same issue or
// pull request can continue that conversation (--resume) instead of starting
// from nothing. Transcripts are never posted anywhere.
//
// Layout under STATE/transcripts/, one folder per item (ITEM: the first 32 hex
// digits of the SHA-256 of "owner/repo#N", the name in ASCII lower case):
//   ITEM/JOB.jsonl   the transcript of job JOB (its journal number), mode 0600
//   ITEM/JOB.meta    "session ID\nhead COMMIT\n": the session and the commit the clone was at
// Only the newest job's pair is kept per item.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

// One kept session.
struct KeptSession {
  std::int64_t job = 0;    // the job it came from
  std::string session;     // the agent's session id
  std::string head;        // the commit the clone was at when the job began, or ""
  std::string transcript;  // the kept file
};

// A session id as the CLI writes it: letters, digits and hyphens, 1 to 64 of
// them, so that it can name a file.
bool usableSessionId(std::string_view id);

// A path as the agent CLI names its project folder after it: every character
// but an ASCII letter or digit becomes "-" ("/srv/ws/repo" -> "-srv-ws-repo").
std::string projectFolderName(std::string_view path);

class TranscriptStore {
 public:
  static constexpr const char* kFolder = "transcripts";

  // STATE/transcripts, made 0700 when missing; a link or a file there is an error.
  static Result<TranscriptStore> open(const std::string& stateDir, Duration maxAge, std::size_t maxBytes);

  // The newest kept session of the item when it is younger than maxAge.
  std::optional<KeptSession> latest(
      std::string_view repo, std::int64_t number,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // Copies home/.claude/projects/*/SESSION.jsonl as the item's session of
  // job `job`, replacing the older one. The agent wrote that tree: no link is
  // followed on the way, and only a regular file of at most maxBytes is kept.
  // The reason when nothing was kept.
  Status keep(std::string_view repo, std::int64_t number, std::int64_t job, const std::string& session,
              const std::string& head, const std::string& home) const;

  // Puts the kept transcript where the CLI looks for it when run in cwd with
  // this home: home/.claude/projects/projectFolderName(cwd)/SESSION.jsonl.
  Status place(const KeptSession& kept, const std::string& home, const std::string& cwd) const;

  // Removes what is older than maxAge, and what is not a kept pair.
  void prune(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const std::string& dir() const { return dir_; }

 private:
  TranscriptStore(std::string dir, Duration maxAge, std::size_t maxBytes)
      : dir_(std::move(dir)), maxAge_(maxAge), maxBytes_(maxBytes) {}
  std::string itemDir(std::string_view repo, std::int64_t number) const;

  std::string dir_;
  Duration maxAge_;
  std::size_t maxBytes_;
};
