// Files on Windows: handles opened by their UTF-16 paths and shared for
// reading, deleting and renaming as POSIX descriptors would be, positioned
// reads through OVERLAPPED offsets, and MoveFileExW for the atomic move.
// windows.h comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace kelvra::platform {
namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD k_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one call reads or writes.
constexpr std::size_t k_piece = 1u << 30;

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) return fail(windows::last_win32_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> File::read(std::span<std::uint8_t> into) {
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min(into.size(), k_piece));
  if (!::ReadFile(handle_of(handle_), into.data(), wanted, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(windows::last_win32_error());
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
  // A positioned read moves the position of a handle opened for plain reads;
  // it is put back, so reads at offsets and reads in order can mix.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    return fail(windows::last_win32_error());
  }
  struct Restore {
    HANDLE handle;
    LARGE_INTEGER position;
    ~Restore() { ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN); }
  } restore{handle_of(handle_), position};
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min(into.size(), k_piece));
  if (!::ReadFile(handle_of(handle_), into.data(), wanted, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(windows::last_win32_error());
  }
  return static_cast<std::size_t>(got);
}

Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), k_piece));
    if (!::WriteFile(handle_of(handle_), bytes.data(), piece, &written, nullptr)) {
      return fail(windows::last_win32_error());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> File::flush_to_disk() {
  if (!::FlushFileBuffers(handle_of(handle_))) return fail(windows::last_win32_error());
  return {};
}

Result<void> File::close() {
  const std::intptr_t handle = std::exchange(handle_, -1);
  if (handle != -1 && !::CloseHandle(handle_of(handle))) return fail(windows::last_win32_error());
  return {};
}

Result<File> open_for_reading(const fs::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, k_share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Opening a folder is refused with "access denied"; say what it is.
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(windows::win32_error(ERROR_DIRECTORY));
    }
    return fail(windows::win32_error(code));
  }
  File file(reinterpret_cast<std::intptr_t>(handle));
  // A pipe or a device of that name is not read: a read could wait for ever.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return fail("Not a regular file");
  return file;
}

Result<File> create_for_writing(const fs::path& path, bool follow_links, unsigned unix_mode) {
  (void)unix_mode;
  // Without following, a link (a reparse point) at the path is opened itself
  // and then refused, rather than written through.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, k_share, nullptr, OPEN_ALWAYS, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows::last_win32_error());
  File file(reinterpret_cast<std::intptr_t>(handle));
  if (!follow_links) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return fail(windows::last_win32_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail(windows::win32_error(ERROR_CANT_ACCESS_FILE));
    }
  }
  // Emptied only once it is known to be the file itself.
  if (!::SetEndOfFile(handle)) return fail(windows::last_win32_error());
  return file;
}

Result<File> create_new_file(const fs::path& path, unsigned unix_mode) {
  (void)unix_mode;
  // CREATE_NEW fails on any name that is taken, a link included.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, k_share, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows::last_win32_error());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<void> copy_over(const fs::path& from, const fs::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return fail(windows::last_win32_error());
  return {};
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(windows::last_win32_error());
  }
  return {};
}

Result<void> flush_folder(const fs::path&) {
  // NTFS journals its folder entries, and replace_file's move already waits
  // until it is on the disk.
  return {};
}

Result<void> link_or_move(const fs::path& from, const fs::path& to) {
  if (!::DeleteFileW(to.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(windows::last_win32_error());
  }
  if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return {};
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(windows::last_win32_error());
  }
  return {};
}

Result<fs::path> make_temp_folder(std::string_view prefix) {
  constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t noise[8];
    if (auto filled = fill_random(noise); !filled) return fail(filled.error());
    std::string name(prefix);
    for (const std::uint8_t byte : noise) name += k_letters[byte % k_letters.size()];
    const fs::path folder = temp_dir() / windows::widen(name);
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(windows::last_win32_error());
  }
  return fail(windows::win32_error(ERROR_ALREADY_EXISTS));
}

std::string path_text(const fs::path& path) { return windows::narrow(path.native()); }

std::string generic_path_text(const fs::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return windows::narrow(text);
}

fs::path path_from_text(std::string_view text) { return fs::path(windows::widen(text)); }

Result<void> fill_random(std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<ULONG>(std::min(bytes.size(), k_piece));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, bytes.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(fmt::format("NTSTATUS 0x{:08X}", static_cast<unsigned long>(status)));
    }
    bytes = bytes.subspan(piece);
  }
  return {};
}

}  // namespace kelvra::platform
