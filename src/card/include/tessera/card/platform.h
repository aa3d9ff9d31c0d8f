// The only place where the card and its reader libraries call the operating system: files,
// environment, the per-user data directory and the wall clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "tessera/card/bytes.h"

namespace tessera::card::platform {

class PlatformError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::optional<std::string> GetEnvironment(const char* name);

enum class ReadStatus { kOk, kNotFound, kTooLarge, kError };

struct ReadResult {
    ReadStatus status = ReadStatus::kError;
    Bytes data;
    std::string error;  // for kError: what the system said
};

// Reads the whole file if it holds at most max_size bytes.
ReadResult ReadWholeFile(const std::string& path, size_t max_size);

// Replaces the file's content so that a crash at any moment leaves either the old or the new
// content: a temporary file beside it is written, flushed to the device and renamed over it.
// The new file is readable and writable by its owner only.  The temporary file is held (locked,
// or on Windows open without sharing) while it is written, so that RemoveStaleTemporaries leaves
// it alone.  Throws PlatformError.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data);

// Removes the temporary files that saves of path (WriteFileAtomically) left behind when they
// were killed before their rename: the files beside path named as its temporary files are named
// that no save holds.  Anything else, other cards' temporary files among them, stays.  Returns
// how many were removed.
int RemoveStaleTemporaries(const std::string& path);

// An exclusive advisory lock on a lock file, held until the object is destroyed.  Locks are held
// by open files, not by processes: two opens in one process exclude each other too.
class FileLock {
  public:
    virtual ~FileLock() = default;
};

enum class LockStatus { kLocked, kBusy, kError };

struct LockResult {
    LockStatus status = LockStatus::kError;
    std::unique_ptr<FileLock> lock;  // for kLocked
    std::string error;               // for kError: what the system said
};

// Takes the lock on lock_path, creating the file (owner-only) when missing; while another holder
// has it, tries again until wait_ms have passed (then kBusy).  The system releases the lock of a
// holder that dies.  On POSIX systems the lock file is removed when the lock is released (one
// left by a dead holder is taken over); on Windows it stays.
LockResult LockFile(const std::string& lock_path, int wait_ms);

bool FileExists(const std::string& path);

// Appends text to a file, creating it when missing; false when that failed.
bool AppendToFile(const std::string& path, const std::string& text);

// The per-user directory that holds the virtual cards: $XDG_DATA_HOME/tessera/cards, else
// ~/.local/share/tessera/cards (Windows: %LOCALAPPDATA%\tessera\cards).  Empty when unknown.
std::string DefaultCardDirectory();

std::string JoinPath(const std::string& directory, const std::string& name);

// The current time in UTC as 2024-05-01T12:34:56.789012Z.
std::string UtcTimestamp();

}  // namespace tessera::card::platform
