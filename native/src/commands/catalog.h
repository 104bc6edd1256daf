// The catalog command: the catalog load (net/catalog.h) answered as the page
// reads it.
#pragma once

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/args.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace kelvra::commands {

// No arguments. Answers {catalog, source, warning} with source "remote",
// "cache" or "bundled".
[[nodiscard]] runtime::Task<Result<json::Value>> load_catalog(AppHandle app, json::CallArgs args);

}  // namespace kelvra::commands
