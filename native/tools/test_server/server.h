// The test server's state and routes. main.cpp only parses the command line.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace kelvra::test_server {

class Server {
 public:
  // Loads the scenario folder; fails when one of its files does not read.
  [[nodiscard]] static Result<std::unique_ptr<Server>> create(
      const std::filesystem::path& scenario);

  virtual ~Server() = default;

  // Binds 127.0.0.1:port (a free port when 0) and gives the port.
  [[nodiscard]] virtual Result<int> bind(int port) = 0;
  // Serves until stop().
  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace kelvra::test_server
