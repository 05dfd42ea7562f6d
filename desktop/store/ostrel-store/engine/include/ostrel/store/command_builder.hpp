#pragma once
// A `GenericCommand` assembled slot by slot. Each slot starts unset; `kind` once set holds a
// command kind, and each of the other four holds an optional value, so it can be unset, set to
// absent or set to a value. `build` copies what the slots hold into a new command and leaves the
// builder as it was; it fails only when `kind` was never set.
//
// Most code of the back end writes its commands as aggregates, where a command without a kind
// cannot be written at all; the builder serves code that learns the parts of a command one at a
// time.
#include <expected>
#include <optional>
#include <string>

#include "ostrel/store/gen/commands.hpp"

namespace ostrel::store {

class GenericCommandBuilder {
 public:
  GenericCommandBuilder() = default;

  GenericCommandBuilder& kind(CommandKind value);
  GenericCommandBuilder& scope(std::optional<Scope> value);
  GenericCommandBuilder& transaction(std::optional<uint32_t> value);
  GenericCommandBuilder& interaction(std::optional<uint32_t> value);
  GenericCommandBuilder& source_window(std::optional<uint32_t> value);

  // The command, or `UninitializedField("kind")` when no kind was set. Never `ValidationError`.
  std::expected<GenericCommand, GenericCommandBuilderError> build() const;

 private:
  std::optional<CommandKind> kind_;
  std::optional<std::optional<Scope>> scope_;
  std::optional<std::optional<uint32_t>> transaction_;
  std::optional<std::optional<uint32_t>> interaction_;
  std::optional<std::optional<uint32_t>> source_window_;
};

// `generic_command_build`: the builder's build.
std::expected<GenericCommand, GenericCommandBuilderError> generic_command_build(const GenericCommandBuilder& builder);

// The display text of a builder error: "`kind` must be initialized" for a missing field, the
// message itself for a validation error.
std::string display_text(const GenericCommandBuilderError& error);

}  // namespace ostrel::store
