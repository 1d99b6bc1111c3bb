#include "events.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <exception>
#include <span>
#include <utility>

#include "text.h"

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------------------
// UTF-8

struct Rune {
  char32_t cp;      // U+FFFD when the bytes start no valid sequence
  std::size_t len;  // 1 for an invalid byte
  bool ok;
};

// Decodes one code point the way Go does: a byte that does not start a well-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) is a single bad byte.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + n > s.size()) return {0xFFFD, 1, false};
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return {0xFFFD, 1, false};
  cp = (cp << 6) | (c1 & 0x3F);
  for (std::size_t k = 2; k < n; ++k) {
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if ((ck & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, n, true};
}

// Replaces each bad byte by U+FFFD. Strings arrive in pieces that can split a
// sequence, so this runs on the whole collected string.
void replaceInvalidUTF8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.ok) break;
    i += r.len;
  }
  if (i == s.size()) return;  // the usual case: nothing to repair
  std::string out(s, 0, i);
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (r.ok) {
      out.append(s, i, r.len);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += r.len;
  }
  s = std::move(out);
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON allows escapes of lone surrogates, which Boost.JSON refuses; they mean
// U+FFFD. Spells each such escape \uFFFD (same length) in a copy, made only when
// there is one, and returns the text to parse.
//
// Only backslashes matter, and they are rare, so the scan jumps from one to the
// next. In valid JSON every backslash starts an escape inside a string, so
// taking them in order from the start pairs them as the parser does; a
// backslash outside a string makes the text invalid either way.
std::string_view withoutLoneSurrogates(std::string_view body, std::string& copy) {
  bool copied = false;
  const char* const begin = body.data();
  const std::size_t size = body.size();
  std::size_t i = 0;
  while (i < size) {
    const void* hit = std::memchr(begin + i, '\\', size - i);
    if (!hit) break;
    const std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    i = esc + 2;  // past the escaped character, which never ends the string
    if (esc + 1 >= size || body[esc + 1] != 'u') continue;
    const int u = hex4(body, esc + 2);
    if (u < 0) continue;
    i = esc + 6;
    if (u < 0xD800 || u > 0xDFFF) continue;
    if (u <= 0xDBFF && i + 1 < size && body[i] == '\\' && body[i + 1] == 'u') {
      const int low = hex4(body, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 6;  // a proper pair
        continue;
      }
    }
    if (!copied) {
      copy.assign(body);
      copied = true;
    }
    std::memcpy(&copy[esc + 2], "FFFD", 4);
  }
  return copied ? std::string_view(copy) : body;
}

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// ---------------------------------------------------------------------------
// The layout of the records: one table of members per record type.

enum class Kind { Text, Int, Record, OptionalRecord, List };

struct Schema;

struct Field {
  std::string_view key;
  Kind kind;
  const Schema* sub;             // Record, OptionalRecord: the record; List: the element
  void* (*open)(void* owner);    // the member; for OptionalRecord its value, made present
  void (*reset)(void* owner);    // OptionalRecord: make absent; List: empty it
  void* (*append)(void* owner);  // List: a new zero element at the end
};

struct Schema {
  std::string_view name;
  std::span<const Field> fields;
};

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
};

template <auto P>
auto& member(void* owner) {
  return static_cast<typename MemberOf<decltype(P)>::Owner*>(owner)->*P;
}
template <auto P>
void* addressOf(void* owner) {
  return &member<P>(owner);
}
template <auto P>
void* presentValue(void* owner) {
  auto& opt = member<P>(owner);
  if (!opt) opt.emplace();  // a second object merges into the first
  return &*opt;
}
template <auto P>
void resetMember(void* owner) {
  member<P>(owner) = {};
}
template <auto P>
void* appendElement(void* owner) {
  return &member<P>(owner).emplace_back();
}

template <auto P>
constexpr Field text(std::string_view key) {
  return {key, Kind::Text, nullptr, addressOf<P>, nullptr, nullptr};
}
template <auto P>
constexpr Field integer(std::string_view key) {
  return {key, Kind::Int, nullptr, addressOf<P>, nullptr, nullptr};
}
template <auto P>
constexpr Field record(std::string_view key, const Schema& sub) {
  return {key, Kind::Record, &sub, addressOf<P>, nullptr, nullptr};
}
template <auto P>
constexpr Field optional(std::string_view key, const Schema& sub) {
  return {key, Kind::OptionalRecord, &sub, presentValue<P>, resetMember<P>, nullptr};
}
template <auto P>
constexpr Field list(std::string_view key, const Schema& element) {
  return {key, Kind::List, &element, addressOf<P>, resetMember<P>, appendElement<P>};
}

constexpr Field kUserFields[] = {
    text<&User::Login>("login"),
    text<&User::Username>("username"),
    integer<&User::ID>("id"),
};
constexpr Schema kUser{"User", kUserFields};

constexpr Field kRepositoryFields[] = {
    text<&Repository::FullName>("full_name"),   text<&Repository::Name>("name"),
    text<&Repository::SSHURL>("ssh_url"),       text<&Repository::CloneURL>("clone_url"),
    text<&Repository::HTMLURL>("html_url"),     text<&Repository::DefaultBranch>("default_branch"),
    record<&Repository::Owner>("owner", kUser),
};
constexpr Schema kRepository{"Repository", kRepositoryFields};

constexpr Field kPullRefStubFields[] = {text<&PullRefStub::HTMLURL>("html_url")};
constexpr Schema kPullRefStub{"PullRefStub", kPullRefStubFields};

constexpr Field kIssueFields[] = {
    integer<&Issue::Number>("number"),
    text<&Issue::Title>("title"),
    text<&Issue::Body>("body"),
    record<&Issue::User>("user", kUser),
    text<&Issue::State>("state"),
    text<&Issue::HTMLURL>("html_url"),
    optional<&Issue::PullRequest>("pull_request", kPullRefStub),
    list<&Issue::Assignees>("assignees", kUser),
};
constexpr Schema kIssue{"Issue", kIssueFields};

constexpr Field kPRBranchFields[] = {text<&PRBranch::Ref>("ref"), text<&PRBranch::SHA>("sha")};
constexpr Schema kPRBranch{"PRBranch", kPRBranchFields};

constexpr Field kPullRequestFields[] = {
    integer<&PullRequest::Number>("number"),
    text<&PullRequest::Title>("title"),
    text<&PullRequest::Body>("body"),
    record<&PullRequest::User>("user", kUser),
    text<&PullRequest::State>("state"),
    text<&PullRequest::HTMLURL>("html_url"),
    record<&PullRequest::Head>("head", kPRBranch),
    record<&PullRequest::Base>("base", kPRBranch),
    list<&PullRequest::Assignees>("assignees", kUser),
    list<&PullRequest::RequestedReviewers>("requested_reviewers", kUser),
};
constexpr Schema kPullRequest{"PullRequest", kPullRequestFields};

constexpr Field kCommentFields[] = {
    integer<&Comment::ID>("id"),
    text<&Comment::Body>("body"),
    record<&Comment::User>("user", kUser),
    text<&Comment::HTMLURL>("html_url"),
};
constexpr Schema kComment{"Comment", kCommentFields};

constexpr Field kReviewFields[] = {
    text<&Review::Body>("body"), record<&Review::User>("user", kUser), text<&Review::State>("state"),
    text<&Review::Type>("type"), text<&Review::Content>("content"),
};
constexpr Schema kReview{"Review", kReviewFields};

constexpr Field kChangedStringFields[] = {text<&ChangedString::From>("from")};
constexpr Schema kChangedString{"ChangedString", kChangedStringFields};

constexpr Field kChangesFields[] = {
    optional<&Changes::Body>("body", kChangedString),
    optional<&Changes::Title>("title", kChangedString),
};
constexpr Schema kChanges{"Changes", kChangesFields};

constexpr Field kEventFields[] = {
    text<&GiteaEvent::Action>("action"),
    record<&GiteaEvent::Sender>("sender", kUser),
    record<&GiteaEvent::Repository>("repository", kRepository),
    optional<&GiteaEvent::Issue>("issue", kIssue),
    optional<&GiteaEvent::Comment>("comment", kComment),
    optional<&GiteaEvent::PullRequest>("pull_request", kPullRequest),
    optional<&GiteaEvent::Review>("review", kReview),
    optional<&GiteaEvent::RequestedReviewer>("requested_reviewer", kUser),
    optional<&GiteaEvent::Assignee>("assignee", kUser),
    optional<&GiteaEvent::Changes>("changes", kChanges),
};
constexpr Schema kEvent{"GiteaEvent", kEventFields};

// The member a key names: the exact key first, else one equal under case folding.
const Field* findField(const Schema& schema, std::string_view key) {
  for (const Field& f : schema.fields) {
    if (f.key == key) return &f;
  }
  // Every member key is ASCII, and an ASCII text folds equal only to one of
  // its own length: most unknown keys need no folding at all.
  bool ascii = true;
  for (char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (const Field& f : schema.fields) {
    if (ascii && f.key.size() != key.size()) continue;
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

std::string typeName(const Field& f) {
  switch (f.kind) {
    case Kind::Text:
      return "string";
    case Kind::Int:
      return "int64";
    case Kind::List:
      return "[]" + std::string(f.sub->name);
    default:
      return std::string(f.sub->name);
  }
}

// ---------------------------------------------------------------------------
// The streaming decoder: fills the event as the parser reports values. The
// records nest a few levels only, so the frame stack stays short; values under
// unknown keys are skipped with a depth counter however deep they nest.

class EventDecoder {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit EventDecoder(GiteaEvent& event) : event_(event) { stack_.reserve(8); }

  const std::string& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (skip_) return ++skip_, true;
    if (stack_.empty()) {
      stack_.push_back({&kEvent, &event_, nullptr, false});
      return true;
    }
    const Frame f = stack_.back();
    if (f.list) {
      stack_.push_back({f.via->sub, f.via->append(f.target), nullptr, false});
      return true;
    }
    const Field* m = pending_;
    if (!m) return skip_ = 1, true;
    if (m->kind != Kind::Record && m->kind != Kind::OptionalRecord) return fail("object", m, ec);
    stack_.push_back({m->sub, m->open(f.target), m, false});
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_) return ++skip_, true;
    const Field* m = nullptr;
    switch (place(m)) {
      case Place::Skip:
        return skip_ = 1, true;
      case Place::Member:
        if (m->kind != Kind::List) return fail("array", m, ec);
        m->reset(stack_.back().target);  // a later list replaces an earlier one
        stack_.push_back({m->sub, stack_.back().target, m, true});
        return true;
      default:
        return fail("array", nullptr, ec);
    }
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_) return true;
    key_.append(s.data(), s.size());
    replaceInvalidUTF8(key_);
    pending_ = findField(*stack_.back().schema, key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!inString_ && !beginString(ec)) return false;
    if (text_) text_->append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!inString_ && !beginString(ec)) return false;
    inString_ = false;
    if (text_) {
      text_->append(s.data(), s.size());
      replaceInvalidUTF8(*text_);
      text_ = nullptr;
    }
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!skip_) number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    number_.clear();
    const Field* m = nullptr;
    switch (place(m)) {
      case Place::Skip:
        return true;
      case Place::Member:
        if (m->kind != Kind::Int) return fail("number", m, ec);
        *static_cast<std::int64_t*>(m->open(stack_.back().target)) = v;
        return true;
      default:
        return fail("number", nullptr, ec);
    }
  }

  // Too big for a signed 64-bit integer.
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return notAnInteger(s, ec); }

  // A fraction, an exponent, or beyond 64 bits.
  bool on_double(double, json::string_view s, json::error_code& ec) { return notAnInteger(s, ec); }

  bool on_bool(bool, json::error_code& ec) {
    const Field* m = nullptr;
    const Place p = place(m);
    return p == Place::Skip || fail("bool", m, ec);
  }

  bool on_null(json::error_code&) {
    const Field* m = nullptr;
    switch (place(m)) {
      case Place::Member:
        if (m->reset) m->reset(stack_.back().target);
        return true;
      case Place::Element:
        stack_.back().via->append(stack_.back().target);
        return true;
      default:  // skipped, or a top-level null: the empty event
        return true;
    }
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    const Schema* schema;  // the record being filled, or the list's element
    void* target;          // the record, or for a list the record that holds it
    const Field* via;      // the member that led here; none for list elements
    bool list;
  };

  // Where a value that is not inside a skipped one goes.
  enum class Place { Skip, Top, Member, Element };

  Place place(const Field*& m) const {
    if (skip_) return Place::Skip;
    if (stack_.empty()) return Place::Top;
    if (stack_.back().list) return Place::Element;
    m = pending_;
    return m ? Place::Member : Place::Skip;
  }

  bool beginString(json::error_code& ec) {
    inString_ = true;
    text_ = nullptr;
    const Field* m = nullptr;
    switch (place(m)) {
      case Place::Skip:
        return true;
      case Place::Member:
        if (m->kind != Kind::Text) return fail("string", m, ec);
        text_ = static_cast<std::string*>(m->open(stack_.back().target));
        text_->clear();
        return true;
      default:
        return fail("string", nullptr, ec);
    }
  }

  bool notAnInteger(json::string_view last, json::error_code& ec) {
    const Field* m = nullptr;
    const Place p = place(m);
    if (p == Place::Skip) {
      number_.clear();
      return true;
    }
    if (p == Place::Member && m->kind == Kind::Int) {
      // Name the number itself, as "number" alone would not say what is wrong.
      number_.append(last.data(), last.size());
      if (number_.size() > 40) number_.replace(37, std::string::npos, "...");
      return fail("number " + number_, m, ec);
    }
    return fail("number", m, ec);
  }

  // Records the error: the JSON kind, the path of member keys and the type the
  // member wants. m is the member; without one the value is a list element or
  // the whole document.
  bool fail(const std::string& kind, const Field* m, json::error_code& ec) {
    std::string path;
    for (const Frame& f : stack_) {
      if (!f.via) continue;
      if (!path.empty()) path += '.';
      path += f.via->key;
    }
    std::string type;
    if (m) {
      if (!path.empty()) path += '.';
      path += m->key;
      type = typeName(*m);
    } else if (!stack_.empty()) {
      type = stack_.back().via->sub->name;
    } else {
      type = kEvent.name;
    }
    error_ = "json: cannot unmarshal " + kind + " into " + (path.empty() ? "value" : "field " + path) +
             " of type " + type;
    ec = json::error::exception;  // any code: it only stops the parser
    return false;
  }

  GiteaEvent& event_;
  std::vector<Frame> stack_;
  const Field* pending_ = nullptr;  // the member the last key named, none to skip its value
  std::size_t skip_ = 0;            // nesting depth inside a skipped value
  bool inString_ = false;
  std::string* text_ = nullptr;  // the member the current string goes into
  std::string key_;
  std::string number_;  // the pieces of a number split across input
  std::string error_;
};

struct NullHandler {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// ---------------------------------------------------------------------------
// Triggers

const RE2& mentionRE() {
  static const RE2 re("(?i)(^|[^a-z0-9_])@vorna\\b");
  return re;
}

bool anyIsVorna(const std::vector<User>& users) {
  for (const User& u : users) {
    if (isVorna(u)) return true;
  }
  return false;
}

Trigger issueTrigger(const char* reason, const Issue& issue) {
  return Trigger{reason, "issue", issue.Body, issue.Number, false, "", issue.HTMLURL};
}

Trigger pullTrigger(const char* reason, const PullRequest& pr) {
  return Trigger{reason, "pull_request", pr.Body, pr.Number, true, pr.Head.Ref, pr.HTMLURL};
}

Trigger reviewTrigger(const std::string& text, const PullRequest& pr) {
  return Trigger{"mention", "pull_request_review", text, pr.Number, true, pr.Head.Ref, pr.HTMLURL};
}

// For "assigned": the delivery's single assignee decides; Gitea itself sends
// none, and then the record's current assignees do.
bool assignedToVorna(const GiteaEvent& ev, const std::vector<User>& assignees) {
  return ev.Assignee ? isVorna(*ev.Assignee) : anyIsVorna(assignees);
}

std::optional<Trigger> chooseTrigger(std::string_view eventType, const GiteaEvent& ev) {
  const std::string& action = ev.Action;
  if (eventType == "issues") {
    if (!ev.Issue) return std::nullopt;
    const Issue& issue = *ev.Issue;
    if (action == "assigned") {
      if (assignedToVorna(ev, issue.Assignees)) return issueTrigger("assigned", issue);
      return std::nullopt;
    }
    if ((action == "opened" || action == "edited") && shouldFireOnBody(action, issue.Body, ev.Changes))
      return issueTrigger("mention", issue);
    return std::nullopt;
  }

  if (eventType == "pull_request") {
    if (!ev.PullRequest) return std::nullopt;
    const PullRequest& pr = *ev.PullRequest;
    if (action == "assigned") {
      if (assignedToVorna(ev, pr.Assignees)) return pullTrigger("assigned", pr);
      return std::nullopt;
    }
    if (action == "review_requested") {
      if (ev.RequestedReviewer && isVorna(*ev.RequestedReviewer)) return pullTrigger("review_requested", pr);
      return std::nullopt;
    }
    if ((action == "opened" || action == "edited") && shouldFireOnBody(action, pr.Body, ev.Changes))
      return pullTrigger("mention", pr);
    return std::nullopt;
  }

  if (eventType == "issue_comment") {
    if (!ev.Comment || !ev.Issue) return std::nullopt;
    if (action != "created" && action != "edited") return std::nullopt;
    const Comment& comment = *ev.Comment;
    const Issue& issue = *ev.Issue;
    const bool isPR = issue.PullRequest.has_value();
    // Gitea 1.23 and later send the whole pull request with comments on one.
    const std::string branch = ev.PullRequest ? ev.PullRequest->Head.Ref : "";
    if (shouldFireOnBody(action, comment.Body, ev.Changes)) {
      return Trigger{"mention",      isPR ? "pull_request_comment" : "issue_comment",
                     comment.Body,   issue.Number,
                     isPR,           branch,
                     comment.HTMLURL};
    }
    if (action == "created" && isPR && isVorna(issue.User)) {
      return Trigger{"reply_on_vorna_pr", "pull_request_comment", comment.Body, issue.Number, true, branch,
                     comment.HTMLURL};
    }
    return std::nullopt;
  }

  if (eventType == "pull_request_review") {
    if (!ev.Review || !ev.PullRequest) return std::nullopt;
    if (action == "submitted" && mentionsVorna(ev.Review->Body))
      return reviewTrigger(ev.Review->Body, *ev.PullRequest);
    return std::nullopt;
  }

  // What Gitea really sends for a submitted review: the event type says its
  // verdict, the text is in "content".
  if (eventType == "pull_request_approved" || eventType == "pull_request_rejected" ||
      eventType == "pull_request_comment") {
    if (!ev.Review || !ev.PullRequest) return std::nullopt;
    if (action == "reviewed" && mentionsVorna(ev.Review->Content))
      return reviewTrigger(ev.Review->Content, *ev.PullRequest);
    return std::nullopt;
  }

  return std::nullopt;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      // ASCII folds within ASCII; the two non-ASCII letters folding into it
      // (U+017F, U+212A) take the general path below.
      if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
      ++i, ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (ra.cp != rb.cp && u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
                              u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT))
      return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

bool isValidJSON(std::string_view body) {
  std::string copy;
  const std::string_view text = withoutLoneSurrogates(body, copy);
  json::basic_parser<NullHandler> parser(parseOptions());
  json::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

Result<GiteaEvent> decodeEvent(std::string_view body) {
  std::string copy;
  const std::string_view text = withoutLoneSurrogates(body, copy);
  GiteaEvent event;
  json::basic_parser<EventDecoder> parser(parseOptions(), event);
  json::error_code ec;
  std::size_t n = 0;
  try {
    n = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {  // only allocation failure can get here
    return makeError(std::string("json: ") + e.what());
  }
  if (!parser.handler().error().empty()) return makeError(parser.handler().error());
  if (ec) return makeError("json: " + ec.message());
  if (n != text.size()) return makeError("json: " + json::make_error_code(json::error::extra_data).message());
  return event;
}

bool isVorna(const User& user) {
  return equalFold(user.Login, "vorna") || equalFold(user.Username, "vorna");
}

bool mentionsVorna(std::string_view text) {
  // A match needs "@vorna" in some mix of cases (none of these letters folds
  // to anything beyond ASCII), so most texts are turned away by a scan for
  // '@' before the expression runs.
  bool candidate = false;
  for (std::size_t at = text.find('@'); at != std::string_view::npos && !candidate;
       at = text.find('@', at + 1)) {
    candidate = at + 6 <= text.size();
    for (std::size_t k = 0; candidate && k < 5; ++k)
      candidate = (static_cast<unsigned char>(text[at + 1 + k]) | 0x20) == "vorna"[k];
  }
  return candidate && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), mentionRE());
}

bool shouldFireOnBody(std::string_view action, std::string_view body, const std::optional<Changes>& changes) {
  if (!mentionsVorna(body)) return false;
  if (action != "edited") return true;
  if (!changes || !changes->Body) return false;
  return !mentionsVorna(changes->Body->From);
}

Decision DecideTrigger(std::string_view eventType, std::string_view body) {
  Decision d;
  Result<GiteaEvent> decoded = decodeEvent(body);
  if (!decoded.ok()) {
    d.err = decoded.error();
    return d;
  }
  d.event = std::move(decoded).value();
  if (isVorna(d.event->Sender)) return d;  // nothing the bot does itself summons it
  d.trigger = chooseTrigger(eventType, *d.event);
  return d;
}
