// The one writer of the program's own JSON texts: the files it keeps (upload
// history, event log, update state, last update, deletion flag, session) and
// the JSON it puts into log lines. Every text is pure ASCII and byte for byte
// the same on every machine and locale.
//
// Form: members and items are separated by ", " on one line, or by "," at the
// end of the line in the indented form; a key is followed by ": "; object keys
// keep their order; characters outside ASCII are written as \uXXXX with
// lower-case hex digits (a pair of surrogate escapes beyond the Basic
// Multilingual Plane); the quotation mark, the backslash and control
// characters get JSON's escapes (\" \\ \b \f \n \r \t, else \u00XX).
// Integers are written exactly, big integers (util/json.h) as their digits;
// other numbers as the shortest text that reads back to the same double
// ("37.0", "1e-05", "1e+16"), NaN and the infinities as NaN, Infinity and
// -Infinity.
//
// Failures: a text that is not valid UTF-8, or nesting deeper than
// kJsonTextMaxDepth, throws ValueError before anything is returned.
// Thread-safety: pure functions; any thread.
#pragma once

#include <string>

#include "util/json.h"

namespace tyndle {

inline constexpr int kJsonTextMaxDepth = 1000;

// The whole value on one line, e.g. {"a": 1, "b": [1, 2]}.
std::string json_text(const Json& value);

// `indent` blanks per nesting level, each item and member on a line of its
// own, the closing bracket at its opener's level; an empty array or object is
// "[]" or "{}". No line end after the last bracket.
std::string json_text_indented(const Json& value, int indent = 2);

}  // namespace tyndle
