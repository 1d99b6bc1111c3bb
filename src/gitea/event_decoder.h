// Decoding a delivery body into the records of events.h by the rules of Go's
// encoding/json, in which Gitea's payload types are written: keys matched
// exactly or else under case folding, unknown keys skipped, null leaving a value
// or making a record absent, duplicates applied in order, a value of the wrong
// type an error. The member tables of the records live here too.
#pragma once

#include <string_view>

#include "base/error.h"
#include "gitea/events.h"

// What to decode beyond the members every caller uses. Left out, a member's key
// is unknown and its value skipped, whatever it holds.
struct DecodeOptions {
  bool permissions = false;  // repository.permissions
  bool labels = false;       // the labels of the issue and the pull request
};

// Decodes a body that passed isValidJSON into a GiteaEvent. A value of the
// wrong type gives "json: cannot unmarshal <kind> into <where> of type <type>".
Result<GiteaEvent> decodeEvent(std::string_view body, DecodeOptions options = {});

// The same into an empty `event` that the caller holds inside a record of its
// own, which saves moving it there (it is large, and moved once per delivery).
// On failure `event` holds what was decoded before the error.
Status decodeEventInto(std::string_view body, GiteaEvent& event, DecodeOptions options = {});
