#include "archive/extract.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "archive/decode.h"

namespace kelvra::archive {

namespace {

using Parts = std::vector<std::string>;

constexpr int k_max_link_depth = 5;
// Longer link texts are not paths any system accepts.
constexpr std::uint64_t k_max_link_text = 4096;

auto invalid_path() { return fail(std::string(k_invalid_file_path)); }
auto unsafe_link() { return fail(std::string(k_unsafe_link)); }

bool has_drive(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Splits a name at "/" and "\", dropping empty and "." parts.
Parts split(std::string_view text) {
  Parts parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      std::string_view part = text.substr(start, i - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = i + 1;
    }
  }
  return parts;
}

bool is_absolute(std::string_view text) {
  return !text.empty() && (text[0] == '/' || text[0] == '\\');
}

// Applies ".." to `parts` on top of `base`; false when it climbs above the
// top of the folder.
bool normalise(Parts base, const Parts& parts, Parts& out) {
  for (const std::string& part : parts) {
    if (part == "..") {
      if (base.empty()) return false;
      base.pop_back();
    } else {
      base.push_back(part);
    }
  }
  out = std::move(base);
  return true;
}

std::string join(const Parts& parts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += parts[i];
  }
  return text;
}

Error fs_error(std::string_view what, const std::string& name, const std::error_code& code) {
  return make_error(fmt::format("Couldn't {} {}", what, name),
                    make_error(fmt::format("{} (os error {})", code.message(), code.value())));
}

Error fs_error(std::string_view what, const std::string& name, const Error& cause) {
  return make_error(fmt::format("Couldn't {} {}", what, name), cause);
}

// The path of UTF-8 text, whatever the system's own path encoding.
fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Writes an entry's bytes straight to its file.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(platform::File& file) : file_(file) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    return file_.write_all(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  platform::File& file_;
};

class Extractor {
 public:
  Extractor(const ZipReader& reader, const fs::path& dest) : reader_(reader), dest_(dest) {}

  Result<void> run() {
    std::error_code ec;
    fs::create_directories(dest_, ec);
    if (ec) return fail(fs_error("create", dest_.string(), ec));
    root_ = dest_.string();
    if (!root_.ends_with('/')) root_ += '/';
    real_folders_.insert("");
    for (const ZipEntry& entry : reader_.entries()) {
      if (auto ok = extract(entry); !ok) return ok;
    }
    return {};
  }

 private:
  Result<void> extract(const ZipEntry& entry) {
    auto parts = entry_parts(entry.name);
    if (!parts) return tl::unexpected(parts.error());
    switch (entry.kind) {
      case EntryKind::directory:
        return make_folders(*parts, parts->size());
      case EntryKind::file:
        if (parts->empty()) return invalid_path();
        return write_file(entry, *parts);
      case EntryKind::symlink:
        if (parts->empty()) return invalid_path();
        return make_link(entry, *parts);
    }
    return {};
  }

  static Result<Parts> entry_parts(const std::string& name) {
    if (name.find('\0') != std::string::npos || !is_valid_utf8(name) || is_absolute(name)) {
      return invalid_path();
    }
    Parts parts = split(name);
    if (!parts.empty() && has_drive(parts.front())) return invalid_path();
    Parts normal;
    if (!normalise({}, parts, normal)) return invalid_path();
    return normal;
  }

  // Makes the first `count` parts real folders, refusing any that is a link.
  Result<void> make_folders(const Parts& parts, std::size_t count) {
    std::string relative;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) relative += '/';
      relative += parts[i];
      if (real_folders_.contains(relative)) continue;
      const fs::path path = utf8_path(root_ + relative);
      std::error_code code;
      if (!fs::create_directory(path, code)) {
        // Not made: either it failed, or something stands there already.
        std::error_code looked;
        const fs::file_status status = fs::symlink_status(path, looked);
        if (code || looked) return fail(fs_error("create", relative, code ? code : looked));
        if (fs::is_symlink(status)) return unsafe_link();
        if (!fs::is_directory(status)) {
          return fail(
              fs_error("create", relative, std::make_error_code(std::errc::not_a_directory)));
        }
      }
      real_folders_.insert(relative);
    }
    return {};
  }

  Result<void> write_file(const ZipEntry& entry, const Parts& parts) {
    if (auto ok = ZipReader::check_supported(entry); !ok) return ok;
    if (auto ok = make_folders(parts, parts.size() - 1); !ok) return ok;
    const std::string relative = join(parts, parts.size());
    const fs::path path = utf8_path(root_ + relative);
    const unsigned mode = entry.unix_mode != 0 ? ((entry.unix_mode & 0777) | 0600) : 0644;
    // Not following: a link in the file's own place is never written through.
    auto file = platform::create_for_writing(path, false, mode);
    if (!file) {
      std::error_code looked;
      if (fs::is_symlink(fs::symlink_status(path, looked))) return unsafe_link();
      return fail(fs_error("create", relative, file.error()));
    }
    FileSink sink(*file);
    Result<void> written = reader_.decode(entry, sink);
    if (auto closed = file->close(); !closed && written) {
      written = fail(fs_error("write", relative, closed.error()));
    }
    if (!written) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return written;
  }

  Result<void> make_link(const ZipEntry& entry, const Parts& parts) {
    auto text = reader_.read_small(entry, k_max_link_text);
    if (!text) return tl::unexpected(text.error());
    if (!is_valid_utf8(*text)) return fail(std::string(k_invalid_link_text));
    if (text->empty() || text->find('\0') != std::string::npos) return invalid_path();
    const Parts parent(parts.begin(), parts.end() - 1);
    if (is_absolute(*text)) return unsafe_link();
    const Parts text_parts = split(*text);
    if (!text_parts.empty() && has_drive(text_parts.front())) return unsafe_link();
    Parts target;
    if (!normalise(parent, text_parts, target)) return unsafe_link();
    if (auto ok = follow(target, 1); !ok) return tl::unexpected(ok.error());

    if (auto ok = make_folders(parts, parts.size() - 1); !ok) return ok;
    const std::string relative = join(parts, parts.size());
    const fs::path path = utf8_path(root_ + relative);
    const fs::path written = utf8_path(relative_text(parent, target));
    std::error_code code;
    fs::create_symlink(written, path, code);
    if (!code) return {};
    std::error_code looked;
    const fs::file_status status = fs::symlink_status(path, looked);
    if (code == std::errc::file_exists && !looked) {
      if (fs::is_symlink(status)) return unsafe_link();
      std::error_code again;
      if (fs::is_regular_file(status) && fs::remove(path, again)) {
        fs::create_symlink(written, path, again);
        if (!again) return {};
      }
    }
    return fail(fs_error("create", relative, code));
  }

  // The text of a link in `from` that reaches `to` (both from the top).
  static std::string relative_text(const Parts& from, const Parts& to) {
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
    std::string text;
    for (std::size_t i = common; i < from.size(); ++i) text += "../";
    for (std::size_t i = common; i < to.size(); ++i) {
      text += to[i];
      text += '/';
    }
    if (text.empty()) return ".";
    text.pop_back();
    return text;
  }

  // Follows `parts` (from the top, free of "..") through the links on disk,
  // `depth` links deep already; fails when any of them leads out of the
  // folder or the chain gets too deep.
  Result<Parts> follow(const Parts& parts, int depth) const {
    Parts real;
    for (const std::string& part : parts) {
      if (part == "..") {
        if (real.empty()) return unsafe_link();
        real.pop_back();
        continue;
      }
      real.push_back(part);
      const fs::path path = utf8_path(root_ + join(real, real.size()));
      std::error_code looked;
      if (!fs::is_symlink(fs::symlink_status(path, looked)) || looked) continue;
      if (depth + 1 > k_max_link_depth) return fail(std::string(k_link_too_deep));
      std::error_code code;
      const fs::path link = fs::read_symlink(path, code);
      if (code) return fail(fs_error("read", join(real, real.size()), code));
      const std::u8string link_text = link.generic_u8string();
      std::string text(link_text.begin(), link_text.end());
      if (text.size() > k_max_link_text) text.resize(k_max_link_text);
      const Parts text_parts = split(text);
      if (is_absolute(text) || (!text_parts.empty() && has_drive(text_parts.front()))) {
        return unsafe_link();
      }
      real.pop_back();
      Parts next = real;
      next.insert(next.end(), text_parts.begin(), text_parts.end());
      auto resolved = follow(next, depth + 1);
      if (!resolved) return resolved;
      real = std::move(*resolved);
    }
    return real;
  }

  const ZipReader& reader_;
  fs::path dest_;
  std::string root_;  // dest_ with a trailing "/"
  // Folders below the root, as relative paths, known to be real folders.
  std::unordered_set<std::string> real_folders_;
};

}  // namespace

Result<void> extract_all(const ZipReader& reader, const fs::path& dest) {
  Result<void> done = Extractor(reader, dest).run();
  // Extraction runs on pool threads that live on; keep nothing for them.
  release_decode_buffers();
  return done;
}

Result<void> extract_all(const fs::path& archive, const fs::path& dest) {
  auto reader = ZipReader::open(archive);
  if (!reader) return tl::unexpected(reader.error());
  return extract_all(*reader, dest);
}

Result<void> unpack_zip(const fs::path& archive, const fs::path& dest) {
  auto file = ReadOnlyFile::open(archive);
  if (!file) return tl::unexpected(file.error());
  auto reader = ZipReader::read(std::move(*file));
  if (!reader) return fail(reader.error().wrap("The download isn't a valid .zip"));
  if (auto ok = extract_all(*reader, dest); !ok) {
    return fail(ok.error().wrap("Couldn't unpack the .zip"));
  }
  return {};
}

}  // namespace kelvra::archive
