#pragma once
// Errors of the JSON layer: syntax errors of the text reader and data errors of the typed readers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::json {

// What kind of failure an error reports. Syntax codes carry their fixed text; `Data` errors
// (missing field, invalid type, ...) carry a message built by the reader that failed.
enum class Code : uint8_t {
  Data,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The fixed text of a syntax code ("EOF while parsing a list", ...); empty for `Data`.
std::string_view code_text(Code code);

struct Error {
  Code code = Code::Data;
  std::string message;
  // 1-based line and column of the text cursor when the error was raised while reading text;
  // line 0 means the error has no position (tree and buffered readers).
  uint32_t line = 0;
  uint32_t column = 0;

  static Error syntax(Code code, uint32_t line, uint32_t column);
  static Error data(std::string message) { return Error{Code::Data, std::move(message), 0, 0}; }

  bool has_position() const { return line != 0; }
  bool is_syntax() const { return code != Code::Data; }
  // The full text: the message, followed by " at line L column C" when the error has a position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ostrel::json
