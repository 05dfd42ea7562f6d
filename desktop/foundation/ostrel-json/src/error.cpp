/*
 * Turns JSON error codes into readable messages: syntax() stores a code's fixed wording in the
 * error along with its position, and text() later joins the two for display.
 */
#include "ostrel/json/error.hpp"

#include <fmt/format.h>

namespace ostrel::json {

std::string_view code_text(Code code) {
  switch (code) {
    // Data has no fixed wording, so syntax() called with it yields an empty message.
    case Code::Data: return {};
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterInString: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // when a new enumerator lacks its text.
  return "unknown JSON error";
}

Error Error::syntax(Code code, uint32_t line, uint32_t column) {
  return Error{code, std::string(code_text(code)), line, column};
}

std::string Error::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ostrel::json
