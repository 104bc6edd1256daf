#include "model/progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace kelvra::model {
namespace {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload_json);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ThrowingSink : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override { throw std::runtime_error("closed"); }
};

TEST(Progress, PayloadIsCompactInKeyOrder) {
  auto sink = std::make_shared<RecordingSink>();
  const AppHandle app{sink, std::nullopt};
  ASSERT_TRUE(emit_progress(app, {"grade", "done", "", 0, 0}));
  ASSERT_TRUE(emit_progress(
      app, {"a\"b\xc3\xa9", "download", "Plug-in \\ x", 5000000000, 18446744073709551615u}));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "progress");
  EXPECT_EQ(events[0].second,
            R"({"appId":"grade","phase":"done","label":"","received":0,"total":0})");
  EXPECT_EQ(events[1].second,
            "{\"appId\":\"a\\\"b\xc3\xa9\",\"phase\":\"download\",\"label\":\"Plug-in \\\\ x\","
            "\"received\":5000000000,\"total\":18446744073709551615}");
  EXPECT_EQ(*json::parse(events[1].second)->find("appId"), json::Value("a\"b\xc3\xa9"));
}

TEST(Progress, AFailingSinkIsReportedNotThrown) {
  EXPECT_FALSE(emit_progress(AppHandle{std::make_shared<ThrowingSink>(), std::nullopt},
                             {"a", "install", "l", 0, 0}));
  EXPECT_FALSE(emit_progress(AppHandle{}, {"a", "install", "l", 0, 0}));
}

}  // namespace
}  // namespace kelvra::model
