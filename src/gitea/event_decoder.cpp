#include "gitea/event_decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "gitea/json_validity.h"

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------------------
// The layout of the records: one table of members per record type.

enum class Kind { Text, Int, Flag, Record, OptionalRecord, List };

struct Schema;

struct Field {
  std::string_view key;
  Kind kind;
  const Schema* sub;                     // Record, OptionalRecord: the record; List: the element
  void* (*open)(void* owner);            // the member; for OptionalRecord its value, made present
  void (*reset)(void* owner);            // OptionalRecord: make absent; List: empty it
  void* (*append)(void* owner);          // List: a new zero element at the end
  bool DecodeOptions::*optIn = nullptr;  // decoded only when this option of DecodeOptions asks for it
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
constexpr Field flag(std::string_view key) {  // an optional<bool>
  return {key, Kind::Flag, nullptr, addressOf<P>, nullptr, nullptr};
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
constexpr Field optIn(Field f, bool DecodeOptions::*option) {
  f.optIn = option;
  return f;
}

constexpr Field kUserFields[] = {
    text<&User::Login>("login"),
    text<&User::Username>("username"),
    integer<&User::ID>("id"),
};
constexpr Schema kUser{"User", kUserFields};

constexpr Field kPermissionFields[] = {
    flag<&Permission::Admin>("admin"),
    flag<&Permission::Push>("push"),
    flag<&Permission::Pull>("pull"),
};
constexpr Schema kPermission{"Permission", kPermissionFields};

constexpr Field kRepositoryFields[] = {
    text<&Repository::FullName>("full_name"),
    text<&Repository::Name>("name"),
    text<&Repository::SSHURL>("ssh_url"),
    text<&Repository::CloneURL>("clone_url"),
    text<&Repository::HTMLURL>("html_url"),
    text<&Repository::DefaultBranch>("default_branch"),
    record<&Repository::Owner>("owner", kUser),
    optIn(optional<&Repository::Permissions>("permissions", kPermission), &DecodeOptions::permissions),
};
constexpr Schema kRepository{"Repository", kRepositoryFields};

constexpr Field kPullRefStubFields[] = {text<&PullRefStub::HTMLURL>("html_url")};
constexpr Schema kPullRefStub{"PullRefStub", kPullRefStubFields};

constexpr Field kLabelFields[] = {
    integer<&Label::ID>("id"),
    text<&Label::Name>("name"),
};
constexpr Schema kLabel{"Label", kLabelFields};

constexpr Field kIssueFields[] = {
    integer<&Issue::Number>("number"),
    text<&Issue::Title>("title"),
    text<&Issue::Body>("body"),
    record<&Issue::User>("user", kUser),
    text<&Issue::State>("state"),
    text<&Issue::HTMLURL>("html_url"),
    optional<&Issue::PullRequest>("pull_request", kPullRefStub),
    list<&Issue::Assignees>("assignees", kUser),
    optIn(list<&Issue::Labels>("labels", kLabel), &DecodeOptions::labels),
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
    optIn(list<&PullRequest::Labels>("labels", kLabel), &DecodeOptions::labels),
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
  // its own length and only by the letters' case: most unknown keys need no
  // folding at all, and the others no Unicode tables.
  bool ascii = true;
  for (char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  for (const Field& f : schema.fields) {
    // The length first, here: the compare is a call, and most keys differ in length.
    if (ascii ? f.key.size() == key.size() && equalFoldAscii(f.key, key) : equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

std::string typeName(const Field& f) {
  switch (f.kind) {
    case Kind::Text:
      return "string";
    case Kind::Int:
      return "int64";
    case Kind::Flag:
      return "bool";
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

// A value's JSON kind as the parser reports it; a number that is not an int64
// (a fraction, an exponent, beyond 64 bits) is a kind of its own.
enum class Value { Object, Array, String, Integer, OtherNumber, Bool, Null };

const char* kindName(Value v) {
  switch (v) {
    case Value::Object:
      return "object";
    case Value::Array:
      return "array";
    case Value::String:
      return "string";
    case Value::Bool:
      return "bool";
    case Value::Null:
      return "null";
    default:
      return "number";
  }
}

// Whether a member of kind k takes the value; every member takes null.
bool takes(Kind k, Value v) {
  switch (v) {
    case Value::Object:
      return k == Kind::Record || k == Kind::OptionalRecord;
    case Value::Array:
      return k == Kind::List;
    case Value::String:
      return k == Kind::Text;
    case Value::Integer:
      return k == Kind::Int;
    case Value::Bool:
      return k == Kind::Flag;
    case Value::Null:
      return true;
    default:
      return false;
  }
}

// Where a value goes: Member and Element into the record on top of the stack;
// Wrong: nowhere, it has the wrong type, and the decoder has recorded the error
// and stopped the parser.
struct Place {
  enum To { Skip, Event, Member, Element, Wrong } to;
  const Field* field = nullptr;  // Member: the member; Element: the list
};

class EventDecoder : public JsonHandlerBase {
 public:
  EventDecoder(GiteaEvent& event, DecodeOptions options) : event_(event), options_(options) {
    stack_.reserve(8);
  }

  const std::optional<Error>& error() const { return error_; }

  bool on_object_begin(json::error_code& ec) {
    const Place p = place(Value::Object, ec);
    switch (p.to) {
      case Place::Skip:
        ++skip_;
        return true;
      case Place::Event:
        stack_.push_back({&kEvent, &event_, nullptr, false});
        return true;
      case Place::Element:
        stack_.push_back({p.field->sub, p.field->append(owner()), nullptr, false});
        return true;
      case Place::Member:  // a second object merges into the first
        stack_.push_back({p.field->sub, p.field->open(owner()), p.field, false});
        return true;
      case Place::Wrong:
        break;
    }
    return false;
  }

  bool on_object_end(std::size_t, json::error_code&) { return leave(); }

  bool on_array_begin(json::error_code& ec) {
    const Place p = place(Value::Array, ec);
    if (p.to == Place::Skip) {
      ++skip_;
    } else if (p.to == Place::Member) {  // only lists take arrays
      p.field->reset(owner());           // a later list replaces an earlier one
      stack_.push_back({p.field->sub, owner(), p.field, true});
    }
    return p.to != Place::Wrong;
  }

  bool on_array_end(std::size_t, json::error_code&) { return leave(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_) return true;
    key_.append(s.data(), s.size());
    replaceInvalidUTF8(key_);
    pending_ = findField(*stack_.back().schema, key_);
    if (pending_ && pending_->optIn && !(options_.*(pending_->optIn)))
      pending_ = nullptr;  // skipped as unknown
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
      // Only now: the pieces can split a sequence.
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
    const Place p = place(Value::Integer, ec);
    if (p.to == Place::Member) *static_cast<std::int64_t*>(p.field->open(owner())) = v;
    return p.to != Place::Wrong;
  }

  // Too big for a signed 64-bit integer.
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return notAnInteger(s, ec); }

  // A fraction, an exponent, or beyond 64 bits.
  bool on_double(double, json::string_view s, json::error_code& ec) { return notAnInteger(s, ec); }

  bool on_bool(bool v, json::error_code& ec) {
    const Place p = place(Value::Bool, ec);
    if (p.to == Place::Member) *static_cast<std::optional<bool>*>(p.field->open(owner())) = v;
    return p.to != Place::Wrong;
  }

  bool on_null(json::error_code& ec) {
    const Place p = place(Value::Null, ec);
    if (p.to == Place::Member && p.field->reset) p.field->reset(owner());
    if (p.to == Place::Element) p.field->append(owner());  // a zero element
    // Otherwise skipped, a scalar member left as it was, or a top-level null: the empty event.
    return true;
  }

 private:
  struct Frame {
    const Schema* schema;  // the record being filled, or the list's element
    void* target;          // the record, or for a list the record that holds it
    const Field* via;      // the member that led here; none for list elements
    bool list;
  };

  // Where the value that starts now goes; for a value of the wrong type, the
  // error. The one place that decides it, for every kind of value. `number`
  // is the last piece of a number that is not an int64, to name it.
  Place place(Value v, json::error_code& ec, std::string_view number = {}) {
    if (skip_) return {Place::Skip};
    const Field* m = nullptr;
    if (stack_.empty()) {
      if (v == Value::Object || v == Value::Null) return {Place::Event};
    } else if (stack_.back().list) {
      if (v == Value::Object || v == Value::Null) return {Place::Element, stack_.back().via};
    } else {
      m = pending_;
      if (!m) return {Place::Skip};  // an unknown key
      if (takes(m->kind, v)) return {Place::Member, m};
    }
    return cannotUnmarshal(v, m, number, ec);
  }

  // The record that holds the member or list a Place names.
  void* owner() const { return stack_.back().target; }

  bool leave() {
    if (skip_) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool beginString(json::error_code& ec) {
    inString_ = true;
    text_ = nullptr;
    const Place p = place(Value::String, ec);
    if (p.to == Place::Member) {
      text_ = static_cast<std::string*>(p.field->open(owner()));
      text_->clear();
    }
    return p.to != Place::Wrong;
  }

  bool notAnInteger(json::string_view last, json::error_code& ec) {
    const Place p = place(Value::OtherNumber, ec, std::string_view(last.data(), last.size()));
    number_.clear();
    return p.to != Place::Wrong;
  }

  // Records the error for a value of kind v (the first one stops the parser):
  // the path of member keys and the type the member wants. m is the member;
  // without one the value is a list element or the whole document. Rare, so
  // kept out of the handlers' way.
  [[gnu::cold, gnu::noinline]] Place cannotUnmarshal(Value v, const Field* m, std::string_view number,
                                                     json::error_code& ec) {
    std::string kind = kindName(v);
    if (v == Value::OtherNumber && m && m->kind == Kind::Int) {
      // Name the number itself, as "number" alone would not say what is wrong.
      std::string digits = number_;
      digits.append(number.data(), number.size());
      if (digits.size() > 40) digits.replace(37, std::string::npos, "...");
      kind += " " + digits;
    }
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
    error_ = makeError("json: cannot unmarshal " + kind + " into " +
                       (path.empty() ? "value" : "field " + path) + " of type " + type);
    ec = json::error::exception;  // any code: it only stops the parser
    return {Place::Wrong};
  }

  GiteaEvent& event_;
  const DecodeOptions options_;
  std::vector<Frame> stack_;
  const Field* pending_ = nullptr;  // the member the last key named, none for an unknown key
  std::size_t skip_ = 0;            // nesting depth inside a skipped value
  bool inString_ = false;
  std::string* text_ = nullptr;  // the member the current string goes into
  std::string key_;
  std::string number_;  // the pieces of a number split across input
  std::optional<Error> error_;
};

}  // namespace

Status decodeEventInto(std::string_view body, GiteaEvent& event, DecodeOptions options) {
  std::string copy;
  const std::string_view text = withoutLoneSurrogates(body, copy);
  json::basic_parser<EventDecoder> parser(jsonParseOptions(), event, options);
  json::error_code ec;
  std::size_t n = 0;
  try {
    n = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {  // only allocation failure can get here
    return makeError(std::string("json: ") + e.what());
  }
  if (parser.handler().error()) return *parser.handler().error();
  if (ec) return makeError("json: " + ec.message());
  if (n != text.size()) return makeError("json: " + json::make_error_code(json::error::extra_data).message());
  return okStatus();
}

Result<GiteaEvent> decodeEvent(std::string_view body, DecodeOptions options) {
  GiteaEvent event;
  if (Status decoded = decodeEventInto(body, event, options); !decoded.ok()) return decoded.error();
  return event;
}
