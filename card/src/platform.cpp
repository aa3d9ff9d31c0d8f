/*
 * Gives the card code one set of environment, path, clock and file calls, with a Windows branch
 * and a POSIX branch picked at compile time behind the same signatures. Reads report failure
 * through a ReadResult status and message rather than throwing, while WriteFileAtomically throws
 * PlatformError and AppendToFile returns false. Atomic writes go to a temporary file beside the
 * target, are flushed, then renamed over it, so the path holds either the old or the new content.
 * On POSIX the containing directory is synced afterwards to make the rename itself durable.
 */
#include "tessera/card/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#endif

namespace tessera::card::platform {

// Tells an unset variable (nullopt) from one set to an empty string; the callers below treat both
// as missing.
std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// An empty directory leaves the name as it is; a separator is added only if the directory lacks
// one, so "/data" and "/data/" both join "x" to "/data/x".
std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;
    }
#if defined(_WIN32)
    // On Windows either slash counts as a trailing separator.
    const char last = directory.back();
    if (last == '\\' || last == '/') {
        return directory + name;
    }
    return directory + "\\" + name;
#else
    if (directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
#endif
}

// Returns an empty string when no base directory is usable; callers must treat that as no default.
std::string DefaultCardDirectory() {
#if defined(_WIN32)
    if (auto base = GetEnvironment("LOCALAPPDATA"); base && !base->empty()) {
        return JoinPath(JoinPath(*base, "tessera"), "cards");
    }
    return {};
#else
    // XDG_DATA_HOME counts only if absolute; a relative value falls through to HOME.
    if (auto base = GetEnvironment("XDG_DATA_HOME"); base && !base->empty() && (*base)[0] == '/') {
        return JoinPath(JoinPath(*base, "tessera"), "cards");
    }
    if (auto home = GetEnvironment("HOME"); home && !home->empty()) {
        // One join with slashes inside the name: HOME=/home/u gives
        // /home/u/.local/share/tessera/cards.
        return JoinPath(*home, ".local/share/tessera/cards");
    }
    return {};
#endif
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The fraction comes from the same time point as the seconds.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    // gmtime_s and gmtime_r take their two arguments in opposite order.
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    // The format yields 27 characters for four-digit years; 96 bytes leave room for wider fields.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long>(micros));
    return text;
}

// Appends, creating the file if needed; binary mode prevents newline translation on Windows.
bool AppendToFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The close result counts too, since buffered data may only be written then; true only if both
    // steps succeed.
    return std::fclose(file) == 0 && written;
}

#if defined(_WIN32)

ReadResult ReadWholeFile(const std::string& path, size_t max_size) {
    ReadResult result;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Only a missing file or path is kNotFound; every other open failure is kError.
        result.status = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                            ? ReadStatus::kNotFound
                            : ReadStatus::kError;
        result.error = "cannot open (error " + std::to_string(code) + ")";
        return result;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        result.error = "cannot size the file";
        return result;
    }
    // Rejected before any allocation or read; a size equal to max_size is allowed.
    if (static_cast<unsigned long long>(size.QuadPart) > max_size) {
        CloseHandle(file);
        result.status = ReadStatus::kTooLarge;
        return result;
    }
    result.data.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file skips ReadFile; got stays 0, which matches the size.
    const BOOL ok =
        result.data.empty() ||
        ReadFile(file, result.data.data(), static_cast<DWORD>(result.data.size()), &got, nullptr);
    CloseHandle(file);
    // A short read is a failure, and the data is cleared so a caller never sees partial content.
    if (!ok || got != result.data.size()) {
        result.data.clear();
        result.error = "cannot read the file";
        return result;
    }
    result.status = ReadStatus::kOk;
    return result;
}

// Process id plus a per-process counter makes the name distinct, and CREATE_NEW fails rather than
// overwrite an existing file.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data) {
    static unsigned counter = 0;
    const std::string temp =
        path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++counter);
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw PlatformError("cannot create " + temp);
    }
    DWORD written = 0;
    // For empty data written stays 0 and matches; the flush puts the data on disk before the name
    // is replaced.
    const BOOL ok = (data.empty() || WriteFile(file, data.data(), static_cast<DWORD>(data.size()),
                                               &written, nullptr)) &&
                    written == data.size() && FlushFileBuffers(file);
    CloseHandle(file);
    // Replaces an existing target, and write-through returns only after the move is flushed; on
    // any failure the temporary is deleted.
    if (!ok || !MoveFileExA(temp.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        throw PlatformError("cannot write " + path);
    }
}

// Any readable attributes count, so a directory exists too.
bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else

namespace {

// Must run before anything else can change errno.
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The parent to sync: "a/b" gives "a", "/b" gives "/", "b" gives ".".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops over partial writes and retries calls interrupted by a signal.
bool WriteAll(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ReadResult ReadWholeFile(const std::string& path, size_t max_size) {
    ReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? ReadStatus::kNotFound : ReadStatus::kError;
        result.error = SystemError(path);
        return result;
    }
    struct stat info {};
    // fstat on the open descriptor, so the checked file is the one read; directories and other
    // non-regular files are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.error = path + ": not a regular file";
        ::close(fd);
        return result;
    }
    // Early rejection by reported size; the loop below checks again as data arrives.
    if (static_cast<unsigned long long>(info.st_size) > max_size) {
        result.status = ReadStatus::kTooLarge;
        ::close(fd);
        return result;
    }
    // Read until end of file rather than trusting the size, which another writer may change.
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = SystemError(path);
            result.data.clear();
            ::close(fd);
            return result;
        }
        if (n == 0) {
            break;
        }
        // With max_size 5000 and a file grown to 6000 bytes, 4096 then 1904 bytes are read and
        // 6000 > 5000 gives kTooLarge.
        result.data.insert(result.data.end(), buffer, buffer + n);
        if (result.data.size() > max_size) {
            result.status = ReadStatus::kTooLarge;
            result.data.clear();
            ::close(fd);
            return result;
        }
    }
    ::close(fd);
    result.status = ReadStatus::kOk;
    return result;
}

// mkstemp replaces the X's with a unique suffix and creates the file exclusively, beside the
// target so the rename stays on one filesystem.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data) {
    std::string temp = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw PlatformError(SystemError("cannot create a temporary file beside " + path));
    }
    const bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int saved_errno = errno;
    if (::close(fd) != 0 || !ok) {
        // If writing or syncing failed their errno is reported; otherwise close failed and its
        // errno stands.
        errno = ok ? errno : saved_errno;
        const std::string message = SystemError("cannot write " + temp);
        ::unlink(temp.c_str());
        throw PlatformError(message);
    }
    // rename replaces the target in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string message = SystemError("cannot replace " + path);
        ::unlink(temp.c_str());
        throw PlatformError(message);
    }
    // Make the rename itself durable; a directory that cannot be synced is not an error.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only when the directory can be opened.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// stat follows symbolic links, so a dangling link reads as not existing.
bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

#endif

}  // namespace tessera::card::platform
