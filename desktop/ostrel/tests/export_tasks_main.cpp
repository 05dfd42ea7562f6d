// The export tests' binary is also the capture service child of its recording test: started as
// "service --service K --ipc A" (the handle starts /proc/self/exe) it runs the executable's own
// service role; otherwise it runs the tests.
#include <gtest/gtest.h>

#include <cstring>

#include "cli.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/service/service_main.hpp"
#include "service/services/context.hpp"

int main(int argc, char** argv) {
  ::ostrel::tasks::register_task_kind_payloads();
  if (argc > 1 && std::strcmp(argv[1], "service") == 0) {
    ::ostrel::app::ServiceCli cli;
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
      if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
    }
    return ::ostrel::service::run_service_process(cli, ::ostrel::service::default_service_environment());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
