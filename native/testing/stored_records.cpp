#include "testing/stored_records.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "json/record.h"
#include "json/writer.h"
#include "model/installed.h"
#include "model/settings.h"
#include "net/account_store.h"
#include "store/installed.h"
#include "store/settings.h"

namespace kelvra::testing {

namespace {

constexpr std::string_view k_catalog_prefix = "https://catalog.studio.test/";
constexpr int k_files_per_record = 150;

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return n;
}

model::Installed installed_record(std::uint64_t n) {
  model::InstalledComponent component;
  for (int i = 0; i < k_files_per_record; ++i) {
    component.files.push_back(fmt::format("/opt/studio/grade/{}/lut-{:04}.cube", n, i));
  }
  model::InstalledApp app;
  app.version = fmt::format("1.0.{}", n);
  app.installed_at = n;
  app.components["luts"] = std::move(component);
  model::Installed installed;
  installed.apps["grade"] = std::move(app);
  return installed;
}

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

Result<std::uint64_t> unexpected(std::string_view what) {
  return fail(fmt::format("the file reads, but {}", what));
}

}  // namespace

AppHandle app_for(const std::filesystem::path& data_dir) {
  AppHandle app;
  app.events = std::make_shared<NoEvents>();
  app.data_dir_override = data_dir;
  return app;
}

std::optional<StoredKind> stored_kind(std::string_view word) {
  for (const auto& info : k_stored_kinds) {
    if (info.word == word) return info.kind;
  }
  return std::nullopt;
}

std::string_view stored_file_name(StoredKind kind) {
  for (const auto& info : k_stored_kinds) {
    if (info.kind == kind) return info.file;
  }
  return {};
}

std::string record_token(std::uint64_t n) { return fmt::format("gho_secret{:08}x", n); }

Result<void> write_record(const AppHandle& app, StoredKind kind, std::uint64_t n) {
  switch (kind) {
    case StoredKind::installed:
      return store::save_installed(app, installed_record(n));
    case StoredKind::settings: {
      model::Settings settings;
      settings.catalog_url = fmt::format("{}{}/{}", k_catalog_prefix, n, std::string(3000, 'c'));
      return store::save_settings_file(app, settings);
    }
    case StoredKind::account:
      return net::save_account(
          app, net::Account{.token = record_token(n), .email = fmt::format("{}@studio.test", n)});
  }
  return fail("unknown stored file");
}

Result<std::uint64_t> read_record_number(const AppHandle& app, StoredKind kind,
                                         std::string_view text) {
  switch (kind) {
    case StoredKind::installed: {
      auto installed = json::from_text<model::Installed>(text);
      if (!installed) return fail(installed.error());
      const auto app_record = installed->apps.find("grade");
      if (app_record == installed->apps.end() || !app_record->second.installed_at) {
        return unexpected("holds no record of the app");
      }
      const std::uint64_t n = *app_record->second.installed_at;
      if (*installed != installed_record(n)) return unexpected("is not a whole record");
      return n;
    }
    case StoredKind::settings: {
      auto settings = json::from_text<model::Settings>(text);
      if (!settings) return fail(settings.error());
      auto n = number_after(settings->catalog_url.value_or(""), k_catalog_prefix);
      if (!n) return unexpected("holds no numbered catalog address");
      return *n;
    }
    case StoredKind::account: {
      auto stored = json::from_text<net::Account>(text);
      if (!stored) return fail(stored.error());
      auto n = number_after(stored->email.value_or(""), "");
      if (!n) return unexpected("holds no numbered e-mail");
      if (net::load_account(app).token != record_token(*n)) {
        return unexpected("its token does not unprotect to the record's token");
      }
      return *n;
    }
  }
  return fail("unknown stored file");
}

std::string load_record_json(const AppHandle& app, StoredKind kind) {
  switch (kind) {
    case StoredKind::installed:
      return json::write_compact(json::to_value(store::load_installed(app)));
    case StoredKind::settings:
      return json::write_compact(json::to_value(store::load_settings(app)));
    case StoredKind::account:
      return json::write_compact(json::to_value(net::load_account(app)));
  }
  return "unknown stored file";
}

}  // namespace kelvra::testing
