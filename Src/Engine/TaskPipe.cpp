/*
 * Builds and parses the task pipe's length-prefixed records and moves them over a descriptor.
 * TRecordWriter appends little-endian fields behind a four-byte placeholder that Finish overwrites
 * with the record's length. Each EncodeRecord chains its fields in the same order its Decode reads
 * them back. TRecordReader walks a payload with a cursor, and each Decode requires every field to
 * read and the cursor to stop exactly at the payload's end. ReadRecord checks the length and type
 * before it fills a TPipeRecord, and TPipeSender writes whole records under its lock, dropping its
 * descriptor at the first failed write.
 */
#include "TaskPipe.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Builds one record: the length is filled in by Finish.
class TRecordWriter {
public:
  // The first four bytes are zero placeholders for the length, and the type byte follows them, so
  // a record with no fields, such as ptRun, finishes with length 1.
  explicit TRecordWriter(TPipeRecordType AType) : FData(4, '\0') { FData.push_back(char(AType)); }
  TRecordWriter &U32(uint32_t AValue) {
    for (int i = 0; i < 4; i++)
      FData.push_back(char(AValue >> (8 * i)));
    return *this;
  }
  TRecordWriter &I32(int32_t AValue) { return U32(uint32_t(AValue)); }
  // The low word goes first, then the high one, which matches the reader's lo | hi << 32; -1
  // becomes eight 0xFF bytes.
  TRecordWriter &I64(int64_t AValue) {
    U32(uint32_t(uint64_t(AValue)));
    return U32(uint32_t(uint64_t(AValue) >> 32));
  }
  TRecordWriter &Bool(bool AValue) {
    FData.push_back(AValue ? 1 : 0);
    return *this;
  }
  TRecordWriter &Float(float AValue) {
    uint32_t bits;
    memcpy(&bits, &AValue, sizeof(bits));
    return U32(bits);
  }
  // A text cut to what still fits the record (ASpare: bytes kept for fields after it).
  TRecordWriter &Text(const std::string &AText, size_t ASpare = 0) {
    // Example: in a ptParsed record, after the type and Result, FData holds 9 bytes; with ASpare
    // 4096, used is 4105 and room is 1048576 - 4105 = 1044471.
    const size_t used = FData.size() + ASpare; // the length so far, plus the count's 4 bytes
    // Once the limit is reached, room is 0 and the text goes out as an empty one with count 0
    // rather than overflowing the record.
    const size_t room = used < MaxRecordSize ? MaxRecordSize - used : 0;
    const size_t n = AText.size() < room ? AText.size() : room;
    U32(uint32_t(n));
    FData.append(AText, 0, n);
    return *this;
  }
  std::string Finish() {
    // The length leaves out its own four bytes: a ptStop record is 4 + 1 + 1 bytes and carries
    // length 2.
    const uint32_t length = uint32_t(FData.size() - 4);
    for (int i = 0; i < 4; i++)
      FData[size_t(i)] = char(length >> (8 * i));
    // Moving the buffer out leaves the writer empty, so each writer builds one record only.
    return std::move(FData);
  }

private:
  std::string FData;
};

// Reads the payload's fields; any read past its end makes the whole decode fail, and so
// does a payload with bytes left over (Done).
class TRecordReader {
public:
  explicit TRecordReader(const std::string &APayload) : FData(APayload) {}
  bool U32(uint32_t &AValue) {
    // FPos never passes the size, so this subtraction cannot wrap, and it avoids computing FPos +
    // 4.
    if (FData.size() - FPos < 4)
      return false;
    AValue = 0;
    for (int i = 0; i < 4; i++)
      AValue |= uint32_t(uint8_t(FData[FPos + size_t(i)])) << (8 * i);
    FPos += 4;
    return true;
  }
  bool I32(int32_t &AValue) {
    uint32_t v;
    if (!U32(v))
      return false;
    AValue = int32_t(v);
    return true;
  }
  bool I64(int64_t &AValue) {
    uint32_t lo, hi;
    if (!U32(lo) || !U32(hi))
      return false;
    AValue = int64_t(uint64_t(lo) | uint64_t(hi) << 32);
    return true;
  }
  bool Bool(bool &AValue) {
    // Only 0 and 1 are accepted; any other byte counts as damage.
    if (FPos >= FData.size() || uint8_t(FData[FPos]) > 1)
      return false;
    AValue = FData[FPos++] != 0;
    return true;
  }
  bool Float(float &AValue) {
    uint32_t bits;
    if (!U32(bits))
      return false;
    memcpy(&AValue, &bits, sizeof(bits));
    return true;
  }
  bool Text(std::string &AText) {
    uint32_t n;
    // The count is checked against the bytes left before assign, so a damaged, huge count fails
    // without allocating anything.
    if (!U32(n) || FData.size() - FPos < n)
      return false;
    AText.assign(FData, FPos, n);
    FPos += n;
    return true;
  }
  bool Done() const { return FPos == FData.size(); }

private:
  // The reader holds only a reference, so the payload must outlive it; each Decode keeps both
  // within one call.
  const std::string &FData;
  size_t FPos = 0;
};

// Reads exactly ASize bytes: 0, 1 when the stream ended before the first byte,
// AVERROR_INVALIDDATA when it ended after it, or a read error.
int ReadExactly(int AFd, char *ABuf, size_t ASize) {
  size_t got = 0;
  while (got < ASize) {
    const ssize_t n = read(AFd, ABuf + got, ASize - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return AVERROR(errno);
    // Returning 1 instead of 0 or an error lets ReadRecord tell a clean end at a record boundary
    // from a record cut short.
    if (n == 0)
      return got == 0 ? 1 : AVERROR_INVALIDDATA;
    got += size_t(n);
  }
  return 0;
}

} // namespace

std::string EncodeRecord(TPipeRecordType AType) { return TRecordWriter(AType).Finish(); }

std::string EncodeRecord(const TPipeSettings &ASettings) {
  return TRecordWriter(ptSettings)
      .I64(ASettings.StatsPeriod)
      .I32(ASettings.ReadTimeout)
      .I32(ASettings.WriteTimeout)
      .I32(ASettings.ThreadShare)
      .Bool(ASettings.RateEmu)
      .I32(ASettings.LogLevel)
      .Finish();
}

std::string EncodeCommand(const std::string &ACommand) { return TRecordWriter(ptCommand).Text(ACommand).Finish(); }

std::string EncodeStop(bool AAbort) { return TRecordWriter(ptStop).Bool(AAbort).Finish(); }

std::string EncodeRecord(const TPipeParsed &AParsed) {
  TRecordWriter w(ptParsed);
  // The spare 4096 bytes keep room after a long message for the log level and the three list
  // counts.
  w.I32(AParsed.Result).Text(AParsed.Message, 4096).I32(AParsed.LogLevel);
  // The lists go out in this fixed order, which Decode reads back in the same order.
  for (const std::vector<std::string> *list : {&AParsed.NewOutputs, &AParsed.Inputs, &AParsed.Outputs}) {
    w.U32(uint32_t(list->size()));
    for (const std::string &item : *list)
      w.Text(item);
  }
  return w.Finish();
}

std::string EncodeRecord(const TPipeProgress &AProgress) {
  return TRecordWriter(ptProgress)
      .I32(AProgress.FileIndex)
      .I32(AProgress.FrameNumber)
      .I32(AProgress.FPS)
      .Float(AProgress.Quality)
      .Float(AProgress.BitRate)
      .I64(AProgress.CurrentSize)
      .I64(AProgress.CurrentDuration)
      .I64(AProgress.TotalDuration)
      .Finish();
}

std::string EncodeRecord(const TPipeLog &ALog) {
  return TRecordWriter(ptLog).I32(ALog.Level).I32(ALog.TaskIndex).Text(ALog.Text).Finish();
}

std::string EncodeRecord(const TPipeTerminated &ATerminated) {
  return TRecordWriter(ptTerminated)
      .Bool(ATerminated.Finished)
      .Bool(ATerminated.Exception)
      .I32(ATerminated.ExitCode)
      .Text(ATerminated.Message)
      .Finish();
}

bool Decode(const TPipeRecord &ARecord, TPipeSettings &ASettings) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptSettings && r.I64(ASettings.StatsPeriod) && r.I32(ASettings.ReadTimeout) &&
         r.I32(ASettings.WriteTimeout) && r.I32(ASettings.ThreadShare) && r.Bool(ASettings.RateEmu) &&
         r.I32(ASettings.LogLevel) && r.Done();
}

bool DecodeCommand(const TPipeRecord &ARecord, std::string &ACommand) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptCommand && r.Text(ACommand) && r.Done();
}

bool DecodeStop(const TPipeRecord &ARecord, bool &AAbort) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptStop && r.Bool(AAbort) && r.Done();
}

bool Decode(const TPipeRecord &ARecord, TPipeParsed &AParsed) {
  TRecordReader r(ARecord.Payload);
  if (ARecord.Type != ptParsed || !r.I32(AParsed.Result) || !r.Text(AParsed.Message) || !r.I32(AParsed.LogLevel))
    return false;
  for (std::vector<std::string> *list : {&AParsed.NewOutputs, &AParsed.Inputs, &AParsed.Outputs}) {
    uint32_t count;
    if (!r.U32(count))
      return false;
    // Clearing first stops a reused TPipeParsed from keeping old entries; if a later read fails,
    // the lists are left partly filled.
    list->clear();
    // each text takes at least its count: a count beyond the payload is damage
    for (uint32_t i = 0; i < count; i++)
      if (!r.Text(list->emplace_back()))
        return false;
  }
  return r.Done();
}

bool Decode(const TPipeRecord &ARecord, TPipeProgress &AProgress) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptProgress && r.I32(AProgress.FileIndex) && r.I32(AProgress.FrameNumber) &&
         r.I32(AProgress.FPS) && r.Float(AProgress.Quality) && r.Float(AProgress.BitRate) &&
         r.I64(AProgress.CurrentSize) && r.I64(AProgress.CurrentDuration) && r.I64(AProgress.TotalDuration) && r.Done();
}

bool Decode(const TPipeRecord &ARecord, TPipeLog &ALog) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptLog && r.I32(ALog.Level) && r.I32(ALog.TaskIndex) && r.Text(ALog.Text) && r.Done();
}

bool Decode(const TPipeRecord &ARecord, TPipeTerminated &ATerminated) {
  TRecordReader r(ARecord.Payload);
  return ARecord.Type == ptTerminated && r.Bool(ATerminated.Finished) && r.Bool(ATerminated.Exception) &&
         r.I32(ATerminated.ExitCode) && r.Text(ATerminated.Message) && r.Done();
}

int ReadRecord(int AFd, TPipeRecord &ARecord) {
  char header[5];
  // Only the length is read at first, so that it can be checked before the type byte is read.
  int ret = ReadExactly(AFd, header, 4);
  if (ret == 1)
    return AVERROR_EOF;
  if (ret < 0)
    return ret;
  uint32_t length = 0;
  for (int i = 0; i < 4; i++)
    length |= uint32_t(uint8_t(header[i])) << (8 * i);
  // A length of 0 would leave no type byte, and one above MaxRecordSize would let a damaged header
  // size the payload buffer.
  if (length < 1 || length > MaxRecordSize)
    return AVERROR_INVALIDDATA;
  if ((ret = ReadExactly(AFd, header + 4, 1)) != 0)
    return ret == 1 ? AVERROR_INVALIDDATA : ret;
  const uint8_t type = uint8_t(header[4]);
  // This range check depends on the enum running without gaps from ptSettings to ptTerminated.
  if (type < ptSettings || type > ptTerminated)
    return AVERROR_INVALIDDATA;
  ARecord.Type = TPipeRecordType(type);
  ARecord.Payload.resize(length - 1);
  // A length of 1 means an empty payload, so no read is made for it.
  if (length > 1 && (ret = ReadExactly(AFd, ARecord.Payload.data(), length - 1)) != 0)
    return ret == 1 ? AVERROR_INVALIDDATA : ret;
  return 0;
}

void TPipeSender::Reset(int AFd) {
  TLock lock(FLock);
  // The old descriptor is closed under the lock, so no Send can be writing to it at the same time.
  if (FFd >= 0)
    close(FFd);
  FFd = AFd;
}

bool TPipeSender::Send(const std::string &ARecord) {
  TLock lock(FLock);
  size_t done = 0;
  while (FFd >= 0 && done < ARecord.size()) {
    // on a socket without SIGPIPE: a reader that died must not end the writer's process
    ssize_t n = send(FFd, ARecord.data() + done, ARecord.size() - done, MSG_NOSIGNAL);
    // send fails with ENOTSOCK on a pipe; write is used there instead, and SIGPIPE is then left to
    // the process.
    if (n < 0 && errno == ENOTSOCK)
      n = write(FFd, ARecord.data() + done, ARecord.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // On a zero-byte write or an error, the descriptor is closed and set to -1, so every later
    // Send returns false without writing. Part of this record may already have gone out.
    if (n <= 0) {
      close(FFd);
      FFd = -1;
      return false;
    }
    done += size_t(n);
  }
  // An empty record sent on a closed sender reports false here without entering the loop.
  return FFd >= 0;
}

void TPipeSender::Close() { Reset(-1); }
