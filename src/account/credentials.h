// The credentials store: one small JSON file per user holding the result of
// the last browser sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/env.h"
#include "os/files.h"
#include "text/error.h"

namespace tw::account {

// The stored sign-in state. Members are written in this order.
struct credentials {
  std::string Base;      // "base": the origin the tokens were issued for
  std::string ClientID;  // "client_id"
  std::string Token;     // "token": the access token
  std::string Refresh;   // "refresh_token"
  std::int64_t Expires = 0;  // "expires_at": Unix seconds
};

// The file's path: the per-user configuration folder, "tarnwick",
// "credentials.json". Fails only when that folder cannot be determined.
result<std::string> configPath(const os::environment& env);

// The most a record's file may hold: what readCredentials reads and save
// writes. Replies within their 1 MiB cap make at most about 12 MiB (the
// client identifier from one reply and both tokens from another, each byte
// escaped as six at worst), which leaves room for an origin of a megabyte
// as well; save refuses anything larger rather than write what would not
// read back.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{20} << 20;

// The longest wait for the record's lock. A holder keeps it for one
// exchange with the service at most (a renewal or a revocation, within the
// HTTP client's limit of 60 seconds) and a save, so this outlasts any live
// holder.
inline constexpr std::chrono::milliseconds kLockWait{70000};

// Whether lockRecord makes a missing "tarnwick" folder (before a save) or
// fails with errorKind::NotFound (where no folder means no record).
enum class folderMissing { Make, Fail };

// The record's lock: an advisory lock on "credentials.json.lock" beside the
// file, held by every run that changes the record, from the moment it
// decides to until the change is on disk. It serialises renewals, sign-in
// and sign-out among processes; a run that only reads a record that is not
// due never takes it. Released when the object goes.
class recordLock {
 public:
  // Makes the next save ready before its content is known: leftovers of
  // killed saves are deleted at once (no other save can be under way while
  // the lock is held) and the temporary file is created with room for
  // reserve bytes, so an unwritable folder or a full disk fails here.
  status prepareSave(std::size_t reserve);

  // Writes the whole record through the prepared temporary file (prepared
  // now when there is none) and renames it over the file in one step, with
  // interrupts held off meanwhile: a failed save leaves the old record and
  // no temporary file. A record that encodes to more than kMaxRecordBytes
  // fails before anything is written. Errors of the file system come back
  // unchanged.
  status save(const credentials& record);

 private:
  friend result<recordLock> lockRecord(const os::environment& env, std::chrono::milliseconds wait,
                                       folderMissing missing);
  std::string path_;
  files::fileLock lock_;
  std::optional<files::pendingReplace> pending_;
};

// Takes the record's lock, waiting up to wait for another holder ("lock
// PATH: timed out after 70s"), creating the folder (0700) first or not as
// missing says.
result<recordLock> lockRecord(const os::environment& env, std::chrono::milliseconds wait,
                              folderMissing missing);

// Writes the whole record under its lock: the folder made when needed, the
// lock waited for up to wait, then recordLock::save.
status save(const os::environment& env, const credentials& record,
            std::chrono::milliseconds wait = kLockWait);

// Deletes every temporary file that a killed save left beside the record:
// they hold tokens too.
status removeLeftoverSaves(const os::environment& env);

// Reads the record back: a regular file of at most kMaxRecordBytes, opened
// without waiting (a FIFO, device, folder or larger file fails at once).
// The folder's, the file system's and the decoder's errors come back
// unchanged (a missing file is errorKind::NotFound).
result<credentials> readCredentials(const os::environment& env);

// The file form: compact JSON, the five members in order, no line feed;
// "<", ">", "&", U+2028 and U+2029 escaped as \u sequences.
std::string encodeCredentials(const credentials& record);

// Reads the file form leniently: one JSON value, white space around it;
// member names matched without regard to ASCII case, the last of repeated
// members winning, null or missing members as empty; null as an empty
// record. A member of the wrong type, an expiry that is not a whole int64,
// or a value that is not an object fails.
result<credentials> decodeCredentials(std::string_view text);

}  // namespace tw::account
