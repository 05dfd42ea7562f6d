/*
 * Gathers the parts of a command through chained setters and turns them into a GenericCommand.
 * Each setter overwrites what an earlier call stored and returns the builder itself, so the order
 * of the calls does not matter. Only the kind is required, and build() is the one place that
 * checks it.
 */
#include "ostrel/store/command_builder.hpp"

#include <utility>

namespace ostrel::store {

GenericCommandBuilder& GenericCommandBuilder::kind(CommandKind value) {
  kind_ = std::move(value);
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::scope(std::optional<Scope> value) {
  scope_ = std::move(value);
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::transaction(std::optional<uint32_t> value) {
  transaction_ = value;
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::interaction(std::optional<uint32_t> value) {
  interaction_ = value;
  return *this;
}

GenericCommandBuilder& GenericCommandBuilder::source_window(std::optional<uint32_t> value) {
  source_window_ = value;
  return *this;
}

// Const and copying, so one builder can build several commands, with setters called in between to
// vary them.
std::expected<GenericCommand, GenericCommandBuilderError> GenericCommandBuilder::build() const {
  if (!kind_) return std::unexpected(GenericCommandBuilderError{GenericCommandBuilderError::UninitializedField{"kind"}});
  // An unset slot and one set to absent both give an absent field; the copies share nothing
  // with the builder.
  GenericCommand out{*kind_};
  out.scope = scope_.value_or(std::nullopt);
  out.transaction = transaction_.value_or(std::nullopt);
  out.interaction = interaction_.value_or(std::nullopt);
  out.source_window = source_window_.value_or(std::nullopt);
  return out;
}

std::expected<GenericCommand, GenericCommandBuilderError> generic_command_build(const GenericCommandBuilder& builder) {
  return builder.build();
}

std::string display_text(const GenericCommandBuilderError& error) {
  if (const auto* missing = error.get_if<GenericCommandBuilderError::UninitializedField>()) {
    return "`" + missing->value + "` must be initialized";
  }
  // Reached for every error that is not an UninitializedField, so it relies on ValidationError
  // being the only other alternative; build() itself gives only the former, for "kind".
  return error.get_if<GenericCommandBuilderError::ValidationError>()->value;
}

}  // namespace ostrel::store
