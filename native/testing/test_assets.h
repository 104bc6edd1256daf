// Tests' own page files, stored as the build tool stores them: one Brotli
// stream each, in a table sorted by key.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/brotli.h"

namespace kelvra::testing {

using shell::Asset;
using shell::AssetTable;
using shell::brotli_compress;
using shell::k_asset_window_bits;

class TestAssets {
 public:
  explicit TestAssets(const std::map<std::string, std::string>& files) {
    for (const auto& [key, bytes] : files) {
      auto stored = brotli_compress(bytes, k_asset_window_bits);
      EXPECT_TRUE(stored.has_value());
      streams_.emplace_back(stored->begin(), stored->end());
      keys_.push_back(key);
    }
    for (size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], streams_[i]});
  }
  TestAssets(const TestAssets&) = delete;
  TestAssets& operator=(const TestAssets&) = delete;

  [[nodiscard]] AssetTable table() const { return AssetTable(assets_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<unsigned char>> streams_;
  std::vector<Asset> assets_;
};

}  // namespace kelvra::testing
