#include "tessera/card/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#endif

namespace tessera::card::platform {

std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;
    }
#if defined(_WIN32)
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

std::string DefaultCardDirectory() {
#if defined(_WIN32)
    if (auto base = GetEnvironment("LOCALAPPDATA"); base && !base->empty()) {
        return JoinPath(JoinPath(*base, "tessera"), "cards");
    }
    return {};
#else
    if (auto base = GetEnvironment("XDG_DATA_HOME"); base && !base->empty() && (*base)[0] == '/') {
        return JoinPath(JoinPath(*base, "tessera"), "cards");
    }
    if (auto home = GetEnvironment("HOME"); home && !home->empty()) {
        return JoinPath(*home, ".local/share/tessera/cards");
    }
    return {};
#endif
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long>(micros));
    return text;
}

bool AppendToFile(const std::string& path, const std::string& text) {
#if !defined(_WIN32)
    // Created for its owner alone: a trace holds the PINs the commands carry.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && done == text.size();
#else
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
#endif
}

#if defined(_WIN32)

namespace {

std::string WindowsError(const std::string& what, DWORD code) {
    return what + " (Windows error " + std::to_string(code) + ")";
}

class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    // Closes now and reports whether closing worked.
    bool Close() {
        const bool ok = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

// A security descriptor whose protected DACL gives the current user full access and nobody
// else any: the Windows form of mode 0600.  Empty when the user's SID cannot be had.
class OwnerOnlySecurity {
  public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool got =
            size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
        CloseHandle(token);
        if (!got) {
            return;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }
    SECURITY_ATTRIBUTES* get() { return ready_ ? &attributes_ : nullptr; }

  private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

bool WriteAll(HANDLE file, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

// Card files are named after their port, COM1.card, and Win32 takes a file name made of a DOS
// device name (COM1 to COM9, LPT1 to LPT9, CON, PRN, AUX, NUL) and an extension for the device
// itself.  Extended-length paths (\\?\C:\...) reach the file: they skip that translation, so
// they must be absolute, with backslashes only.  The folder is made absolute by the system; the
// file name is appended as it is.
std::string FilePath(const std::string& path) {
    if (path.rfind("\\\\?\\", 0) == 0) {
        return path;
    }
    std::string native = path;
    std::replace(native.begin(), native.end(), '/', '\\');
    const size_t slash = native.find_last_of('\\');
    const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    char absolute[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(folder.c_str(), sizeof absolute, absolute, nullptr);
    if (length == 0 || length >= sizeof absolute || name.empty() || name == "." || name == "..") {
        return native;  // the system's own error follows
    }
    std::string full(absolute, length);
    if (full.back() != '\\') {
        full += '\\';
    }
    full += name;
    if (full.rfind("\\\\", 0) == 0) {
        // \\server\share\... or an existing \\?\ or \\.\ path.
        return full[2] == '?' || full[2] == '.' ? full : "\\\\?\\UNC\\" + full.substr(2);
    }
    return "\\\\?\\" + full;
}

// Another process that has the card file open for a moment (a reader at its card reset, a
// virus scanner) makes the replace fail with a sharing error; such holds are short.
bool ReplaceWithRetries(const std::string& from, const std::string& to, DWORD& error) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExA(FilePath(from).c_str(), FilePath(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        error = GetLastError();
        const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                               error == ERROR_LOCK_VIOLATION;
        if (!transient || attempt == 20) {
            return false;
        }
        Sleep(25);
    }
}

}  // namespace

ReadResult ReadWholeFile(const std::string& path, size_t max_size) {
    ReadResult result;
    // Sharing write and delete lets another process replace the card file while it is read:
    // this read keeps the old content, as an open file descriptor does on Linux.
    Handle file(CreateFileA(FilePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        result.status = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                            ? ReadStatus::kNotFound
                            : ReadStatus::kError;
        result.error = WindowsError(path + ": cannot open", code);
        return result;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        result.error = path + ": not a regular file";
        return result;
    }
    // Read until end of file rather than trusting the size, which another writer may change.
    uint8_t buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            result.error = WindowsError(path + ": cannot read", GetLastError());
            result.data.clear();
            return result;
        }
        if (got == 0) {
            break;
        }
        result.data.insert(result.data.end(), buffer, buffer + got);
        if (result.data.size() > max_size) {
            result.status = ReadStatus::kTooLarge;
            result.data.clear();
            return result;
        }
    }
    result.status = ReadStatus::kOk;
    return result;
}

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data) {
    static std::atomic<unsigned> counter{0};
    OwnerOnlySecurity security;
    std::string temp;
    HANDLE created = INVALID_HANDLE_VALUE;
    // CREATE_NEW never opens somebody else's file; a name in use is skipped.
    for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp.%lx%04x",
                      static_cast<unsigned long>(GetCurrentProcessId()), ++counter & 0xFFFF);
        temp = path + suffix;
        created = CreateFileA(FilePath(temp).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    Handle file(created);
    if (!file.valid()) {
        throw PlatformError(
            WindowsError("cannot create a temporary file beside " + path, GetLastError()));
    }
    // FlushFileBuffers puts the content on the device before the rename makes it the card.
    const bool written = WriteAll(file.get(), data) && FlushFileBuffers(file.get());
    const DWORD write_error = GetLastError();
    if (!file.Close() || !written) {
        DeleteFileA(FilePath(temp).c_str());
        throw PlatformError(WindowsError("cannot write " + temp, write_error));
    }
    DWORD error = 0;
    if (!ReplaceWithRetries(temp, path, error)) {
        DeleteFileA(FilePath(temp).c_str());
        throw PlatformError(WindowsError("cannot replace " + path, error));
    }
}

namespace {

// The names WriteFileAtomically gives its temporary files: ".tmp." and then the process id and
// a counter as 5 to 12 hex digits.
bool IsTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size() + 5 || name.size() > prefix.size() + 12 ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class WindowsFileLock final : public FileLock {
  public:
    explicit WindowsFileLock(HANDLE file) : file_(file) {}
    ~WindowsFileLock() override {
        OVERLAPPED at{};
        UnlockFileEx(file_, 0, 1, 0, &at);
        CloseHandle(file_);
    }
    WindowsFileLock(const WindowsFileLock&) = delete;
    WindowsFileLock& operator=(const WindowsFileLock&) = delete;

  private:
    HANDLE file_;
};

}  // namespace

int RemoveStaleTemporaries(const std::string& path) {
    const std::string native = FilePath(path);
    const size_t slash = native.find_last_of('\\');
    const std::string directory = slash == std::string::npos ? "" : native.substr(0, slash + 1);
    const std::string prefix = native.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp.";
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    do {
        const DWORD skipped = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if ((found.dwFileAttributes & skipped) == 0 && IsTemporaryName(found.cFileName, prefix)) {
            names.emplace_back(found.cFileName);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    int removed = 0;
    for (const std::string& name : names) {
        // Without sharing the open fails while anyone has the file open, a save writing it among
        // them; delete-on-close removes it as this handle closes.
        const HANDLE file = CreateFileA(
            (directory + name).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
            nullptr);
        if (file != INVALID_HANDLE_VALUE && CloseHandle(file)) {
            ++removed;
        }
    }
    return removed;
}

LockResult LockFile(const std::string& lock_path, int wait_ms) {
    LockResult result;
    OwnerOnlySecurity security;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // The lock file stays when the lock is released: removing it on Windows could free its
        // name while a waiter still holds the old file open, and then two could lock.
        const HANDLE file =
            CreateFileA(FilePath(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            result.error = WindowsError("cannot open the lock file " + lock_path, GetLastError());
            return result;
        }
        if (GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            result.error = lock_path + ": the lock file is not a regular file";
            return result;
        }
        OVERLAPPED at{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            result.status = LockStatus::kLocked;
            result.lock = std::make_unique<WindowsFileLock>(file);
            return result;
        }
        const DWORD code = GetLastError();
        CloseHandle(file);
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            result.error = WindowsError("cannot lock " + lock_path, code);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.status = LockStatus::kBusy;
            return result;
        }
        Sleep(10);
    }
}

bool FileExists(const std::string& path) {
    return GetFileAttributesA(FilePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

#else

namespace {

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What mkstemp puts in place of XXXXXX: six letters and digits.
bool IsTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void PauseMilliseconds(int ms) {
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// A new temporary file beside path, locked: the lock marks it as a save in progress until the
// rename, so that RemoveStaleTemporaries leaves it alone.  A cleanup in another process can take
// the file for a stale one in the moment between its creation and the lock; a file whose name is
// gone once it is locked is given up for another.  Where files cannot be locked the file is
// used unlocked.  Returns the descriptor, or -1 with errno.
int CreateLockedTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        temp = path + ".tmp.XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return fd;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
            SameFile(opened, named)) {
            return fd;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

class PosixFileLock final : public FileLock {
  public:
    PosixFileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixFileLock() override {
        // Removed while still held: a process waiting on this file then finds that the name
        // has gone and takes a new file (see LockFile), so no two holders are ever left.
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    PosixFileLock(const PosixFileLock&) = delete;
    PosixFileLock& operator=(const PosixFileLock&) = delete;

  private:
    std::string path_;
    int fd_;
};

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
    // Opening a FIFO or a device for reading can wait without end (for a writer, a carrier);
    // O_NONBLOCK makes the open return at once, and fstat of the opened descriptor, not of the
    // name, decides whether it is a file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? ReadStatus::kNotFound : ReadStatus::kError;
        result.error = SystemError(path);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.error = path + ": not a regular file";
        ::close(fd);
        return result;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        result.error = SystemError(path);
        ::close(fd);
        return result;
    }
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

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data) {
    std::string temp;
    const int fd = CreateLockedTemporary(path, temp);
    if (fd < 0) {
        throw PlatformError(SystemError("cannot create a temporary file beside " + path));
    }
    // The lock stays with the duplicate descriptor, which outlives the checked close of the
    // written one, until the rename.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const auto release = [held] {
        if (held >= 0) {
            ::close(held);
        }
    };
    const bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    const int saved_errno = errno;
    if (::close(fd) != 0 || !ok) {
        errno = ok ? errno : saved_errno;
        const std::string message = SystemError("cannot write " + temp);
        ::unlink(temp.c_str());
        release();
        throw PlatformError(message);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string message = SystemError("cannot replace " + path);
        ::unlink(temp.c_str());
        release();
        throw PlatformError(message);
    }
    release();
    // Make the rename itself durable; a directory that cannot be synced is not an error.
    const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

int RemoveStaleTemporaries(const std::string& path) {
    const std::string directory = DirectoryOf(path);
    const std::string prefix = NameOf(path) + ".tmp.";
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (IsTemporaryName(entry->d_name, prefix)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(listing);
    }
    int removed = 0;
    for (const std::string& name : names) {
        const std::string file = JoinPath(directory, name);
        // O_NOFOLLOW: a link of that name is nothing a save made; O_NONBLOCK: nor is a FIFO.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        // A save holds its file locked until the rename; the name must still lead to the locked
        // file, and not to one that a new save has just made under it.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            SameFile(opened, named) && ::unlink(file.c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

LockResult LockFile(const std::string& lock_path, int wait_ms) {
    LockResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const int fd =
            ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            result.error = SystemError("cannot open the lock file " + lock_path);
            return result;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            result.error = lock_path + ": the lock file is not a regular file";
            return result;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The holder before may have removed the file between this open and the lock: a
            // lock on a file that has lost its name excludes nobody, so take the current one.
            struct stat named {};
            if (::stat(lock_path.c_str(), &named) == 0 && SameFile(opened, named)) {
                result.status = LockStatus::kLocked;
                result.lock = std::make_unique<PosixFileLock>(lock_path, fd);
                return result;
            }
            ::close(fd);
        } else {
            const int error = errno;
            ::close(fd);
            if (error != EWOULDBLOCK && error != EINTR) {
                errno = error;
                result.error = SystemError("cannot lock " + lock_path);
                return result;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.status = LockStatus::kBusy;
            return result;
        }
        PauseMilliseconds(10);
    }
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

#endif

}  // namespace tessera::card::platform
