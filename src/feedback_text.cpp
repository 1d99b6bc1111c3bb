#include "feedback_text.h"

#include <algorithm>

#include "utf8.h"

namespace {

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
const char kZeroWidthSpace[] = "\xe2\x80\x8b";

// Valid UTF-8 that a comment can hold: bad sequences and control characters
// other than tab and line feed become U+FFFD; CR LF and lone CR become LF.
std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool afterCR = false;
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    const bool lfOfCRLF = afterCR && c == '\n';
    afterCR = c == '\r';
    if (lfOfCRLF) return;
    if (c == '\r') {
      out += '\n';
    } else if (c < 0 || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += kReplacement;
    } else {
      out += bytes;
    }
  });
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// An absolute directory without trailing "/"; empty when it is not one worth
// replacing ("/" itself, or relative).
std::string absoluteDir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() < 2 || path[0] != '/') return "";
  return path;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view cutAt(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) end--;
  return s.substr(0, end);
}

std::string fenceFor(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// Whole seconds from a second up; milliseconds below.
std::string elapsedText(Duration d) {
  using namespace std::chrono;
  if (d >= seconds(1)) return formatDuration(duration_cast<Duration>(round<seconds>(d)));
  return formatDuration(duration_cast<Duration>(round<milliseconds>(d)));
}

bool isVornaAt(std::string_view s, size_t pos) {
  static constexpr std::string_view kName = "vorna";
  if (s.size() - pos < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); i++) {
    char c = s[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

const char kRetry[] = "Summoning vorna again retries the job.\n";

}  // namespace

std::string escapeMentions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '@' && isVornaAt(text, i + 1)) out += kZeroWidthSpace;
  }
  return out;
}

std::string failureCommentText(const FailureReport& r) {
  std::string text = cleanText(r.Failure);
  std::vector<std::string> secrets;
  for (const auto& s : r.Secrets)
    if (!s.empty()) secrets.push_back(s);
  // A longer secret that holds a shorter one goes first, so none of it is left.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) replaceAll(text, s, "<redacted>");
  replaceAll(text, absoluteDir(r.WorkspacePath), "<workspace>");
  replaceAll(text, absoluteDir(r.WorkspaceRoot), "<workspace root>");
  text = escapeMentions(text);
  std::string_view shown = cutAt(text, kFailureTextLimit);
  const bool cut = shown.size() < text.size();

  std::string fence = fenceFor(shown);
  std::string out =
      "vorna could not finish the job (it ran for " + elapsedText(r.Elapsed) + "). It failed with:\n\n";
  out += fence + "\n";
  out += shown;
  if (shown.empty() || shown.back() != '\n') out += '\n';
  out += fence + "\n\n";
  if (cut) out += "That is the first 2,000 bytes of the failure text.\n\n";
  if (r.SavedBranch.empty()) {
    out += "The operator of this vorna-bot can find the details in its service log. ";
    out += kRetry;
    return out;
  }
  // The branch's name is the service's own: nothing in it needs escaping.
  const std::string branch = "`" + r.SavedBranch + "`";
  out += "The work it had not finished is saved on the branch ";
  out += r.SavedBranchURL.empty() ? branch : "[" + branch + "](" + r.SavedBranchURL + ")";
  out += ". To continue from there, summon vorna again in a new comment that names this branch.\n\n";
  out += "The operator of this vorna-bot can find the details in its service log.\n";
  return out;
}

std::string busyCommentText(std::size_t waiting) {
  std::string jobs = waiting == 1 ? "1 job is" : std::to_string(waiting) + " jobs are";
  return "vorna is busy: " + jobs +
         " waiting, so this summons was not taken. Please summon vorna again later.\n";
}

std::string budgetCommentText(const std::string& budgetText) {
  return "vorna did not take this summons: the daily agent budget of " + budgetText +
         " is spent. It resets at 00:00 UTC; please summon vorna again after that.\n";
}

std::string interruptedCommentText() {
  return std::string(
             "vorna was interrupted: the service stopped while the job was running, so the job did not "
             "finish. ") +
         kRetry;
}
