#include "archive/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

Error fs_error(std::string_view what, const std::string& name, int code) {
  return make_error(fmt::format("Couldn't {} {}", what, name), os_error(code));
}

// Writes an entry's bytes straight to its file.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class Extractor {
 public:
  Extractor(const ZipReader& reader, const fs::path& dest) : reader_(reader), dest_(dest) {}

  Result<void> run() {
    std::error_code ec;
    fs::create_directories(dest_, ec);
    if (ec) return fail(fs_error("create", dest_.string(), ec.value()));
    root_ = dest_.string();
    if (!root_.ends_with('/')) root_ += '/';
    real_folders_.insert("");
    for (const ZipEntry& entry : reader_.entries()) {
      if (auto ok = extract(entry); !ok) return ok;
    }
    return check_links();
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
      const std::string path = root_ + relative;
      if (::mkdir(path.c_str(), 0755) != 0) {
        const int code = errno;
        struct stat st {};
        if (code != EEXIST || ::lstat(path.c_str(), &st) != 0) {
          return fail(fs_error("create", relative, code));
        }
        if (S_ISLNK(st.st_mode)) return unsafe_link();
        if (!S_ISDIR(st.st_mode)) return fail(fs_error("create", relative, ENOTDIR));
      }
      real_folders_.insert(relative);
    }
    return {};
  }

  Result<void> write_file(const ZipEntry& entry, const Parts& parts) {
    if (auto ok = ZipReader::check_supported(entry); !ok) return ok;
    if (auto ok = make_folders(parts, parts.size() - 1); !ok) return ok;
    const std::string relative = join(parts, parts.size());
    const std::string path = root_ + relative;
    const mode_t mode = entry.unix_mode != 0 ? ((entry.unix_mode & 0777) | 0600) : 0644;
    // O_NOFOLLOW: a link in the file's own place is never written through.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == ELOOP) return unsafe_link();
      return fail(fs_error("create", relative, errno));
    }
    FileSink sink(fd);
    Result<void> written = reader_.decode(entry, sink);
    if (::close(fd) != 0 && written) written = fail(fs_error("write", relative, errno));
    if (!written) ::unlink(path.c_str());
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
    const std::string path = root_ + relative;
    const std::string written = relative_text(parent, target);
    if (::symlink(written.c_str(), path.c_str()) == 0) {
      links_.push_back(parts);
      return {};
    }
    const int code = errno;
    struct stat st {};
    if (code == EEXIST && ::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return unsafe_link();
      if (S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0 &&
          ::symlink(written.c_str(), path.c_str()) == 0) {
        links_.push_back(parts);
        return {};
      }
    }
    return fail(fs_error("create", relative, code));
  }

  // A link may point at a name that a later entry turns into a link, so the
  // checks made when each link was written do not see chains that were built
  // target last, nor loops. Once everything is written, every link is
  // followed again to its end, in archive order; a link that still leads
  // nowhere stays as it is.
  Result<void> check_links() const {
    for (const Parts& link : links_) {
      if (auto ok = follow(link, 0); !ok) return tl::unexpected(ok.error());
    }
    return {};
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
      const std::string path = root_ + join(real, real.size());
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      if (depth + 1 > k_max_link_depth) return fail(std::string(k_link_too_deep));
      std::string text(k_max_link_text, '\0');
      const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) return fail(fs_error("read", join(real, real.size()), errno));
      text.resize(static_cast<std::size_t>(n));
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
  // Every link written, in archive order.
  std::vector<Parts> links_;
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
    // Data that decodes to more than its entry declares is only found while
    // decoding, but it is a fault of the archive like the ones found when it
    // is opened; the entry's file is gone again by now.
    if (ok.error().message == k_larger_than_declared) {
      return fail(ok.error().wrap("The download isn't a valid .zip"));
    }
    return fail(ok.error().wrap("Couldn't unpack the .zip"));
  }
  return {};
}

}  // namespace kelvra::archive
