// The entry points' common front: accepted options, option parsing, the
// runner registry, the job every run starts from, and the ten entries.
#include "linedrv/engine/entries.h"

#include <atomic>
#include <initializer_list>
#include <new>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "platform/paths.h"

namespace corvane::linedrv {
namespace {

// Gives an entry's index in g_runners and in engine_entry's table; the modulo keeps every value in
// range, and Count (10) lands on slot 0.
size_t slot(EngineEntry entry) { return static_cast<size_t>(entry) % kEngineEntryCount; }

bool in(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes)
    if (c == code) return true;
  return false;
}

bool is_management(int32_t code) { return code >= kOptionManageFirst && code <= kOptionManageLast; }

// Options 1018 to 1023 give the management option sent to the receiver.
int32_t management_of(int32_t code) {
  // Indexed by the code less 1018: 1018 gives 1, 1020 gives index 2 and so 4, 1023 gives 5. It is
  // only reached after is_management, so the index stays within 0 to 5.
  static constexpr int32_t kManagement[] = {1, 3, 4, 6, 7, 5};
  return kManagement[code - kOptionManageFirst];
}

// Only 1007 and 1016 carry a value; parse_options reads it from the element after the code.
bool takes_value(int32_t code) { return code == kOptionAbortKey || code == kOptionStartTimeout; }

// One atomic slot per entry. Registration on one thread and lookup on another each see a whole
// pointer. A slot is null until a protocol registers.
std::atomic<const ProtocolRunner*> g_runners[kEngineEntryCount] = {};

// What a job still holds once the run has returned, freed without touching
// the line (the runs clean up themselves; this is for a run that did not).
void release(TransferJob& job) {
  // close_and_stamp can set the job's status when a received file was not wholly stored. This runs
  // before run_entry takes its answer, so such a failure still becomes the answer.
  if (job.file != nullptr) close_and_stamp(job);
  job.block.reset();
  if (job.file_list != nullptr) destroy_walker(job.file_list);
  job.file_list = nullptr;
}

// With nothrow new, running out of memory gives nullptr and not an exception; run_entry answers
// kNoTransferMemory for that.
std::unique_ptr<TransferJob> make_plain_job() { return std::unique_ptr<TransferJob>(new (std::nothrow) TransferJob); }

}  // namespace

bool option_accepted(EngineEntry entry, int32_t code) {
  // 1001 is accepted by every entry before the switch looks at the entry.
  if (code == kOptionIgnored) return true;
  switch (entry) {
    case EngineEntry::KermitSend:
      return in(code, {1002, 1003, 1004, 1005, 1006, 1007, 1009});
    case EngineEntry::KermitReceive:
      return in(code, {1003, 1004, 1005, 1006, 1007});
    case EngineEntry::XmodemSend:
      return in(code, {1006, 1007, 1008, 1016});
    case EngineEntry::XmodemReceive:
      return in(code, {1006, 1007, 1008});
    case EngineEntry::Xmodem1kSend:
      return in(code, {1006, 1007, 1011, 1016});
    case EngineEntry::Xmodem1kReceive:
      return in(code, {1006, 1007, 1011});
    case EngineEntry::YmodemSend:
      return in(code, {1005, 1006, 1007, 1009, 1011, 1016});
    case EngineEntry::YmodemReceive:
      return in(code, {1005, 1006, 1007, 1011});
    case EngineEntry::ZmodemSend:
      // Zmodem send also takes the six management codes, 1018 to 1023.
      return in(code, {1005, 1006, 1007, 1009, 1014, 1017}) || is_management(code);
    case EngineEntry::ZmodemReceive:
      return in(code, {1005, 1006, 1007, 1014, 1015});
    case EngineEntry::Count:
      break;
  }
  return false;
}

// Parsing starts from a default TransferOptions, and *out is written only once the whole list is
// accepted. For example, {1007, 27, 1006, 0} sets abort key 27 and carrier watch, then stops at 0.
int32_t parse_options(EngineEntry entry, const int32_t* list, TransferOptions* out) {
  TransferOptions o;
  for (const int32_t* p = list; p != nullptr && *p != kOptionEnd; ++p) {
    const int32_t code = *p;
    // The first code the entry refuses ends parsing, before any later code is looked at.
    if (!option_accepted(entry, code)) return kBadOption;
    int32_t value = 0;
    // p stays on the value, so the loop's ++p steps past it to the next code.
    if (takes_value(code)) value = *++p;
    switch (code) {
      case kOptionKermitEighthBit: o.kermit_eighth_bit = true; break;
      case kOptionKermitSevenBit: o.seven_bit = true; break;
      case kOptionKermitNoRepeat: o.no_repeat = true; break;
      case kOptionKeepPath: o.keep_path = true; break;
      case kOptionCarrierWatch: o.carrier_watch = true; break;
      case kOptionAbortKey:
        o.abort_key_given = true;
        o.abort_key = value;
        break;
      case kOptionXmodemChecksum: o.checksum = true; break;
      case kOptionDescend: o.descend = true; break;
      case kOptionStreaming: o.streaming = true; break;
      case kOptionZmodemResume: o.resume = true; break;
      case kOptionZmodemHoldInput: o.hold_input = true; break;
      case kOptionStartTimeout: o.answer_timeout_ms = value; break;
      case kOptionZmodemNoWindow: o.no_window = true; break;
      default:
        // When several management codes are given, the last one wins. 1001 falls here and sets
        // nothing.
        if (is_management(code)) o.management = management_of(code);
        break;  // 1001
    }
    // For {1016, 0}, the 0 was taken as the value, so the loop's ++p would step past the
    // terminator; stopping here prevents that.
    if (takes_value(code) && value == kOptionEnd) break;  // the value was the list's last element
  }
  if (out != nullptr) *out = o;
  return 0;
}

// Only the Xmodem-1K and Ymodem entries look at options: 1011 gives their streaming kinds. Zmodem,
// and Count, fall through to kKindZmodem.
uint8_t entry_kind(EngineEntry entry, const TransferOptions& options) {
  switch (entry) {
    case EngineEntry::KermitSend:
    case EngineEntry::KermitReceive: return kKindKermit;
    case EngineEntry::XmodemSend:
    case EngineEntry::XmodemReceive: return kKindXmodem;
    case EngineEntry::Xmodem1kSend:
    case EngineEntry::Xmodem1kReceive: return options.streaming ? kKindXmodem1kG : kKindXmodem1k;
    case EngineEntry::YmodemSend:
    case EngineEntry::YmodemReceive: return options.streaming ? kKindYmodemG : kKindYmodem;
    case EngineEntry::ZmodemSend:
    case EngineEntry::ZmodemReceive:
    case EngineEntry::Count: break;
  }
  return kKindZmodem;
}

bool entry_sends(EngineEntry entry) {
  switch (entry) {
    case EngineEntry::KermitSend:
    case EngineEntry::XmodemSend:
    case EngineEntry::Xmodem1kSend:
    case EngineEntry::YmodemSend:
    case EngineEntry::ZmodemSend: return true;
    default: return false;
  }
}

bool entry_takes_file_name(EngineEntry entry) {
  return entry == EngineEntry::XmodemReceive || entry == EngineEntry::Xmodem1kReceive;
}

const ProtocolRunner* register_protocol_runner(EngineEntry entry, const ProtocolRunner* runner) {
  // It answers the runner it replaced, so a caller can put that one back later.
  return g_runners[slot(entry)].exchange(runner);
}

const ProtocolRunner* protocol_runner(EngineEntry entry) { return g_runners[slot(entry)].load(); }

int32_t run_entry(EngineEntry entry, const EntryCall& call) {
  TransferOptions options;
  // Options are checked first, so a bad list answers -7 even when no runner is registered or the
  // port is null. No job is made before all three checks pass.
  if (parse_options(entry, call.options, &options) != 0) return kBadOption;
  const ProtocolRunner* runner = protocol_runner(entry);
  if (runner == nullptr || runner->run == nullptr) return kEngineNotBuilt;
  if (call.port == nullptr) return kOperationNotSupported;

  // A runner's factory can supply a job type derived from TransferJob with its own defaults.
  std::unique_ptr<TransferJob> made = runner->make_job != nullptr ? runner->make_job() : make_plain_job();
  if (made == nullptr) return kNoTransferMemory;
  TransferJob& job = *made;
  job.port = call.port;
  job.trace = call.trace;
  job.status_hook = call.status;
  job.kind = entry_kind(entry, options);
  job.sending = entry_sends(entry) ? 1 : 0;
  job.strip_path = options.keep_path ? 0 : 1;
  job.carrier_watch = options.carrier_watch ? 1 : 0;
  // An explicit 1007 value wins; otherwise the process-wide default is read now, once per run.
  job.abort_key = options.abort_key_given ? options.abort_key : default_abort_key();
  job.file_size = 0;
  job.files_opened = 0;
  job.options = options;
  job.receive_folder = call.receive_folder;
  if (entry_takes_file_name(entry)) {
    // A null text becomes an empty name, and local_path is then left empty.
    job.name_text = call.text != nullptr ? call.text : "";
    job.file_name = job.name_text.c_str();
    // The host names this file itself: a relative name lies in the receive
    // folder when there is one, as the names senders give do.
    if (!job.name_text.empty()) {
      job.local_path = platform::map_path(job.name_text);
      // A mapped name that starts with '/' is kept as it is; otherwise it is placed under the
      // mapped receive folder.
      if (!call.receive_folder.empty() && job.local_path.front() != '/')
        job.local_path = platform::map_path(call.receive_folder) + "/" + job.local_path;
    }
  }
  if (job.sending) {
    // Ymodem takes 1009 without descending: its names travel without folders.
    const bool descend = options.descend && entry != EngineEntry::YmodemSend;
    // Only senders get a walker; open_file takes each name, path and size from it.
    job.file_list = make_walker(call.text, descend);
  }
  // From here every wait on the port goes through call_idle_hook, so a stop request ends the run's
  // waits.
  call.port->idle_hook = call_idle_hook;

  // The run leaves its result in job.status and job.files_opened.
  runner->run(job);

  if (job.kind == kKindKermit || entry == EngineEntry::XmodemSend || entry == EngineEntry::XmodemReceive ||
      entry == EngineEntry::Xmodem1kSend || entry == EngineEntry::Xmodem1kReceive) {
    // An Xmodem run that ended well has had its EOT confirmed, a Kermit run
    // its B acknowledged: the line dropping at this last report does not
    // undo the transfer.
    report_run_end(job, job.status == 0);
  }
  release(job);
  // For example, status 0 with two files opened answers 2, while status -618 answers -618 however
  // many files were opened.
  return job.status != 0 ? job.status : job.files_opened;
}

namespace {
int32_t call_entry(EngineEntry entry, PortObject* port, const char* text, TraceHook trace, StatusHook status,
                   const int32_t* options) {
  // receive_folder stays empty here, so the ten C-style entries receive into the current folder.
  EntryCall call;
  call.port = port;
  call.text = text;
  call.trace = trace;
  call.status = status;
  call.options = options;
  return run_entry(entry, call);
}
}  // namespace

// Each expansion defines one public entry function that only forwards its arguments to call_entry.
#define CORVANE_ENGINE_ENTRY(function, entry)                                                             \
  int32_t function(PortObject* port, const char* text, TraceHook trace, StatusHook status,              \
                   const int32_t* options) {                                                              \
    return call_entry(EngineEntry::entry, port, text, trace, status, options);                           \
  }
CORVANE_ENGINE_ENTRY(kermit_send, KermitSend)
CORVANE_ENGINE_ENTRY(kermit_receive, KermitReceive)
CORVANE_ENGINE_ENTRY(xmodem_send, XmodemSend)
CORVANE_ENGINE_ENTRY(xmodem_receive, XmodemReceive)
CORVANE_ENGINE_ENTRY(xmodem1k_send, Xmodem1kSend)
CORVANE_ENGINE_ENTRY(xmodem1k_receive, Xmodem1kReceive)
CORVANE_ENGINE_ENTRY(ymodem_send, YmodemSend)
CORVANE_ENGINE_ENTRY(ymodem_receive, YmodemReceive)
CORVANE_ENGINE_ENTRY(zmodem_send, ZmodemSend)
CORVANE_ENGINE_ENTRY(zmodem_receive, ZmodemReceive)
#undef CORVANE_ENGINE_ENTRY

ProtocolEntry engine_entry(EngineEntry entry) {
  // The order must match EngineEntry's declaration order, because slot(entry) indexes this table.
  static constexpr ProtocolEntry kEntries[kEngineEntryCount] = {
      kermit_send,   kermit_receive,   xmodem_send,  xmodem_receive, xmodem1k_send,
      xmodem1k_receive, ymodem_send, ymodem_receive, zmodem_send,  zmodem_receive,
  };
  return kEntries[slot(entry)];
}

}  // namespace corvane::linedrv
