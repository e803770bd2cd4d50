// The task pipe: the records a task running in a process of its own (the child) and the
// process that controls it (the host) exchange over two connections (stream sockets or
// pipes), one each way.
//
// Record format (every integer little-endian):
//   uint32 length   bytes that follow (the type byte and the payload), 1 .. MaxRecordSize
//   uint8  type     TPipeRecordType
//   payload         fields in the order listed below; a text is a uint32 byte count and
//                   its bytes (UTF-8, no terminator); a bool is one byte, 0 or 1; a
//                   float is its IEEE 754 bits as a uint32.
// A record whose payload is shorter or longer than its type asks for, whose text runs
// past its end, or whose type or length is unknown is damaged: the reader refuses it
// (AVERROR_INVALIDDATA) and the connection is given up. The end of the stream at a record
// boundary is the other side's clean end (AVERROR_EOF); inside a record it is damage.
//
// Host to child:
//   ptSettings   int64 stats period µs, int32 read time-out ms, int32 write time-out ms,
//                int32 thread share, bool rate emulation on the fly, int32 the host's
//                log level (TLogLevel); sent before the command and again whenever one
//                of them changes.
//   ptCommand    text: the task's command line. The child parses it and answers ptParsed.
//   ptRun        start the parsed task.
//   ptPause, ptResume, ptStep   run control, as the task's own operations.
//   ptStop       bool abort: false stops the task so that its files are finished; true
//                ends the child at once.
//   The end of the host's pipe stops a task that still runs and ends the child.
// Child to host:
//   ptParsed     int32 result of the parse (0 or a negative error), text: its messages,
//                int32 the task's log level (library scale, ThreadLogLevelUnset when
//                none), then three lists, each a uint32 count and that many texts:
//                the local output files that do not exist yet (the run will create
//                them), the URLs of the inputs and those of the outputs.
//   ptProgress   the figures of the task's progress event: int32 file index, int32
//                frame number, int32 fps, float quality, float bit rate, int64 current
//                size, int64 current duration µs, int64 total duration µs.
//   ptLog        int32 level (TLogLevel), int32 task index in the child (-1: none),
//                text: the line with its reporter, without time, thread or level.
//   ptTerminated bool finished, bool exception, int32 the child's exit code, text: the
//                task's fatal message. The child ends after it.
//
// Threads: a TPipeSender may be used from any thread (a lock keeps each record whole);
// ReadRecord belongs to the one thread that reads its descriptor. Ownership: the
// descriptors stay their caller's.
#pragma once

#include "ThreadAnnotations.h"

#include <cstdint>
#include <string>
#include <vector>

enum TPipeRecordType : uint8_t {
  ptSettings = 1,
  ptCommand,
  ptRun,
  ptPause,
  ptResume,
  ptStep,
  ptStop,
  ptParsed,
  ptProgress,
  ptLog,
  ptTerminated,
};

// Longest record accepted (the length field's value). A log line that would not fit is
// cut by its sender; a longer command line is refused by the host before it is sent.
constexpr uint32_t MaxRecordSize = 1 << 20;

struct TPipeSettings {
  int64_t StatsPeriod = 500000;
  int32_t ReadTimeout = 30000;
  int32_t WriteTimeout = 30000;
  int32_t ThreadShare = 0;
  bool RateEmu = false;
  int32_t LogLevel = 5;
  bool operator==(const TPipeSettings &) const = default;
};

struct TPipeParsed {
  int32_t Result = 0;
  std::string Message;
  int32_t LogLevel = 0;
  std::vector<std::string> NewOutputs;
  std::vector<std::string> Inputs, Outputs;
};

struct TPipeProgress {
  int32_t FileIndex = 0;
  int32_t FrameNumber = 0;
  int32_t FPS = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;
  int64_t TotalDuration = 0;
};

struct TPipeLog {
  int32_t Level = 0;
  int32_t TaskIndex = -1;
  std::string Text;
};

struct TPipeTerminated {
  bool Finished = false;
  bool Exception = false;
  int32_t ExitCode = 0;
  std::string Message;
};

// One record as read: its type and payload, decoded by the Decode overload of its type.
struct TPipeRecord {
  TPipeRecordType Type = ptRun;
  std::string Payload;
};

// The whole record (length, type, payload) of each kind.
std::string EncodeRecord(TPipeRecordType AType); // ptRun, ptPause, ptResume, ptStep
std::string EncodeRecord(const TPipeSettings &ASettings);
std::string EncodeCommand(const std::string &ACommand);
std::string EncodeStop(bool AAbort);
std::string EncodeRecord(const TPipeParsed &AParsed);
std::string EncodeRecord(const TPipeProgress &AProgress);
std::string EncodeRecord(const TPipeLog &ALog);
std::string EncodeRecord(const TPipeTerminated &ATerminated);

// The payload of a record of the matching type; false when it is damaged.
bool Decode(const TPipeRecord &ARecord, TPipeSettings &ASettings);
bool DecodeCommand(const TPipeRecord &ARecord, std::string &ACommand);
bool DecodeStop(const TPipeRecord &ARecord, bool &AAbort);
bool Decode(const TPipeRecord &ARecord, TPipeParsed &AParsed);
bool Decode(const TPipeRecord &ARecord, TPipeProgress &AProgress);
bool Decode(const TPipeRecord &ARecord, TPipeLog &ALog);
bool Decode(const TPipeRecord &ARecord, TPipeTerminated &ATerminated);

// Reads one record from AFd (blocking; interrupted reads are resumed): 0, AVERROR_EOF at
// the clean end of the stream, AVERROR_INVALIDDATA for a damaged record or one cut short,
// or AVERROR(errno) of a failed read.
int ReadRecord(int AFd, TPipeRecord &ARecord);

// Writes whole records to one descriptor, from any thread. After the first failure (the
// reader is gone) it writes nothing more; Close ends it for good. On a socket a reader
// that has gone is a failed write, never SIGPIPE, so a host connects to its children with
// sockets and survives one that dies whatever it does with the signal; on a pipe the
// signal is the process's to ignore.
class TPipeSender {
public:
  explicit TPipeSender(int AFd = -1) : FFd(AFd) {}
  TPipeSender(const TPipeSender &) = delete;
  TPipeSender &operator=(const TPipeSender &) = delete;
  ~TPipeSender() { Close(); }
  // Takes AFd (owned from now on), closing the one it had.
  void Reset(int AFd);
  // False when the record could not be written.
  bool Send(const std::string &ARecord);
  // Closes the descriptor: the reader sees the end of the stream.
  void Close();

private:
  TMutex FLock; // also held through each write
  int FFd GUARDED_BY(FLock);
};
