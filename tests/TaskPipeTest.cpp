// Task pipe: every record survives the trip through a pipe as it was sent, and a damaged
// or cut record is refused without reading past it.
#include "TaskPipe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// The records read back from the bytes ABytes, written into a pipe and then closed.
class TPipeBytes {
public:
  // Writes every byte before any read and then closes the write end, so the reader meets end of
  // file right after them; the short byte strings used here fit in the pipe's buffer.
  explicit TPipeBytes(const std::string &ABytes) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(write(fds[1], ABytes.data(), ABytes.size()), ssize_t(ABytes.size()));
    close(fds[1]);
    FRead = fds[0];
  }
  ~TPipeBytes() { close(FRead); }
  // Returns ReadRecord's result: 0 for a framed record, a negative AVERROR code otherwise.
  int Read(TPipeRecord &ARecord) { return ReadRecord(FRead, ARecord); }

private:
  int FRead = -1;
};

// Records go out in one order and are read back in that same order, each checked field by field
// against what was sent.
TEST(TaskPipeTest, EveryRecordReadsBackAsItWasSent) {
  // Values sit at the edges of their types: a negative 64-bit number and -1 alongside flags and
  // small counts.
  const TPipeSettings settings{-1234567890123, 250, -1, 3, true, 6};
  // The message holds a CRLF, and the lists hold a path with a space, an empty string, a non-ASCII
  // name and an empty list.
  const TPipeParsed parsed{-2, "No such file\r\nsecond line", 48, {"/tmp/a b.mp4", "", "/tmp/ü.mkv"}, {"pipe:"}, {}};
  // 1 << 40 does not fit in 32 bits, so it checks that the size travels at full width; the float
  // fields include a negative value.
  const TPipeProgress progress{1, 2000000000, 30, 2.5f, -1.0f, int64_t(1) << 40, 123456789, -1};
  // The explicit length 13 keeps the bytes after the embedded NUL, so the text is checked as bytes
  // rather than as a C string.
  const TPipeLog log{3, -1, std::string("binary \0 text", 13)};
  const TPipeTerminated end{false, true, 137, "The task failed"};
  TPipeSender sender;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The sender takes over the write end; Close below ends it, which is what lets the last
  // ReadRecord report AVERROR_EOF.
  sender.Reset(fds[1]);
  for (const std::string &record :
       {EncodeRecord(settings), EncodeCommand("-i 'in put.mp4' out.mkv"), EncodeRecord(ptRun), EncodeRecord(ptPause),
        EncodeRecord(ptResume), EncodeRecord(ptStep), EncodeStop(true), EncodeRecord(parsed), EncodeRecord(progress),
        EncodeRecord(log), EncodeRecord(end)})
    ASSERT_TRUE(sender.Send(record));
  sender.Close();

  TPipeRecord r;
  TPipeSettings settingsBack;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(Decode(r, settingsBack));
  EXPECT_TRUE(settingsBack == settings);
  std::string command;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(DecodeCommand(r, command));
  EXPECT_EQ(command, "-i 'in put.mp4' out.mkv");
  // The control records carry a type only, with an empty payload.
  for (TPipeRecordType type : {ptRun, ptPause, ptResume, ptStep}) {
    ASSERT_EQ(ReadRecord(fds[0], r), 0);
    EXPECT_EQ(r.Type, type);
    EXPECT_TRUE(r.Payload.empty());
  }
  bool abort = false;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(DecodeStop(r, abort));
  EXPECT_TRUE(abort);
  TPipeParsed parsedBack;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(Decode(r, parsedBack));
  EXPECT_EQ(parsedBack.Result, parsed.Result);
  EXPECT_EQ(parsedBack.Message, parsed.Message);
  EXPECT_EQ(parsedBack.LogLevel, parsed.LogLevel);
  EXPECT_EQ(parsedBack.NewOutputs, parsed.NewOutputs);
  EXPECT_EQ(parsedBack.Inputs, parsed.Inputs);
  EXPECT_EQ(parsedBack.Outputs, parsed.Outputs);
  TPipeProgress p;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(Decode(r, p));
  EXPECT_EQ(p.FileIndex, progress.FileIndex);
  EXPECT_EQ(p.FrameNumber, progress.FrameNumber);
  EXPECT_EQ(p.FPS, progress.FPS);
  EXPECT_EQ(p.Quality, progress.Quality);
  EXPECT_EQ(p.BitRate, progress.BitRate);
  EXPECT_EQ(p.CurrentSize, progress.CurrentSize);
  EXPECT_EQ(p.CurrentDuration, progress.CurrentDuration);
  EXPECT_EQ(p.TotalDuration, progress.TotalDuration);
  TPipeLog l;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(Decode(r, l));
  EXPECT_EQ(l.Level, log.Level);
  EXPECT_EQ(l.TaskIndex, log.TaskIndex);
  EXPECT_EQ(l.Text, log.Text);
  TPipeTerminated e;
  ASSERT_EQ(ReadRecord(fds[0], r), 0);
  ASSERT_TRUE(Decode(r, e));
  EXPECT_FALSE(e.Finished);
  EXPECT_TRUE(e.Exception);
  EXPECT_EQ(e.ExitCode, 137);
  EXPECT_EQ(e.Message, end.Message);
  // a record decodes only as its own type
  EXPECT_FALSE(Decode(r, p));
  // Nothing follows the last record, so the closed write end shows up as end of file rather than
  // as invalid data.
  EXPECT_EQ(ReadRecord(fds[0], r), AVERROR_EOF);
  close(fds[0]);
}

TEST(TaskPipeTest, DamagedOrCutRecordsAreRefused) {
  const std::string progress = EncodeRecord(TPipeProgress{});
  std::string longer = progress;
  // Raising the length by one and appending a byte still frames a whole record, but its payload
  // has one byte more than a progress record uses.
  longer[0] = char(longer[0] + 1);
  longer += 'x';
  std::string badBool = EncodeRecord(TPipeTerminated{});
  // Index 5 follows the 4-byte length and the type byte, so this overwrites the first payload
  // byte.
  badBool[5] = 2;
  std::string hugeText = EncodeRecord(TPipeLog{1, 0, "abc"});
  hugeText[13] = char(0xff); // the text's count says more than the record holds
  std::string manyOutputs = EncodeRecord(TPipeParsed{0, "", 0, {}, {}, {}});
  manyOutputs[manyOutputs.size() - 9] = char(0x7f); // the first list's count
  const struct {
    const char *Name;
    std::string Bytes;
    int Read; // ReadRecord's result; a record read is one no type decodes
  } cases[] = {
      {"cut in the length", std::string("\x05\x00", 2), AVERROR_INVALIDDATA},
      {"length 0", std::string("\x00\x00\x00\x00\x03", 5), AVERROR_INVALIDDATA},
      {"length past the limit", std::string("\x01\x00\x10\x00\x03", 5), AVERROR_INVALIDDATA},
      {"unknown type", std::string("\x01\x00\x00\x00\x63", 5), AVERROR_INVALIDDATA},
      {"cut in the payload", progress.substr(0, progress.size() - 3), AVERROR_INVALIDDATA},
      {"a byte left over", longer, 0},
      {"a bool that is not 0 or 1", badBool, 0},
      {"a text past the end", hugeText, 0},
      {"more outputs than bytes", manyOutputs, 0},
  };
  // A negative result means the framing itself was refused; a record that frames must then be
  // refused by every decoder tried below.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TPipeBytes bytes(c.Bytes);
    TPipeRecord r;
    ASSERT_EQ(bytes.Read(r), c.Read);
    if (c.Read < 0)
      continue;
    TPipeProgress p;
    TPipeTerminated t;
    TPipeLog l;
    TPipeParsed parsed;
    EXPECT_FALSE(Decode(r, p) || Decode(r, t) || Decode(r, l) || Decode(r, parsed));
  }
}

// A host that leaves SIGPIPE at its default action survives a child that has gone.
TEST(TaskPipeTest, ALogLineTooLongForARecordIsCutAndASenderWithoutReaderGivesUpWithoutSIGPIPE) {
  // The text is longer than a record may be, so encoding cuts it until the record with its 4
  // length bytes is exactly MaxRecordSize + 4.
  const TPipeLog log{5, 0, std::string(MaxRecordSize + 100, 'x')};
  const std::string record = EncodeRecord(log);
  EXPECT_EQ(record.size(), size_t(MaxRecordSize) + 4);
  // With the default action a write that raised SIGPIPE would kill the test process; the saved
  // handler is put back at the end.
  const auto saved = signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  TPipeSender sender(fds[1]);
  // Closing the peer leaves the sender without a reader, so its writes fail with EPIPE.
  close(fds[0]);
  EXPECT_FALSE(sender.Send(record)); // EPIPE
  // After one failed send the next one fails too.
  EXPECT_FALSE(sender.Send(EncodeRecord(ptRun)));
  signal(SIGPIPE, saved);
}

} // namespace
