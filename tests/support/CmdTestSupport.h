// Test helpers for the option framework: a small option table with an options context
// that covers every value type and group kind, a parse of a command text into groups
// with a one-line description of them, and a capture of the libraries' log lines.
// Used from one thread per test process.
#pragma once

#include "CmdUtils.h"

#include <mutex>
#include <string>
#include <vector>

// Options context of the test table; FUNC handlers append "key=value" to Calls.
struct TTestOptionsContext {
  TDefaultOptions head;
  TOptString format;
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t recording_time = INT64_MAX;
  int64_t input_ts_offset = 0;
  int64_t limit_filesize = INT64_MAX;
  int32_t isync = -1;
  int32_t accurate_seek = 1;
  float readrate = 0;
  TSpecifierOptList codec_names;
  TSpecifierOptList ts_scale;
  TSpecifierOptList max_frames;
  TSpecifierOptList autorotate;
  TSpecifierOptList metadata;
  std::vector<std::string> *Calls = nullptr;
};

// Global values of the test table.
struct TTestGlobals {
  int32_t overwrite = 0;
  int32_t stats = -1;
  int32_t copy_ts = 0;
  int32_t vstats_version = 2;
  float dts_delta_threshold = 10;
  double max_error_rate = 2.0 / 3;
};

class TTestOptionTable {
public:
  TTestOptionTable();
  TTestOptionTable(const TTestOptionTable &) = delete;
  TTestOptionTable &operator=(const TTestOptionTable &) = delete;
  const TOptionDef *Defs() const { return FDefs.data(); }
  TTestGlobals G;
  std::vector<std::string> Calls; // handler calls of every group, in order

private:
  std::vector<TOptionDef> FDefs;
};

// Result of parsing one command text with the test table: the split result, the
// contexts the groups were applied to (global first, then inputs, outputs, decoders),
// and the first error (0 when none).
struct TTestParse {
  int Ret = 0;
  TCommandArgs Args;
  TParseContext Octx;
  std::vector<std::unique_ptr<TTestOptionsContext>> Contexts;
  // "g: key=val ... | in NAME: key=val {codec k=v} | out NAME: ... | dec ARG: ...";
  // pass-through dictionaries are shown as {codec ...}, {format ...}, {sws ...}, {swr ...}.
  std::string Describe() const;
};

// Splits ACommand, sorts it into groups and (with AApply) applies every group to a new
// context, stopping at the first error.
void ParseTestCommand(TTestOptionTable &ATable, const std::string &ACommand, TTestParse &AResult, bool AApply = true);

// Text of a dictionary as "k=v k=v".
std::string DictText(const AVDictionary *ADict);

// Captures the library log lines of the calling thread (formatted with printf rules,
// one entry per call) while it exists, in place of the log worker (the report file
// still receives them); with AKeep false the lines are dropped (cheap logging for
// fuzzing).
class TLogCapture {
public:
  explicit TLogCapture(bool AKeep = true);
  ~TLogCapture();
  TLogCapture(const TLogCapture &) = delete;
  TLogCapture &operator=(const TLogCapture &) = delete;
  // The captured text at or below AMaxLevel, calls joined as they came.
  std::string Text(int AMaxLevel = AV_LOG_TRACE) const;
  void Clear();
};
