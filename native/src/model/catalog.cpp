#include "model/catalog.h"

namespace kelvra::model {

Result<Catalog> parse_catalog(std::string_view text) { return json::from_text<Catalog>(text); }

std::string catalog_to_compact(const Catalog& catalog) { return json::to_compact(catalog); }

std::string catalog_to_pretty(const Catalog& catalog) { return json::to_pretty(catalog); }

}  // namespace kelvra::model
