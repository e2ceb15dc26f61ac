// The telemetry outbox: an on-disk queue of telemetry lines in one folder.
//
// `append` numbers each accepted line (`listen::accepted`) with the next `seq` and adds it to
// pending.jsonl; `seal` moves the pending lines into batch files of at most 2,000 lines or
// 450,000 bytes in the folder `batches`, named by random UUIDs, and drops batches beyond the
// retention limits; `batches` lists them oldest first and `body` builds the upload text of
// one. `activate` makes an account the owner of the queued data, clearing it when the owner
// changes. The outbox never talks to the network.
//
// Files in the folder: pending.jsonl (appended lines), seq (the last number handed out, as
// decimal text), owner (the owning account's identifier, byte for byte) and batches/.
// A seal is staged in the folder "sealing" and committed by moving pending.jsonl aside, so a
// crash at any moment leaves every line in exactly one place; `open` finishes or undoes an
// interrupted seal.
//
// The outbox does no locking: the program makes every call under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_core::outbox {

inline constexpr std::string_view kPendingFile = "pending.jsonl";
inline constexpr std::string_view kSeqFile = "seq";
inline constexpr std::string_view kOwnerFile = "owner";
inline constexpr std::string_view kBatchesFolder = "batches";
inline constexpr std::string_view kBatchExtension = ".jsonl";

// Limits of one batch.
inline constexpr std::size_t kBatchMaxLines = 2000;
inline constexpr std::size_t kBatchMaxBytes = 450000;
// Retention of sealed batches: total size (50 MiB) and age (29 days).
inline constexpr std::uint64_t kRetentionBytes = 52428800;
inline constexpr std::int64_t kRetentionSeconds = 2505600;

using WallClock = std::function<TimeStamp()>;

// The file of batch `name` in the outbox folder `dir`: dir/batches/<name>.jsonl.
std::filesystem::path batch_path(const std::filesystem::path& dir, std::string_view name);

class Outbox {
 public:
  // Opens the outbox in `dir`, creating it and its batches folder when missing (a failure
  // there shows up in the first write instead). `seq` comes from the seq file: surrounding
  // white space is ignored and an optional sign allowed; a missing file, or text that is not
  // a 64-bit decimal number, starts numbering from 0. Never fails. `clock` gives the wall
  // time that retention measures ages against.
  static Outbox open(std::filesystem::path dir, WallClock clock = wall_now);

  const std::filesystem::path& dir() const { return dir_; }
  // The last sequence number handed out.
  std::int64_t seq() const { return seq_; }

  // Queues one line. False, with nothing written, when `listen::accepted` refuses it;
  // otherwise the line gets the next `seq` (the number after the largest one restarts at 1),
  // the seq file is saved and the line, keys sorted, is appended. An error means the line was
  // not queued; its number is never handed out again.
  Result<bool> append(json::Value event);

  // Moves every whole pending line into new batch files and applies retention. A line that
  // is not a whole JSON object (cut short by a crash or a full disk, or with a zero-filled
  // tail) is left out. A pending file that exists but cannot be read is left as it is and
  // logged; retention still runs and the seal succeeds. On an error no pending line has moved.
  // The pending file is read a piece at a time: a seal holds one batch and one line in memory,
  // however many lines wait.
  Result<void> seal();

  // Names of the sealed batches, oldest first (by modification time, then by name).
  std::vector<std::string> batches() const;

  // The upload text of batch `name`: {"batchId":…,"deviceId":…,"sentAt":…,"samples":[…]} with
  // the batch's non-empty lines spliced in as stored. Fails when the batch cannot be read.
  Result<std::string> body(std::string_view name, std::string_view device_id,
                           std::string_view sent_at) const;

  // Deletes the pending lines and every sealed batch, ignoring failures; seq and owner stay.
  void clear();

  // Makes `owner` the account of the queued data: when the owner file is missing or holds
  // anything else, the queue is cleared first. Then writes the owner file.
  Result<void> activate(std::string_view owner);

 private:
  Outbox(std::filesystem::path dir, WallClock clock);
  // Drops sealed batches beyond the total size or age limit, newest kept first.
  void apply_retention();

  std::filesystem::path dir_;
  std::int64_t seq_ = 0;
  WallClock clock_;
};

}  // namespace kestrova_core::outbox
