// The walk of a folder, the same on every system: its listing, one folder
// after another, through list_folder.
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kelvra::platform {

namespace {

void walk_into(const fs::path& folder, const fs::path& below, std::vector<FolderEntry>& into,
               Result<void>& outcome) {
  auto entries = list_folder(below.empty() ? folder : folder / below);
  if (!entries) {
    outcome = fail(entries.error());
    return;
  }
  for (FolderEntry& entry : *entries) {
    entry.path = below / entry.path;
    const bool folder_entry = entry.kind == EntryKind::folder;
    const fs::path inner = entry.path;
    into.push_back(std::move(entry));
    if (folder_entry) walk_into(folder, inner, into, outcome);
    if (!outcome) return;
  }
}

}  // namespace

Result<std::vector<FolderEntry>> walk_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  Result<void> outcome;
  walk_into(folder, {}, entries, outcome);
  if (!outcome) return fail(outcome.error());
  return entries;
}

}  // namespace kelvra::platform
