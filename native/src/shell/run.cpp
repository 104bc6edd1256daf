#include "shell/run.h"

#include <fmt/format.h>

#include <cstdio>

#include "shell/config.h"

namespace kelvra::shell {

int start_failure(const Error& error) {
  fmt::print(stderr, "error while running {}: {}\n", k_product_name, error_to_string(error));
  std::fflush(stderr);
  return k_exit_start_failure;
}

}  // namespace kelvra::shell
