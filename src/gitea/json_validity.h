// Whether a body is one JSON value, and what both JSON readers (this test and
// the event decoder) share: the text given to the parser, its limits, and the
// parts of a Boost.JSON handler that neither needs.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string_view.hpp>
#include <cstddef>
#include <string>
#include <string_view>

// True when the body is exactly one JSON value (blanks around it allowed),
// nested at most 10,000 deep. Invalid UTF-8 inside strings is allowed.
bool isValidJSON(std::string_view body);

// JSON allows escapes of lone surrogates, which Boost.JSON refuses; they mean
// U+FFFD. Returns the text to parse: the body, or when it holds such an escape
// a copy (in `copy`) with each spelled \uFFFD, of the same length.
std::string_view withoutLoneSurrogates(std::string_view body, std::string& copy);

// Nesting up to 10,000 deep, invalid UTF-8 passed through to the handler.
boost::json::parse_options jsonParseOptions();

// What Boost.JSON asks of every handler and neither of ours uses: no size
// limits of its own, documents and comments (comments are off) accepted as they come.
struct JsonHandlerBase {
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};
