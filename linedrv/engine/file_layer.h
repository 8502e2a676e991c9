// The file side of a transfer run: opening a file to send or receive (with
// the Zmodem resume, append and skip rules), closing a received file with the
// time the sender announced, removing folders from names, turning a received
// name into a safe local path, and the file reads and writes that keep
// positions within 32 bits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Positions and sizes are 32-bit: a file of 2 GiB or more is not sent, and a
// receiver never writes past this.
constexpr int64_t kLargestFileSize = INT32_MAX;

// Zmodem file management options (F1 of ZFILE): what the sender asks the
// receiver to do with a file of the same name already there. The low five
// bits are the option; kManageSkipIfAbsent may be added to it.
constexpr int32_t kManageNone = 0;
constexpr int32_t kManageNewerOrLonger = 1;  // ZMNEWL: send if newer or longer
constexpr int32_t kManageCrc = 2;            // ZMCRC: send if the CRC or length differs
constexpr int32_t kManageAppend = 3;         // ZMAPND: add the whole file at the end
constexpr int32_t kManageClobber = 4;        // ZMCLOB: replace it
constexpr int32_t kManageNewer = 5;          // ZMNEW: send if newer
constexpr int32_t kManageDiffer = 6;         // ZMDIFF: send if the time or length differs
constexpr int32_t kManageProtect = 7;        // ZMPROT: never touch it
constexpr int32_t kManageRename = 8;         // ZMCHNG: store under another name
constexpr int32_t kManageMask = 0x1F;
constexpr int32_t kManageSkipIfAbsent = 0x80;  // ZMSKNOLOC: only files already there
// The Zmodem conversion option (F0 of ZFILE) that asks for resume.
constexpr int32_t kConvertResume = 3;        // ZCRESUM

// A received file whose name is taken is stored as "name.1", "name.2" ...
// up to this number.
constexpr int32_t kMostFreeNames = 999;

// Texts of the file layer.
constexpr char kTraceOpening[] = "Opening file %s";
constexpr char kTraceAppending[] = "Appending at offset %ld";
constexpr char kTraceResuming[] = "Resuming at offset %ld";
constexpr char kTraceOpenFailed[] = "Failed to open file";
constexpr char kTraceTooLarge[] = "File of 2 GiB or more not sent: %s";
constexpr char kTraceWriteLimit[] = "File would pass 2 GiB: write refused";
constexpr char kTraceRefusedName[] = "Refused file name %s";
constexpr char kTraceNameTaken[] = "Name taken: storing as %s";
constexpr char kTraceKept[] = "Existing file kept: %s";
constexpr char kTraceNotResumed[] = "Local copy differs: not resumed";
constexpr char kTraceNotRegular[] = "Not a regular file: %s";
constexpr char kTraceStoreFailed[] = "File could not be stored whole: %s";

// What a Zmodem receiver knows of the offered file besides the job's
// announced size (file_size) and time (file_time), and what the open found.
struct ZmodemOffer {
  bool resume = false;     // the sender asked for crash recovery (conversion option 3)
  bool recovery = false;   // option 1014: resume a local copy the sender confirms by CRC
  int32_t management = 0;  // the sender's management option (F1)
  // Asks the sender for the CRC-32 of the first `length` bytes of its file
  // (0: the whole file); false when it gave none. Unset: nothing is asked.
  std::function<bool(int32_t length, uint32_t* crc)> sender_crc;
  // Set to true when the file is skipped because the local copy already is
  // the whole offered file (crash recovery finding it complete, or the same
  // CRC under ZMCRC): the file is here, nothing needed to cross.
  bool* here_whole = nullptr;
};

// Opens the job's file.
//  - Sending: the walker's current file (its full name becomes the job's
//    file name, its size the job's file size), else job.local_path (or the
//    file name); read byte for byte. A file of 2 GiB or more is refused.
//  - Receiving, not Zmodem: job.local_path (or the file name), created anew.
//  - Zmodem receiving: job.local_path under the resume and management rules
//    of `offer` (docs/zmodem.md, "Files already there"): resumed only where
//    the sender asked or confirmed it, else by the management option; a
//    name already taken that no option lets us touch is stored under a free
//    name (job.file_name and local_path change to it). A skipped file leaves
//    status -620.
// Position 0 (or the resume or append offset). A file kept open raises the
// files opened and is followed by a progress check.
// Only regular files are opened, and the open never waits: a name that
// finds a FIFO, a folder or a device is refused with the trace "Not a
// regular file: %s", as a file that cannot be opened.
// 1 when a file is open or was skipped (status -620); 0 on failure (status
// -602 and "Failed to open file", cleanup done; or a progress check stopped
// the run).
int32_t open_file(TransferJob& job, const ZmodemOffer& offer = {});

// Flushes the job's file, sets its modification time to the job's file time
// when known (seconds rounded down to even), closes it and forgets it.
// 0, or for a received file whose flush or close failed (it is not stored
// whole: a full disk, a failing file system) -607, with the trace "File
// could not be stored whole: %s" and the job's status -607 when it was 0.
// A receiver looks at it before it tells the other end the file is in.
int32_t close_and_stamp(TransferJob& job);

// The part of a name after its last "\", "/" or drive colon ("C:"), else the
// whole name.
std::string_view strip_path(std::string_view name);

// The name a sender announces for its current file: without option 1005 the
// part after the last folder; with it, the name as listed with "/" between
// its folders and no drive letter or leading "/" (a peer that keeps paths
// stores it below its own folder).
std::string announced_name(const TransferJob& job);

// Takes a name the other end announced for a file it sends: without option
// 1005 the folders are removed; the name must then be a relative path below
// the receive folder: no absolute name, no drive letter, no "." or ".."
// component, no control character, not empty; "/" and "\" both separate
// folders. Each component is cut to 255 bytes (not inside a UTF-8
// character). On success the job's file name is the checked name (name_text)
// and local_path the place inside the receive folder (the process's current
// folder when the job has none), and the answer is true. A refused name
// traces "Refused file name %s", counts one more refused offer
// (offers_refused) and leaves the job as it was otherwise; the receiver
// skips the file (or ends the run where its protocol cannot skip).
bool take_received_name(TransferJob& job, std::string_view announced);

// The local path a received name would take, or an empty text when the name
// is refused (the rules of take_received_name). `receive_folder` empty: the
// process's current folder.
std::string received_name_path(std::string_view announced, bool keep_path,
                               const std::string& receive_folder, std::string* checked_name = nullptr);

// Writes to the job's file at its current offset: the bytes written. A write
// that would take the file past 2 GiB writes nothing (trace, answer 0); a
// write the file does not take (a full disk, also when it shows only as the
// stream's buffer is emptied) answers short with the trace "File could not
// be stored whole: %s". The protocol reports a short write as it reports
// any (-607).
int32_t write_file_data(TransferJob& job, const void* data, int32_t count);
// Reads from the job's file at its current offset: the bytes read (0 at the
// end or on error).
int32_t read_file_data(TransferJob& job, void* data, int32_t count);
// Moves the job's file to `position`: true when it got there.
bool seek_file(TransferJob& job, int32_t position);

}  // namespace corvane::linedrv
