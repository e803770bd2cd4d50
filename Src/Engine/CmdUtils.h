// Option framework of the engine: splits a task's command text into arguments, sorts
// them into option groups (global, per input, per output, per loopback decoder), applies
// a group through a table of option definitions, routes unknown options to the media
// libraries' own option sets, and parses and matches stream specifiers. Also holds the
// shared value parsers, the early log-level and report passes, preset file search and
// error texts. Runs on the thread that adds a task; nothing here starts threads. Parse
// results (groups, values written into an options context) belong to the caller's
// context objects; the report file is process-wide and owned by this module.
#pragma once

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFUtils.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------------------
// Owned library dictionary and small owners

// Move-only owner of one AVDictionary (freed with av_dict_free).
class TAVDict {
public:
  TAVDict() = default;
  explicit TAVDict(AVDictionary *ADict) : FDict(ADict) {}
  ~TAVDict() { reset(); }
  TAVDict(const TAVDict &) = delete;
  TAVDict &operator=(const TAVDict &) = delete;
  TAVDict(TAVDict &&AOther) noexcept : FDict(AOther.release()) {}
  TAVDict &operator=(TAVDict &&AOther) noexcept {
    if (this != &AOther) {
      reset();
      FDict = AOther.release();
    }
    return *this;
  }
  AVDictionary *get() const { return FDict; }
  // For library calls that fill or replace the dictionary.
  AVDictionary **addr() { return &FDict; }
  AVDictionary *release() {
    AVDictionary *d = FDict;
    FDict = nullptr;
    return d;
  }
  void reset();
  int count() const;
  bool empty() const { return count() == 0; }

private:
  AVDictionary *FDict = nullptr;
};

struct TAVIOCloser {
  void operator()(AVIOContext *AIO) const;
};
using TAVIOPtr = std::unique_ptr<AVIOContext, TAVIOCloser>;

// A text that may be absent (the engine's null text).
using TOptString = std::optional<std::string>;
inline const char *OptCStr(const TOptString &AText) { return AText ? AText->c_str() : nullptr; }
// A library name lookup's result, "unknown" when the library has no name for the value.
inline const char *UnknownIfNull(const char *AText) { return AText ? AText : "unknown"; }
// A file name of the command line as the libraries open it: "-" names the process's
// standard input (for an input) or standard output (for an output or the progress
// report), which the libraries call "pipe:".
inline const char *StdStreamUrl(const char *AName) { return strcmp(AName, "-") ? AName : "pipe:"; }

// ---------------------------------------------------------------------------------------
// Option definitions

enum TOptionType : int32_t {
  OPT_TYPE_FUNC = 0,
  OPT_TYPE_BOOL = 1,
  OPT_TYPE_STRING = 2,
  OPT_TYPE_INT = 3,
  OPT_TYPE_INT64 = 4,
  OPT_TYPE_FLOAT = 5,
  OPT_TYPE_DOUBLE = 6,
  OPT_TYPE_TIME = 7,
};

constexpr uint32_t OPT_TAKES_ARG = 0x0001;
constexpr uint32_t OPT_EXIT_AFTER = 0x0002;
constexpr uint32_t OPT_ADVANCED = 0x0004;
constexpr uint32_t OPT_FOR_VIDEO = 0x0008;
constexpr uint32_t OPT_FOR_AUDIO = 0x0010;
constexpr uint32_t OPT_FOR_SUBTITLE = 0x0020;
constexpr uint32_t OPT_FOR_DATA = 0x0040;
constexpr uint32_t OPT_PER_FILE = 0x0080;
constexpr uint32_t OPT_IN_CONTEXT = 0x0100;
constexpr uint32_t OPT_WITH_SPECIFIER = 0x0200;
constexpr uint32_t OPT_PER_STREAM = 0x0400;
constexpr uint32_t OPT_INPUT_FILE = 0x0800;
constexpr uint32_t OPT_OUTPUT_FILE = 0x1000;
constexpr uint32_t OPT_HAS_ALIASES = 0x2000;
constexpr uint32_t OPT_IS_ALIAS = 0x4000;
constexpr uint32_t OPT_DECODER_GROUP = 0x8000;

// Handler of an OPT_TYPE_FUNC option: AOptCtx is the options context of the group being
// applied (a TDefaultOptions-headed record), AOpt the key as typed, AArg the value (null
// for an exit option given without one). Returns 0 or a negative error code.
using TOptionFunc = int (*)(void *AOptCtx, const char *AOpt, const char *AArg);

// Where a value is stored. A value's storage type follows the option type:
//   OPT_TYPE_STRING: TOptString; OPT_TYPE_BOOL, OPT_TYPE_INT: int32_t;
//   OPT_TYPE_INT64, OPT_TYPE_TIME: int64_t (microseconds for a time); OPT_TYPE_FLOAT:
//   float; OPT_TYPE_DOUBLE: double; with OPT_WITH_SPECIFIER: TSpecifierOptList.
union TOptionDest {
  void *dst_ptr;         // value outside the options context (global options)
  TOptionFunc func_arg;  // OPT_TYPE_FUNC
  size_t off;            // OPT_IN_CONTEXT: byte offset inside the options context
};

union TOptionNames {
  const char *name_canon;       // OPT_IS_ALIAS: the canonical option's name
  const char *const *names_alt; // OPT_HAS_ALIASES: null-terminated alternative names
};

struct TOptionDef {
  const char *name; // without the leading dash; null ends a table
  TOptionType type_;
  uint32_t flags;
  TOptionDest u;
  const char *help;
  const char *argname;
  TOptionNames u1;
};

// ---------------------------------------------------------------------------------------
// Stream specifiers

enum TStreamListKind : int32_t {
  SL_NONE = 0,
  SL_STREAM_ID = 1,
  SL_PROGRAM = 2,
  SL_GROUP_ID = 3,
  SL_GROUP_INDEX = 4,
};

struct TStreamSpecifier {
  int32_t index = -1; // n-th matching stream; -1 = all matching streams
  TStreamListKind list_kind = SL_NONE;
  int64_t list_id = 0;
  int32_t media_type = AVMEDIA_TYPE_UNKNOWN; // -1 = any
  uint8_t no_attached_pics = 0;
  uint8_t usable_only = 0;
  int32_t disposition = 0;
  TOptString meta_key;
  TOptString meta_value;
  TOptString remainder;
};

// Parses ASpec into ASS. With AAllowRemainder the unparsed tail goes to ASS.remainder;
// otherwise a tail is an error. Messages go to ALogCtx. 0 or a negative error (ASS is
// reset on error).
int ParseStreamSpecifier(TStreamSpecifier &ASS, const char *ASpec, bool AAllowRemainder, void *ALogCtx);
// 1 when ASt (a stream of AS) matches, else 0.
int MatchStreamSpecifier(const TStreamSpecifier &ASS, const AVFormatContext *AS, const AVStream *ASt, void *ALogCtx);
// Parses ASpec (no remainder) and matches it: 1, 0 or a negative error.
int CheckStreamSpecifier(AVFormatContext *AS, AVStream *ASt, const char *ASpec);
void FreeStreamSpecifier(TStreamSpecifier &ASS);

// ---------------------------------------------------------------------------------------
// Specifier option values

struct TSpecifierOpt {
  std::string specifier; // text after the first ':' of the key; "" without one
  TStreamSpecifier stream_spec; // parsed only for OPT_PER_STREAM options
  std::string str;       // the value of a text list
  union {
    int32_t i;
    int64_t i64;
    float f;
    double dbl;
  } u{};
};

struct TSpecifierOptList {
  std::vector<TSpecifierOpt> opt;
  const TOptionDef *opt_canon = nullptr;
  // Type of the stored values: OPT_TYPE_STRING, OPT_TYPE_INT (also for booleans),
  // OPT_TYPE_INT64 (also for times), OPT_TYPE_FLOAT or OPT_TYPE_DOUBLE.
  TOptionType type_ = OPT_TYPE_FUNC;
  int nb_opt() const { return int(opt.size()); }
};

// ---------------------------------------------------------------------------------------
// Options contexts

struct TCmdUtilsOpts {
  TAVDict sws_dict;
  TAVDict swr_opts;
  TAVDict format_opts;
  TAVDict codec_opts;
  int32_t sws_flags = 0; // 0 = not evaluated yet
};

// Help routine of the engine, called by the help handler.
using TShowHelpProc = void (*)(void *AOptCtx, const char *AOpt, const char *AArg);

// Item name of a log context: its class name.
inline const char *ClassItemName(void *ACtx) { return (*static_cast<const AVClass **>(ACtx))->class_name; }

// A log class with a name, an item-name routine (null: ClassItemName) and options,
// every other member empty.
constexpr AVClass MakeAVClass(const char *AName, const char *(*AItemName)(void *), const AVOption *AOptions) {
  return AVClass{.class_name = AName,
                 .item_name = AItemName ? AItemName : ClassItemName,
                 .option = AOptions,
                 .version = LIBAVUTIL_VERSION_INT,
                 .log_level_offset_offset = 0,
                 .parent_log_context_offset = 0,
                 .category = AV_CLASS_CATEGORY_NA,
                 .get_category = nullptr,
                 .query_ranges = nullptr,
                 .child_next = nullptr,
                 .child_class_iterate = nullptr};
}

// Log class "VarnelObject". Its item name is built from the TObject pointer that follows
// the class pointer: "NULL", "class.component" for a component, else the class name.
// Any record that starts with {const AVClass *, TObject *} may use it.
const AVClass *VarnelObjectClass();

// Head of every options context. The log class pointer comes first so the record is a
// log context. An options context holds it as its first member (not as a base), so the
// context stays standard-layout and offsetof gives the OPT_IN_CONTEXT offsets.
struct TDefaultOptions {
  const AVClass *av_class = VarnelObjectClass();
  TObject *Owner = nullptr;
  TCmdUtilsOpts def_opts;
  TShowHelpProc show_help_default = nullptr;

  TDefaultOptions() = default;
  explicit TDefaultOptions(TObject *AOwner, TShowHelpProc AShowHelp = nullptr)
      : Owner(AOwner), show_help_default(AShowHelp) {}
  TDefaultOptions(const TDefaultOptions &) = delete;
  TDefaultOptions &operator=(const TDefaultOptions &) = delete;
};

static_assert(std::is_standard_layout_v<TDefaultOptions>);

// ---------------------------------------------------------------------------------------
// Groups

struct TOptionGroupKind {
  const char *name;
  const char *sep; // option that opens a group of this kind; null = a plain argument
  uint32_t flags;  // flag an option needs to be applied to this kind; 0 = any
};

enum TOptionGroupIndex { GROUP_OUTFILE = 0, GROUP_INFILE = 1, GROUP_DECODER = 2 };

// "output url", "input url", "loopback decoder", in index order.
extern const TOptionGroupKind GroupKinds[3];
extern const TOptionGroupKind GlobalGroupKind;

struct TParsedOption {
  const TOptionDef *opt = nullptr;
  std::string key; // as typed, without the leading dash, specifier included
  TOptString val;  // null only for an exit option given without a value
};

struct TOptionGroup {
  const TOptionGroupKind *kind = nullptr;
  std::string arg; // file name or decoder argument; "" for the global group
  std::vector<TParsedOption> opts;
  TAVDict codec_opts;
  TAVDict format_opts;
  TAVDict sws_dict;
  TAVDict swr_opts;
};

struct TOptionGroupList {
  const TOptionGroupKind *kind = nullptr;
  std::vector<TOptionGroup> groups;
};

struct TParseContext {
  TOptionGroup global_opts;
  std::vector<TOptionGroupList> groups; // one per kind, in kind order
  TOptionGroup cur_group;
};

// ---------------------------------------------------------------------------------------
// Splitting and applying

// The arguments of one command text: a null-terminated array of argument pointers and
// the texts, in one block. Move-only; the task keeps it while the arguments are in use.
class TCommandArgs {
public:
  TCommandArgs() = default;
  int argc() const { return FArgc; }
  char **argv() const { return reinterpret_cast<char **>(FBlock.get()); }
  const char *operator[](int AIndex) const { return argv()[AIndex]; }

private:
  friend int SplitCommandString(std::string_view ACommand, TCommandArgs &AArgs);
  std::unique_ptr<char[]> FBlock;
  int FArgc = 0;
};

// Splits a UTF-8 command text into AArgs (spaces and tabs separate; double quotes
// group; backslashes escape quotes). No program name is expected in front. The scan
// stops at a NUL byte. A quoted section left open at the end is refused with an error
// message and AVERROR(EINVAL) (AArgs still holds the split). 0 or that error.
int SplitCommandString(std::string_view ACommand, TCommandArgs &AArgs);
// The same for a 16-bit command text, converted to UTF-8 first (unpaired surrogates
// become U+FFFD).
int SplitCommandString(std::u16string_view ACommand, TCommandArgs &AArgs);
// QuoteCommandArg (FFUtils.h) writes one argument so that this split gives it back.

// Sorts the arguments into AOctx (global group and one list per kind of AGroups).
// Pass-through options collected by ApplyAVOption go to AOptCtx->def_opts and move to
// each group as it closes. 0 or a negative error; AOctx is filled as far as parsed.
int SplitCommandLine(TDefaultOptions *AOptCtx, TParseContext &AOctx, int AArgc, char **AArgv,
                     const TOptionDef *AOptions, const TOptionGroupKind *AGroups, int ANbGroups);

// Applies every option of AGroup to AOptCtx. 0 or a negative error.
int ParseOptionGroup(void *AOptCtx, const TOptionGroup &AGroup, const TOptionDef *AOptions);

// Stores one value for APo. 0, AVERROR_EXIT (exit option applied) or a negative error.
int WriteOption(void *AOptCtx, const TOptionDef *APo, const char *AOpt, const char *AArg,
                const TOptionDef *ADefs);

// Applies one option outside a split; AOptCtx must start with TDefaultOptions when
// AOpt is not in the table. Returns the number of values consumed (0 or 1) or a
// negative error.
int ParseOption(void *AOptCtx, const char *AOpt, const char *AArg, const TOptionDef *AOptions);

// Routine for plain (non-option) arguments of ParseArgumentList.
using TParseArgProc = int (*)(void *AOptCtx, const char *AArg);
// Applies a whole argument list (no program name in front). 0 or a negative error.
int ParseArgumentList(void *AOptCtx, int AArgc, char **AArgv, const TOptionDef *AOptions,
                      TParseArgProc AParseArg);

// The entry whose name matches AName up to a ':' (a leading '/' is skipped), else the
// terminating entry.
const TOptionDef *FindOptionDef(const TOptionDef *APo, const char *AName);
// Whether the option takes a value from the next argument (boolean options and
// functions without OPT_TAKES_ARG do not).
bool OptHasArg(const TOptionDef *APo);

// Index of option AName among the raw arguments, or -1.
int LocateOption(int AArgc, char **AArgv, const TOptionDef *AOptions, const char *AOptName);

// Routes an option that is not in the table to the codec, format, scaler or resampler
// option set (dictionaries of AOptCtx->def_opts). 0, AVERROR_OPTION_NOT_FOUND or a
// negative error.
int ApplyAVOption(TDefaultOptions *AOptCtx, const char *AOpt, const char *AArg);

// The early pass: checks the table, applies -loglevel/-v, and opens the report file for
// -report or FFREPORT. 0 or a negative error.
int ParseLogLevel(void *AOptCtx, int AArgc, char **AArgv, const TOptionDef *AOptions);

// Throws std::logic_error when the table breaks the flag rules.
void CheckOptions(const TOptionDef *APo);

// ---------------------------------------------------------------------------------------
// Values

enum TNumberType { ntInt, ntInt64, ntFloat, ntDouble };

// Reads ANumStr as a number of type AType within [AMin, AMax] into ADst. Messages name
// AContext. 0 or AVERROR(EINVAL).
int ParseNumber(const char *AContext, const char *ANumStr, TNumberType AType, double AMin, double AMax,
                double &ADst);

// ---------------------------------------------------------------------------------------
// Codec options for streams

// The codec options of ADict that apply to stream ASt of AS (codec ACodec, or any when
// null) go to ADst; with AOptsUsed the taken keys are recorded there. 0 or an error.
int FilterCodecOptions(const AVDictionary *ADict, AVCodecID ACodecId, AVFormatContext *AS, AVStream *ASt,
                       const AVCodec *ACodec, TAVDict &ADst, TAVDict *AOptsUsed = nullptr);
// One filtered dictionary per stream of AS. 0 or an error.
int FindStreamInfoOptions(AVFormatContext *AS, const AVDictionary *ACodecOpts, std::vector<TAVDict> &AOpts);

// ---------------------------------------------------------------------------------------
// Helpers

// Grows AArray to ANewCount zeroed elements (a smaller count changes nothing).
// AVERROR(ERANGE) with "Array too big." when the count is too large.
int GrowArrayCheck(size_t AElemSize, size_t ANewCount);
template <class T>
int GrowArray(std::vector<T> &AArray, size_t ANewCount) {
  int ret = GrowArrayCheck(sizeof(T), ANewCount);
  if (ret < 0)
    return ret;
  if (ANewCount > AArray.size())
    AArray.resize(ANewCount);
  return 0;
}
// Appends one new value-initialised element; null when the array is too big.
template <class T>
T *AllocateArrayElement(std::vector<std::unique_ptr<T>> &AArray) {
  if (GrowArrayCheck(sizeof(T *), AArray.size() + 1) < 0)
    return nullptr;
  AArray.push_back(std::make_unique<T>());
  return AArray.back().get();
}

// The whole content of AUrl (read through the library's I/O layer), or none.
TOptString ReadFileToString(const char *AUrl);
// Removes from ADict every key of ARemove.
void RemoveAVOptions(TAVDict &ADict, const AVDictionary *ARemove);
// AVERROR_OPTION_NOT_FOUND with "Option %s not found." when ADict still has an entry.
int CheckAVOptionsUsed(const AVDictionary *ADict);
// Rotation in degrees of a display matrix (0 without one).
double GetRotation(const int32_t *ADisplayMatrix);
// Scaler flags of AOpts (4 = bicubic by default), or a negative error.
int GetSwsFlags(TDefaultOptions *AOpts);

// Opens preset AName (".ffpreset"): a path as it stands when AIsPath, else searched in
// FFMPEG_DATADIR, HOME/.ffmpeg and the program's ffpresets folder. AFileName receives the
// name tried last (the opened one on success).
TFilePtr GetPresetFile(std::string &AFileName, const char *APresetName, bool AIsPath, const char *ACodecName);
// Opens preset AName (".avpreset") from AVCONV_DATADIR, HOME/.avconv or the program's
// folder, codec-specific name first. AFileName receives the opened name.
TAVIOPtr GetAvPresetFile(std::string &AFileName, const char *APresetName, const char *ACodecName);

// Text of an error code (Linux errno values and the libraries' codes).
std::string ErrorText(int AErrCode);
// "label: text".
std::string ErrorText(const std::string &ALabel, int AErrCode);

// ---------------------------------------------------------------------------------------
// Handlers of the common options (TOptionFunc)

int OptLogLevel(void *AOptCtx, const char *AOpt, const char *AArg);  // -loglevel, -v
int OptReport(void *AOptCtx, const char *AOpt, const char *AArg);    // -report
int OptMaxAlloc(void *AOptCtx, const char *AOpt, const char *AArg);  // -max_alloc
int OptCpuFlags(void *AOptCtx, const char *AOpt, const char *AArg);  // -cpuflags
int OptCpuCount(void *AOptCtx, const char *AOpt, const char *AArg);  // -cpucount

// Opens the process-wide report file (or reuses the open one) from an FFREPORT-style
// text (null = defaults). 0, or a negative error. While it is open, the log worker also
// hands every library line to the report writer, which writes the lines at or below the
// report level; the worker's own callback stays installed.
int InitReport(const char *AEnv);
// Name of the open report file, or "" when none is open.
std::string ReportFileName();
// Closes the report file and stops feeding it.
void CloseReport();
