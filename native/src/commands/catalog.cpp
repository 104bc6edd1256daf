#include "commands/catalog.h"

#include <utility>

#include "json/record.h"
#include "net/catalog.h"

namespace kelvra::commands {

runtime::Task<Result<json::Value>> load_catalog(AppHandle app, json::CallArgs) {
  auto loaded = co_await net::load_catalog(std::move(app));
  if (!loaded) co_return fail(loaded.error());
  json::Object answer;
  answer.append("catalog", json::to_value(loaded->catalog));
  answer.append("source", std::move(loaded->source));
  answer.append("warning",
                loaded->warning ? json::Value(std::move(*loaded->warning)) : json::Value(nullptr));
  co_return json::Value(std::move(answer));
}

}  // namespace kelvra::commands
