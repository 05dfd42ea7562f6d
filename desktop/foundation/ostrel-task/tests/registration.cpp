// Registrations of the test binary, made before any test reads a payload: the payload types of
// the kinds, and one name registered twice.
#include "ostrel/task/kinds/kinds.hpp"

namespace {

const bool registered = [] {
  ostrel::tasks::register_task_kind_payloads();
  ostrel::task::register_task_args("DuplicatedTaskArgs", &ostrel::task::read_args_as<ostrel::tasks::ListFontsTaskArgs>);
  ostrel::task::register_task_args("DuplicatedTaskArgs", &ostrel::task::read_args_as<ostrel::tasks::ListFontsTaskArgs>);
  return true;
}();

}  // namespace
