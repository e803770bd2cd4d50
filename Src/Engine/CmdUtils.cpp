/*
 * Parses command lines in the manner of the ffmpeg tool. SplitCommandString turns a command text
 * into one argv block. SplitCommandLine sorts the words into a global group and file groups closed
 * by an output URL, -i or -dec; options not in the table are routed into codec, format, swscale
 * and swresample dictionaries, which each closed group takes over. ParseOptionGroup then writes
 * each stored option through WriteOption, and FilterCodecOptions narrows the dictionaries to one
 * stream by stream specifiers, which are parsed and matched here too. Error texts, rotation,
 * preset files, common option handlers and the report file, whose globals sit behind two ordered
 * locks, complete it.
 */
#include "CmdUtils.h"

#include "FFLog.h"
#include "FFmpegHeader.h"
#include "SwResampleStubs.h"
#include "SwScaleStubs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_set>

namespace {

// Converts to unsigned char before a ctype call: a negative char, such as a byte of a UTF-8
// sequence where char is signed, is outside the range isdigit, isalnum and tolower accept.
unsigned char uchar(char AChar) { return static_cast<unsigned char>(AChar); }

// Keeps a null text out of the printf-style log formats, which receive it for a missing argument
// or help text.
const char *NullText(const char *AText) { return AText ? AText : "(null)"; }

// Clamped conversion for values already checked against the 64-bit bounds; the upper
// bound itself is not representable as a double.
int64_t DoubleToInt64(double AValue) {
  // 9223372036854775808.0 is 2^63, and double(INT64_MAX) rounds up to exactly that value, so
  // ParseNumber's upper bound lets 2^63 through and it must land on INT64_MAX instead of going
  // through an out-of-range conversion.
  if (AValue >= 9223372036854775808.0)
    return INT64_MAX;
  // -2^63 is exactly INT64_MIN, so this branch only changes values below it, such as -1e19.
  if (AValue <= -9223372036854775808.0)
    return INT64_MIN;
  return int64_t(AValue);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Owners

void TAVDict::reset() {
  // av_dict_free also nulls FDict, so reset may be called again and count then answers 0.
  if (FDict)
    ff::av_dict_free(&FDict);
}

// A null dictionary counts as empty, so an owner that never had an entry set answers 0.
int TAVDict::count() const { return FDict ? ff::av_dict_count(FDict) : 0; }

void TAVIOCloser::operator()(AVIOContext *AIO) const { ff::avio_closep(&AIO); }

// ---------------------------------------------------------------------------------------
// Log class of options contexts

namespace {

// The head of an options context as av_log sees it: the AVClass pointer must be the first member,
// and Owner names the object whose lines these are.
struct TLogHead {
  const AVClass *av_class;
  TObject *Owner;
};

// Item-name callback of the log class: 'ClassName.ComponentName' for a component owner, the class
// name alone for other owners, and 'NULL' without one.
const char *VarnelItemName(void *ACtx) {
  // thread_local, so the returned pointer stays valid until the next call on the same thread while
  // other threads log at the same time.
  thread_local std::string name;
  TObject *owner = static_cast<TLogHead *>(ACtx)->Owner;
  if (!owner)
    return "NULL";
  name = owner->IsComponent() ? owner->ClassName() + "." + owner->ComponentName() : owner->ClassName();
  return name.c_str();
}

// Built once with no options table: it only lends log lines a name.
const AVClass FVarnelObjectClass = MakeAVClass("VarnelObject", VarnelItemName, nullptr);

} // namespace

const AVClass *VarnelObjectClass() { return &FVarnelObjectClass; }

// Kinds in the index order SplitCommandLine uses: kind 0 has no separator, so any word that is not
// an option closes an output group; '-i' and '-dec' close input and loopback-decoder groups with
// the word that follows them. Each kind's flags are what ParseOptionGroup requires of the options
// stored in it.
const TOptionGroupKind GroupKinds[3] = {
    {"output url", nullptr, OPT_OUTPUT_FILE},
    {"input url", "i", OPT_INPUT_FILE},
    {"loopback decoder", "dec", OPT_DECODER_GROUP},
};
// Flags 0: ParseOptionGroup skips the kind check for global options.
const TOptionGroupKind GlobalGroupKind = {"global", nullptr, 0};

// ---------------------------------------------------------------------------------------
// Splitting the command text

namespace {

// One scan over the command: with AArgv null it only counts, otherwise it writes the
// argument pointers into AArgv and the texts from AText on. False when the text ends
// inside quotes.
bool ScanCommand(std::string_view ACmd, size_t &ACount, size_t &ABytes, char **AArgv, char *AText) {
  size_t pos = 0, len = ACmd.size();
  bool balanced = true;
  ACount = 0;
  ABytes = 0;
  // emit counts every byte in both passes but writes only in the second, so both passes agree on
  // ABytes and the block sized from the first is filled exactly.
  auto emit = [&](char c) {
    if (AText)
      AText[ABytes] = c;
    ABytes++;
  };
  for (;;) {
    // Spaces and tabs between arguments are dropped; trailing ones end the scan without adding an
    // empty argument.
    while (pos < len && (ACmd[pos] == ' ' || ACmd[pos] == '\t'))
      pos++;
    if (pos >= len)
      break;
    // Each pointer is the start of its argument's text in the block; the terminator emitted at the
    // argument's end makes it a C string.
    if (AArgv)
      AArgv[ACount] = AText + ABytes;
    bool inQuotes = false;
    while (pos < len) {
      char c = ACmd[pos];
      // A run of backslashes matters only before a quote: 2k backslashes give k backslashes and
      // the quote keeps its quoting role, 2k+1 give k backslashes and a literal quote. Example:
      // three backslashes then a quote give one backslash and a quote character.
      if (c == '\\') {
        size_t n = 0;
        while (pos < len && ACmd[pos] == '\\') {
          n++;
          pos++;
        }
        if (pos < len && ACmd[pos] == '"') {
          for (size_t i = 0; i < n / 2; i++)
            emit('\\');
          if (n % 2) {
            emit('"');
            pos++;
            continue;
          }
          // An even run: the quote that follows is a quote character.
        } else {
          // Backslashes not followed by a quote are copied as they stand, so a path such as
          // folder\file keeps its separator.
          for (size_t i = 0; i < n; i++)
            emit('\\');
          continue;
        }
        // After an even run pos sits on the quote, which the quote handling below then takes as
        // opening or closing.
        c = ACmd[pos];
      }
      if (c == '"') {
        // Inside quotes a doubled quote gives one quote character, and through the toggle below it
        // also ends the quoted part.
        if (inQuotes && pos + 1 < len && ACmd[pos + 1] == '"') {
          emit('"');
          pos += 2;
        } else
          pos++;
        inQuotes = !inQuotes;
        continue;
      }
      // Outside quotes a space or tab ends the argument; inside quotes they belong to it.
      if (!inQuotes && (c == ' ' || c == '\t'))
        break;
      emit(c);
      pos++;
    }
    // One terminator per argument, so a pair of empty quotes still yields an empty string
    // argument.
    emit('\0');
    ACount++;
    // Only the last argument can end inside quotes, since one that does runs to the end of the
    // text; its state therefore decides the result.
    balanced = !inQuotes;
  }
  // The pointer array ends with a null entry, which is why the caller reserves count + 1 slots.
  if (AArgv)
    AArgv[ACount] = nullptr;
  return balanced;
}

// Surrogate pairs are joined and lone surrogates become U+FFFD. Example: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
std::string Utf16ToUtf8(std::u16string_view AText) {
  std::string out;
  // One byte per unit is only a lower bound: any unit above 0x7F takes more.
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); i++) {
    uint32_t c = AText[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;
    if (c < 0x80)
      out += char(c);
    else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

} // namespace

int SplitCommandString(std::string_view ACommand, TCommandArgs &AArgs) {
  // Cuts at the first NUL; find gives npos when there is none and min then keeps the whole text,
  // so the scan never meets an embedded terminator.
  ACommand = ACommand.substr(0, std::min(ACommand.size(), ACommand.find('\0')));
  // Keeps argument counts and sizes within int, as FArgc is stored as an int below.
  if (ACommand.size() >= size_t(INT_MAX) / 2) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Command line too long\n");
    return AVERROR(EINVAL);
  }
  size_t count, bytes;
  // Two passes over the same text: the first only counts arguments and bytes, the second writes
  // them into one block holding the pointer array followed by the texts. Example: '-i a.mp4' gives
  // count 2 and 3 + 6 = 9 bytes, so with 8-byte pointers the block is 3 * 8 + 9 = 33 bytes.
  ScanCommand(ACommand, count, bytes, nullptr, nullptr);
  size_t ptrBytes = (count + 1) * sizeof(char *);
  AArgs.FBlock = std::make_unique<char[]>(ptrBytes + bytes);
  char **argv = reinterpret_cast<char **>(AArgs.FBlock.get());
  bool balanced = ScanCommand(ACommand, count, bytes, argv, AArgs.FBlock.get() + ptrBytes);
  // FArgc and the block are set even when a quote is left open, so the caller's args hold the
  // split text whatever is returned.
  AArgs.FArgc = int(count);
  if (!balanced) {
    // count is at least 1 here, since only an argument can leave a quote open; that last argument
    // is the one named.
    ff::av_log(nullptr, AV_LOG_ERROR, "Missing closing quote in the command line: %s\n", argv[count - 1]);
    return AVERROR(EINVAL);
  }
  return 0;
}

int SplitCommandString(std::u16string_view ACommand, TCommandArgs &AArgs) {
  // Converts to UTF-8 and then splits exactly as a narrow text.
  return SplitCommandString(Utf16ToUtf8(ACommand), AArgs);
}

// ---------------------------------------------------------------------------------------
// Finding options

bool OptHasArg(const TOptionDef *APo) {
  // Bools take no word after them: their value comes from the name, 1 or 0 for the 'no' form.
  if (APo->type_ == OPT_TYPE_BOOL)
    return false;
  // Function options take the next word only when flagged OPT_TAKES_ARG.
  if (APo->type_ == OPT_TYPE_FUNC)
    return APo->flags & OPT_TAKES_ARG;
  return true;
}

const TOptionDef *FindOptionDef(const TOptionDef *APo, const char *AName) {
  // A leading '/' asks for the value to be read from a file (see WriteOption); the definition
  // itself is found without it.
  if (AName[0] == '/')
    AName++;
  // A table name matches as a prefix ending at the text's end or at ':', so 'c:v' finds an entry
  // 'c' but 'codec' does not. The first match wins; with none the table's terminating entry, whose
  // name is null, is returned, and callers test po->name.
  for (; APo->name; APo++) {
    size_t n = strlen(APo->name);
    if (!strncmp(AName, APo->name, n) && (AName[n] == '\0' || AName[n] == ':'))
      break;
  }
  return APo;
}

// Finds an option's word index without parsing, for options needed before the full parse. Unknown
// words and options that take an argument skip the following word, so a value that looks like an
// option is not taken for one. Returns -1 when not found.
int LocateOption(int AArgc, char **AArgv, const TOptionDef *AOptions, const char *AOptName) {
  for (int i = 0; i < AArgc; i++) {
    const char *cur = AArgv[i];
    // Words without a leading '-' are values or file names.
    if (!cur || *cur++ != '-')
      continue;
    const TOptionDef *po = FindOptionDef(AOptions, cur);
    // A 'no' prefix is tried only when the full name is not in the table: 'noX' falls back to the
    // entry for 'X'.
    if (!po->name && cur[0] == 'n' && cur[1] == 'o')
      po = FindOptionDef(AOptions, cur + 2);
    // An unknown option is compared by its text, a known one by its table name, so 'loglevel:x' is
    // found when 'loglevel' is asked for.
    if ((!po->name && !strcmp(cur, AOptName)) || (po->name && !strcmp(AOptName, po->name)))
      return i;
    if (!po->name || OptHasArg(po))
      i++;
  }
  return -1;
}

// Checks the table's flag rules: per-file options belong to a group kind, function options take
// neither a context offset nor a specifier, and only function options carry OPT_TAKES_ARG.
void CheckOptions(const TOptionDef *APo) {
  for (; APo->name; APo++) {
    if (APo->flags & OPT_PER_FILE)
      ENGINE_ASSERT(APo->flags & (OPT_INPUT_FILE | OPT_OUTPUT_FILE | OPT_DECODER_GROUP));
    if (APo->type_ == OPT_TYPE_FUNC)
      ENGINE_ASSERT(!(APo->flags & (OPT_IN_CONTEXT | OPT_WITH_SPECIFIER)));
    else
      ENGINE_ASSERT(!(APo->flags & OPT_TAKES_ARG));
  }
}

// ---------------------------------------------------------------------------------------
// Numbers and values

int ParseNumber(const char *AContext, const char *ANumStr, TNumberType AType, double AMin, double AMax,
                double &ADst) {
  char *tail = nullptr;
  const char *error;
  double d = ff::av_strtod(ANumStr, &tail);
  // Refuses text with no number or with anything after it, a value outside [AMin, AMax] (NaN too,
  // since it fails both comparisons), and for both integer types any fractional part, e.g. '2.5'
  // for an int option.
  if (tail == ANumStr || *tail)
    error = "Expected number for %s but found: %s\n";
  else if (!(d >= AMin && d <= AMax))
    error = "The value for %s was %s which is not within %f - %f\n";
  else if (AType == ntInt64 && std::trunc(d) != d)
    error = "Expected int64 for %s but found %s\n";
  else if (AType == ntInt && std::trunc(d) != d)
    error = "Expected int for %s but found %s\n";
  else {
    ADst = d;
    return 0;
  }
  // One log call serves every message: formats with fewer conversions simply leave AMin and AMax
  // unread.
  ff::av_log(nullptr, AV_LOG_FATAL, error, AContext, ANumStr, AMin, AMax);
  return AVERROR(EINVAL);
}

// Reads a whole file or URL through avio in 64 KiB chunks. Returns nullopt when it cannot be
// opened, on a read error, or when the text would pass the cap; only the open failure is logged
// here.
TOptString ReadFileToString(const char *AUrl) {
  // No option value needs more; this also ends reads of endless devices.
  constexpr size_t MaxFileText = 64u << 20;
  AVIOContext *raw = nullptr;
  if (!AUrl || ff::avio_open2(&raw, AUrl, AVIO_FLAG_READ, nullptr, nullptr) < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", NullText(AUrl));
    return std::nullopt;
  }
  // Owned from here, so every return closes the context.
  TAVIOPtr pb(raw);
  std::string text;
  unsigned char buf[65536];
  for (;;) {
    int n = ff::avio_read(pb.get(), buf, sizeof(buf));
    // Both a zero-length read and end of file end the text; what was read so far is the value.
    if (n == AVERROR_EOF || n == 0)
      break;
    // The size is checked before appending, so text never holds more than the cap.
    if (n < 0 || text.size() + size_t(n) > MaxFileText)
      return std::nullopt;
    text.append(reinterpret_cast<char *>(buf), size_t(n));
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// Stream specifiers

void FreeStreamSpecifier(TStreamSpecifier &ASS) { ASS = TStreamSpecifier{}; }

namespace {

// Parses the parts of a stream specifier left to right, each ending at ':'. Media type, program or
// group, and disposition may come in any order and be followed by more parts; a numeric index, a
// stream id, a metadata test or 'u' ends the parts. Example: 'p:1:a:0' sets program 1, audio and
// index 0.
int ParseStreamSpecifierInner(TStreamSpecifier &ASS, const char *ASpec, bool AAllowRemainder, void *ALogCtx) {
  bool dispSeen = false;
  // A program, group or stream id at ASpec; only one of them per specifier.
  auto readListId = [&](TStreamListKind AKind, const char *AExpected) {
    if (ASS.list_kind != SL_NONE) {
      ff::av_log(ALogCtx, AV_LOG_ERROR,
                 "Cannot combine multiple program/group designators in a single stream specifier\n");
      return AVERROR(EINVAL);
    }
    char *end;
    ASS.list_id = strtoll(ASpec, &end, 0);
    if (end == ASpec) {
      ff::av_log(ALogCtx, AV_LOG_ERROR, AExpected, ASpec);
      return AVERROR(EINVAL);
    }
    ASS.list_kind = AKind;
    ASpec = end;
    return 0;
  };
  ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsing stream specifier: %s\n", ASpec);
  while (*ASpec) {
    // The index is read with base 0 as well: '0x10' gives 16, and a leading zero reads octal,
    // '010' giving 8. Values above INT_MAX are clamped.
    if (isdigit(uchar(*ASpec))) {
      char *end;
      long v = strtol(ASpec, &end, 0);
      ASS.index = int32_t(std::min<long>(v, INT_MAX));
      ASpec = end;
      ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed index: %d; remainder: %s\n", ASS.index, ASpec);
      break;
    } else if (*ASpec && strchr("vasdtV", *ASpec) && !isalnum(uchar(ASpec[1]))) {
      if (ASS.media_type != AVMEDIA_TYPE_UNKNOWN) {
        ff::av_log(ALogCtx, AV_LOG_ERROR, "Stream type specified multiple times\n");
        return AVERROR(EINVAL);
      }
      switch (*ASpec++) {
      case 'v': ASS.media_type = AVMEDIA_TYPE_VIDEO; break;
      case 'a': ASS.media_type = AVMEDIA_TYPE_AUDIO; break;
      case 's': ASS.media_type = AVMEDIA_TYPE_SUBTITLE; break;
      case 'd': ASS.media_type = AVMEDIA_TYPE_DATA; break;
      case 't': ASS.media_type = AVMEDIA_TYPE_ATTACHMENT; break;
      case 'V':
        ASS.media_type = AVMEDIA_TYPE_VIDEO;
        ASS.no_attached_pics = 1;
        break;
      }
      ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed media type: %s; remainder: %s\n",
                 ff::av_get_media_type_string(AVMediaType(ASS.media_type)), ASpec);
    } else if ((*ASpec == 'g' || *ASpec == 'p') && ASpec[1] == ':') {
      // 'g:' takes a group index by default, or a group id after '#' or 'i:': 'g:#7' is group id
      // 7, 'g:2' group index 2.
      bool group = *ASpec == 'g';
      ASpec += 2;
      TStreamListKind kind = SL_PROGRAM;
      if (group && (*ASpec == '#' || (*ASpec == 'i' && ASpec[1] == ':'))) {
        kind = SL_GROUP_ID;
        ASpec += *ASpec == '#' ? 1 : 2;
      } else if (group)
        kind = SL_GROUP_INDEX;
      int ret = readListId(kind, group ? "Expected stream group idx/ID, got: %s\n" : "Expected program ID, got: %s\n");
      if (ret < 0)
        return ret;
      if (group)
        ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed stream group %s: %s; remainder: %s\n",
                   kind == SL_GROUP_ID ? "ID" : "index", std::to_string(ASS.list_id).c_str(), ASpec);
      else
        ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed program ID: %s; remainder: %s\n",
                   std::to_string(ASS.list_id).c_str(), ASpec);
    } else if (*ASpec == '#' || (*ASpec == 'i' && ASpec[1] == ':')) {
      // A stream id ('#5' or 'i:5') ends the parts; anything after it falls to the remainder
      // check.
      ASpec += *ASpec == '#' ? 1 : 2;
      int ret = readListId(SL_STREAM_ID, "Expected stream ID, got: %s\n");
      if (ret < 0)
        return ret;
      ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed stream ID: %s; remainder: %s\n",
                 std::to_string(ASS.list_id).c_str(), ASpec);
      break;
    } else if (!strncmp(ASpec, "disp:", 5)) {
      if (dispSeen) {
        ff::av_log(ALogCtx, AV_LOG_ERROR, "Multiple disposition specifiers\n");
        return AVERROR(EINVAL);
      }
      dispSeen = true;
      ASpec += 5;
      // The name ends at the first character outside letters, digits, '_' and '+', so
      // 'disp:default+forced' combines flags, evaluated through the stream class's disposition
      // option.
      size_t len = strspn(ASpec, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+");
      std::string disp(ASpec, len);
      const AVClass *stClass = ff::av_stream_get_class();
      const AVOption *o = ff::av_opt_find(&stClass, "disposition", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
      if (!o || ff::av_opt_eval_flags(&stClass, o, disp.c_str(), &ASS.disposition) < 0) {
        ff::av_log(ALogCtx, AV_LOG_ERROR, "Invalid disposition specifier\n");
        return AVERROR(EINVAL);
      }
      ASpec += len;
      ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed disposition: 0x%x; remainder: %s\n", unsigned(ASS.disposition),
                 ASpec);
    } else if (*ASpec == 'm' && ASpec[1] == ':') {
      ASpec += 2;
      // 'm:key' matches any stream with that tag, 'm:key:value' only those whose tag equals value;
      // av_get_token stops at ':' and honours its quoting, and a null result means an allocation
      // failure.
      TAVText key(ff::av_get_token(&ASpec, ":"));
      if (!key)
        return AVERROR(ENOMEM);
      ASS.meta_key = key.get();
      if (*ASpec) {
        ASpec++;
        TAVText val(ff::av_get_token(&ASpec, ":"));
        if (!val)
          return AVERROR(ENOMEM);
        ASS.meta_value = val.get();
      }
      ff::av_log(ALogCtx, AV_LOG_TRACE, "Parsed metadata: %s:%s; remainder: %s\n", ASS.meta_key->c_str(),
                 ASS.meta_value ? ASS.meta_value->c_str() : "<any value>", ASpec);
      break;
    } else if (*ASpec == 'u' && (!ASpec[1] || ASpec[1] == ':')) {
      // 'u' alone or before ':' keeps only streams whose parameters are complete; see
      // MatchStreamSpecifier.
      ASS.usable_only = 1;
      ASpec++;
      ff::av_log(ALogCtx, AV_LOG_ERROR, "Parsed 'usable only'\n");
      break;
    } else
      break;
    // A ':' between parts is consumed here; anything else is left for the next round or the
    // remainder check.
    if (*ASpec == ':')
      ASpec++;
  }
  // Leftover text is an error unless the caller allows a remainder, which is then kept after its
  // ':' for the caller to interpret.
  if (*ASpec) {
    if (!AAllowRemainder) {
      ff::av_log(ALogCtx, AV_LOG_ERROR, "Trailing garbage at the end of a stream specifier: %s\n", ASpec);
      return AVERROR(EINVAL);
    }
    if (*ASpec == ':')
      ASpec++;
    ASS.remainder = ASpec;
  }
  return 0;
}

} // namespace

int ParseStreamSpecifier(TStreamSpecifier &ASS, const char *ASpec, bool AAllowRemainder, void *ALogCtx) {
  // Cleared first and again on failure, so a partial parse leaves no half-set fields; a null text
  // parses as empty.
  ASS = TStreamSpecifier{};
  int ret = ParseStreamSpecifierInner(ASS, ASpec ? ASpec : "", AAllowRemainder, ALogCtx);
  if (ret < 0)
    FreeStreamSpecifier(ASS);
  return ret;
}

// Returns 1 when ASt matches. Candidates are walked in list order and counted when they pass every
// test; ASt matches when it passes and, with an index, is the index-th one counted. Example: 'v:1'
// with streams audio, video, video: at stream 2 one video came before it, nbMatched is 1, so it
// matches.
int MatchStreamSpecifier(const TStreamSpecifier &ASS, const AVFormatContext *AS, const AVStream *ASt, void *ALogCtx) {
  const AVStreamGroup *g = nullptr;
  const AVProgram *p = nullptr;
  unsigned start = 0, nbStreams = 0;
  switch (ASS.list_kind) {
  case SL_NONE:
    // Without an index only ASt needs testing, so the walk starts at it; with one, every earlier
    // stream may count. Streams after ASt cannot change the answer, hence the end at its index +
    // 1.
    start = ASS.index >= 0 ? 0 : unsigned(ASt->index);
    nbStreams = unsigned(ASt->index) + 1;
    break;
  case SL_STREAM_ID:
    // A stream id names one stream, so only ASt itself is tested.
    if (ASt->id != ASS.list_id)
      return 0;
    start = unsigned(ASt->index);
    nbStreams = unsigned(ASt->index) + 1;
    break;
  case SL_PROGRAM:
    // The program is found by id and its streams are walked through stream_index; entries beyond
    // the context's streams are skipped.
    for (unsigned i = 0; i < AS->nb_programs; i++)
      if (AS->programs[i]->id == ASS.list_id) {
        p = AS->programs[i];
        break;
      }
    if (!p) {
      ff::av_log(ALogCtx, AV_LOG_WARNING, "No program with ID %s exists, stream specifier can never match\n",
                 std::to_string(ASS.list_id).c_str());
      return 0;
    }
    nbStreams = p->nb_stream_indexes;
    break;
  case SL_GROUP_ID:
    for (unsigned i = 0; i < AS->nb_stream_groups; i++)
      if (AS->stream_groups[i]->id == ASS.list_id) {
        g = AS->stream_groups[i];
        break;
      }
    // A group found by id skips the index lookup below; one not found by id reaches the same
    // missing-group warning.
    [[fallthrough]];
  case SL_GROUP_INDEX:
    // The index is checked against the group count before use; negative or too large values find
    // no group.
    if (ASS.list_kind == SL_GROUP_INDEX && ASS.list_id >= 0 && ASS.list_id < int64_t(AS->nb_stream_groups))
      g = AS->stream_groups[ASS.list_id];
    if (!g) {
      ff::av_log(ALogCtx, AV_LOG_WARNING,
                 "No stream group with group %s %s exists, stream specifier can never match\n",
                 ASS.list_kind == SL_GROUP_ID ? "ID" : "index", std::to_string(ASS.list_id).c_str());
      return 0;
    }
    nbStreams = g->nb_streams;
    break;
  }
  int nbMatched = 0;
  for (unsigned i = start; i < nbStreams; i++) {
    const AVStream *candidate;
    if (p) {
      if (p->stream_index[i] >= AS->nb_streams)
        continue;
      candidate = AS->streams[p->stream_index[i]];
    } else if (g)
      candidate = g->streams[i];
    else if (i < AS->nb_streams)
      candidate = AS->streams[i];
    else
      break;
    const AVCodecParameters *par = candidate->codecpar;
    // The codec type must match, and for 'V' attached pictures are left out.
    if (ASS.media_type != AVMEDIA_TYPE_UNKNOWN &&
        (par->codec_type != ASS.media_type ||
         (ASS.no_attached_pics && (candidate->disposition & AV_DISPOSITION_ATTACHED_PIC))))
      continue;
    if (ASS.meta_key) {
      const AVDictionaryEntry *tag = ff::av_dict_get(candidate->metadata, ASS.meta_key->c_str(), nullptr, 0);
      // The tag key is looked up ignoring case, but a given value must equal the tag's value
      // exactly; a key alone only needs the tag to exist.
      if (!tag || (ASS.meta_value && *ASS.meta_value != tag->value))
        continue;
    }
    // Audio needs a sample rate, channels and a sample format, video a size and a pixel format;
    // streams of unknown type never qualify and other types pass.
    if (ASS.usable_only) {
      switch (par->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        if (!par->sample_rate || !par->ch_layout.nb_channels || par->format == AV_SAMPLE_FMT_NONE)
          continue;
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (!par->width || !par->height || par->format == AV_PIX_FMT_NONE)
          continue;
        break;
      case AVMEDIA_TYPE_UNKNOWN:
        continue;
      default:
        break;
      }
    }
    // Every requested disposition bit must be set; extra bits on the stream do not matter.
    if (ASS.disposition && (candidate->disposition & ASS.disposition) != ASS.disposition)
      continue;
    // ASt itself is never counted, so nbMatched is the number of matching streams before it.
    if (candidate == ASt)
      return ASS.index < 0 || ASS.index == nbMatched;
    nbMatched++;
  }
  return 0;
}

// 1 or 0 for a match, or a negative error when the specifier does not parse; no remainder is
// allowed, and the format context serves as the log context.
int CheckStreamSpecifier(AVFormatContext *AS, AVStream *ASt, const char *ASpec) {
  TStreamSpecifier ss;
  int ret = ParseStreamSpecifier(ss, ASpec, false, AS);
  if (ret < 0)
    return ret;
  return MatchStreamSpecifier(ss, AS, ASt, AS);
}

// ---------------------------------------------------------------------------------------
// Storing values

namespace {

// Stores AValue into the specifier entry's slot ASlot, or without one at ADst.
template <class T>
void StoreValue(void *ADst, T *ASlot, T AValue) {
  *(ASlot ? ASlot : static_cast<T *>(ADst)) = AValue;
}

} // namespace

int WriteOption(void *AOptCtx, const TOptionDef *APo, const char *AOpt, const char *AArg, const TOptionDef *ADefs) {
  // The destination is a field at the option's offset inside the options context, or a fixed
  // address from the table.
  void *dst = (APo->flags & OPT_IN_CONTEXT) ? static_cast<char *>(AOptCtx) + APo->u.off : APo->u.dst_ptr;
  TOptString fileText;
  // '/opt file' reads the value from a file; bools are refused as they take no value word. AArg
  // then points into fileText, which lives until this function returns, long enough for every
  // store below.
  if (AOpt[0] == '/') {
    if (APo->type_ == OPT_TYPE_BOOL) {
      ff::av_log(nullptr, AV_LOG_FATAL, "Requested to load an argument from file for a bool option '%s'\n",
                 APo->name);
      return AVERROR(EINVAL);
    }
    AOpt++;
    fileText = ReadFileToString(AArg);
    if (!fileText) {
      ff::av_log(nullptr, AV_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n", AOpt,
                 NullText(AArg));
      return AVERROR(EINVAL);
    }
    AArg = fileText->c_str();
  }
  // Only function options may be called without an argument.
  if (!AArg && APo->type_ != OPT_TYPE_FUNC) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", AOpt);
    return AVERROR(EINVAL);
  }

  TSpecifierOpt so;
  TSpecifierOptList *sol = nullptr;
  // Options with a specifier append an entry to a list instead of overwriting one; the specifier
  // is the text after ':' in the typed name, empty without one, so 'c:v' gives 'v'.
  if (APo->flags & OPT_WITH_SPECIFIER) {
    sol = static_cast<TSpecifierOptList *>(dst);
    int ret = GrowArrayCheck(sizeof(TSpecifierOpt), sol->opt.size() + 1);
    if (ret < 0)
      return ret;
    const char *p = strchr(AOpt, ':');
    so.specifier = p ? p + 1 : "";
    // Per-stream specifiers are parsed now, so a malformed one fails when the option is written,
    // not when streams are matched.
    if (APo->flags & OPT_PER_STREAM) {
      ret = ParseStreamSpecifier(so.stream_spec, so.specifier.c_str(), false, nullptr);
      if (ret < 0)
        return ret;
    }
  }

  double num;
  int ret;
  switch (APo->type_) {
  case OPT_TYPE_STRING:
    if (sol)
      so.str = AArg;
    else
      *static_cast<TOptString *>(dst) = std::string(AArg);
    break;
  case OPT_TYPE_BOOL:
  case OPT_TYPE_INT:
    // Bools share the int path, so the '1' or '0' the split gave them is stored as an int32.
    ret = ParseNumber(AOpt, AArg, ntInt64, INT_MIN, INT_MAX, num);
    if (ret < 0)
      return ret;
    StoreValue(dst, sol ? &so.u.i : nullptr, int32_t(num));
    break;
  case OPT_TYPE_INT64:
    // double(INT64_MAX) is 2^63, so the top of this range passes and DoubleToInt64 clamps it.
    ret = ParseNumber(AOpt, AArg, ntInt64, double(INT64_MIN), double(INT64_MAX), num);
    if (ret < 0)
      return ret;
    StoreValue(dst, sol ? &so.u.i64 : nullptr, DoubleToInt64(num));
    break;
  case OPT_TYPE_TIME: {
    int64_t us;
    // With its duration flag set, av_parse_time reads '90' or '1:30' alike as 90000000
    // microseconds.
    ret = ff::av_parse_time(&us, AArg, 1);
    if (ret < 0) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Invalid duration for option %s: %s\n", AOpt, AArg);
      return ret;
    }
    StoreValue(dst, sol ? &so.u.i64 : nullptr, us);
    break;
  }
  case OPT_TYPE_FLOAT:
    ret = ParseNumber(AOpt, AArg, ntFloat, -HUGE_VAL, HUGE_VAL, num);
    if (ret < 0)
      return ret;
    StoreValue(dst, sol ? &so.u.f : nullptr, float(num));
    break;
  case OPT_TYPE_DOUBLE:
    ret = ParseNumber(AOpt, AArg, ntDouble, -HUGE_VAL, HUGE_VAL, num);
    if (ret < 0)
      return ret;
    StoreValue(dst, sol ? &so.u.dbl : nullptr, num);
    break;
  case OPT_TYPE_FUNC:
    // A function option stores its value itself; its failure is logged here with the option and
    // value.
    ret = APo->u.func_arg(AOptCtx, AOpt, AArg);
    if (ret < 0) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", NullText(AArg), AOpt,
                 ErrorText(ret).c_str());
      return ret;
    }
    break;
  }

  if (sol) {
    sol->opt.push_back(std::move(so));
    // The list records its value type with bools folded to int and times to int64, matching the
    // union member each was stored in.
    sol->type_ = APo->type_ == OPT_TYPE_BOOL   ? OPT_TYPE_INT
                 : APo->type_ == OPT_TYPE_TIME ? OPT_TYPE_INT64
                                               : APo->type_;
    sol->opt_canon = APo;
    // An alias points the list at its canonical definition when that name is found in ADefs, so
    // both names lead to one option.
    if ((APo->flags & OPT_IS_ALIAS) && APo->u1.name_canon && ADefs) {
      const TOptionDef *canon = FindOptionDef(ADefs, APo->u1.name_canon);
      if (canon->name)
        sol->opt_canon = canon;
    }
  }
  // The value is stored first; AVERROR_EXIT then tells the caller to stop.
  if (APo->flags & OPT_EXIT_AFTER)
    return AVERROR_EXIT;
  return 0;
}

// Refuses a zero element size or a count whose total size would reach INT_MAX; with 48-byte
// elements, for example, the limit is INT_MAX / 48 entries.
int GrowArrayCheck(size_t AElemSize, size_t ANewCount) {
  if (AElemSize == 0 || ANewCount >= size_t(INT_MAX) / AElemSize) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
    return AVERROR(ERANGE);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Routing options that are not in the table

namespace {

// Keys already in the four pass-through dictionaries of the group being collected
// (lower case, as the dictionaries compare keys without case). A key not seen yet is
// appended without the dictionary's own search, which is linear in its size.
struct TPassThroughKeys {
  // Index 0 holds codec, 1 format, 2 swscale and 3 swresample keys, as ApplyAVOptionEx and
  // SplitCommandLine use them.
  std::unordered_set<std::string> Keys[4];
  void Clear() {
    for (auto &k : Keys)
      k.clear();
  }
};

// Lower case, so the sets compare keys the way the dictionaries do.
std::string LowerKey(const char *AKey) {
  std::string lower(AKey);
  for (char &c : lower)
    c = char(tolower(uchar(c)));
  return lower;
}

int DictSet(TAVDict &ADict, std::unordered_set<std::string> *AKeys, const AVOption *AO, const char *AKey,
            const char *AArg) {
  // A flags option given as '+x' or '-x' is appended to an earlier value for the same key, so '+x'
  // then '+y' ends as '+x+y'.
  int flags = (AO->type == AV_OPT_TYPE_FLAGS && (AArg[0] == '-' || AArg[0] == '+')) ? AV_DICT_APPEND : 0;
  // insert reports a new key only once; a repeated key goes through av_dict_set's normal replace
  // or append.
  if (AKeys && AKeys->insert(LowerKey(AKey)).second)
    flags |= AV_DICT_MULTIKEY;
  return ff::av_dict_set(ADict.addr(), AKey, AArg, flags);
}

// Routes an option not in the table to each library layer that knows it: codec options, format
// options (the libraries' and the custom format class), and only when neither took it, swscale and
// then swresample. The value is stored under the full typed name, specifier included, for
// FilterCodecOptions to match later. Returns AVERROR_OPTION_NOT_FOUND when no layer knows it.
int ApplyAVOptionEx(TDefaultOptions *AOptCtx, const char *AOpt, const char *AArg, bool AReportMissing,
                    TPassThroughKeys *AKeys = nullptr) {
  if (!AArg) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", AOpt);
    return AVERROR(EINVAL);
  }
  TCmdUtilsOpts &d = AOptCtx->def_opts;
  // debug and fdebug also lift the worker's level to debug so their output is not filtered away; a
  // higher level is kept.
  if (!strcmp(AOpt, "debug") || !strcmp(AOpt, "fdebug"))
    if (FFLogWorker().LogLevel() < llDebug)
      FFLogWorker().SetLogLevel(llDebug);

  const char *colon = strchr(AOpt, ':');
  // The codec class is searched for the name without its specifier, cut at 127 characters, so
  // 'b:v' is searched as 'b'.
  std::string stripped(AOpt, std::min<size_t>(colon ? size_t(colon - AOpt) : strlen(AOpt), 127));
  const AVClass *cc = ff::avcodec_get_class(), *fc = ff::avformat_get_class();
  bool consumed = false;
  const AVOption *o = ff::av_opt_find(&cc, stripped.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  // A media-prefixed name such as 'vb' falls back to the codec option 'b', searched without child
  // classes.
  if (!o && (AOpt[0] == 'v' || AOpt[0] == 'a' || AOpt[0] == 's') && stripped.size() > 1)
    o = ff::av_opt_find(&cc, stripped.c_str() + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (o) {
    int ret = DictSet(d.codec_opts, AKeys ? &AKeys->Keys[0] : nullptr, o, AOpt, AArg);
    if (ret < 0)
      return ret;
    consumed = true;
  }
  // The format classes are searched with the full name, so a specifier keeps a codec-only option
  // out of the format dictionary.
  o = ff::av_opt_find(&fc, AOpt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  if (!o) {
    const AVClass *customClass = CustomFormatContextClass();
    o = ff::av_opt_find(&customClass, AOpt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  }
  if (o) {
    int ret = DictSet(d.format_opts, AKeys ? &AKeys->Keys[1] : nullptr, o, AOpt, AArg);
    if (ret < 0)
      return ret;
    // An option known to both layers goes into both dictionaries; the verbose line notes it.
    if (consumed)
      ff::av_log(nullptr, AV_LOG_VERBOSE, "Routing option '%s' to both codec and muxer layer\n", AOpt);
    consumed = true;
  }
  if (!consumed) {
    const AVClass *sc = ff::sws_get_class();
    o = ff::av_opt_find(&sc, AOpt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
      // These swscale geometry and format options are refused outright; the error names the tool
      // options to use.
      static const char *const refused[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
      for (const char *r : refused)
        if (!strcmp(AOpt, r)) {
          ff::av_log(nullptr, AV_LOG_ERROR,
                     "Directly using swscale dimensions/format options is not supported, please use the -s or "
                     "-pix_fmt options\n");
          return AVERROR(EINVAL);
        }
      int ret = DictSet(d.sws_dict, AKeys ? &AKeys->Keys[2] : nullptr, o, AOpt, AArg);
      if (ret < 0)
        return ret;
      // sws_flags is also evaluated now into the numeric flags GetSwsFlags returns; a bad value is
      // only logged, and the dictionary keeps the text.
      if (!strcmp(AOpt, "sws_flags") && ff::av_opt_eval_flags(&sc, o, AArg, &d.sws_flags) < 0)
        ff::av_log(nullptr, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
      consumed = true;
    }
  }
  if (!consumed) {
    const AVClass *rc = ff::swr_get_class();
    o = ff::av_opt_find(&rc, AOpt, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
      int ret = DictSet(d.swr_opts, AKeys ? &AKeys->Keys[3] : nullptr, o, AOpt, AArg);
      if (ret < 0)
        return ret;
      consumed = true;
    }
  }
  if (consumed)
    return 0;
  // SplitCommandLine passes false, as a miss there is not final: a 'no' bool may still match.
  if (AReportMissing)
    ff::av_log(nullptr, AV_LOG_ERROR, "Option '%s' not found\n", AOpt);
  return AVERROR_OPTION_NOT_FOUND;
}

int AVOptionPassthrough(void *AOptCtx, const char *AOpt, const char *AArg) {
  // The function behind ParseOption's catch-all definition; misses are reported.
  return ApplyAVOptionEx(static_cast<TDefaultOptions *>(AOptCtx), AOpt, AArg, true);
}

} // namespace

int ApplyAVOption(TDefaultOptions *AOptCtx, const char *AOpt, const char *AArg) {
  return ApplyAVOptionEx(AOptCtx, AOpt, AArg, true);
}

// ---------------------------------------------------------------------------------------
// Splitting into groups

namespace {

// A fresh context: a global group of the global kind and one empty group list per kind, in the
// order of AGroups.
void InitParseContext(TParseContext &AOctx, const TOptionGroupKind *AGroups, int ANbGroups) {
  AOctx = TParseContext{};
  AOctx.global_opts.kind = &GlobalGroupKind;
  AOctx.groups.resize(size_t(ANbGroups));
  for (int i = 0; i < ANbGroups; i++)
    AOctx.groups[size_t(i)].kind = &AGroups[i];
}

// Closes the current group into list AGroupIdx with its file argument and hands it the four
// pass-through dictionaries collected since the previous group, so library options given before a
// file belong to that file.
void FinishGroup(TDefaultOptions *AOptCtx, TParseContext &AOctx, int AGroupIdx, const char *AArg) {
  TOptionGroupList &l = AOctx.groups[size_t(AGroupIdx)];
  TOptionGroup g = std::move(AOctx.cur_group);
  g.kind = l.kind;
  g.arg = AArg;
  g.codec_opts = std::move(AOptCtx->def_opts.codec_opts);
  g.format_opts = std::move(AOptCtx->def_opts.format_opts);
  g.sws_dict = std::move(AOptCtx->def_opts.sws_dict);
  g.swr_opts = std::move(AOptCtx->def_opts.swr_opts);
  l.groups.push_back(std::move(g));
  // The next group starts empty.
  AOctx.cur_group = TOptionGroup{};
}

void AddOpt(TParseContext &AOctx, const TOptionDef *APo, const char *AKey, const char *AVal) {
  // Per-file options go to the group being collected, all others to the global group, wherever
  // they appear on the line.
  TOptionGroup &g = (APo->flags & OPT_PER_FILE) ? AOctx.cur_group : AOctx.global_opts;
  TParsedOption po;
  po.opt = APo;
  po.key = AKey;
  if (AVal)
    po.val = AVal;
  g.opts.push_back(std::move(po));
}

// The kind whose separator equals the option name, -1 when none; kind 0 has no separator and never
// matches.
int MatchGroupSeparator(const TOptionGroupKind *AGroups, int ANbGroups, const char *AOpt) {
  for (int i = 0; i < ANbGroups; i++)
    if (AGroups[i].sep && !strcmp(AGroups[i].sep, AOpt))
      return i;
  return -1;
}

} // namespace

// Sorts argv into groups without applying table options: they are stored as parsed options for
// ParseOptionGroup, while library options are routed at once into the dictionaries the next group
// takes. Returns 0, or a negative error at the first missing argument or unknown option.
int SplitCommandLine(TDefaultOptions *AOptCtx, TParseContext &AOctx, int AArgc, char **AArgv,
                     const TOptionDef *AOptions, const TOptionGroupKind *AGroups, int ANbGroups) {
  InitParseContext(AOctx, AGroups, ANbGroups);
  ff::av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");
  TPassThroughKeys keys;
  // Keys already in the dictionaries are seeded into the sets, so a repeat of one of them replaces
  // it instead of adding a second entry.
  const TAVDict *dicts[4] = {&AOptCtx->def_opts.codec_opts, &AOptCtx->def_opts.format_opts,
                             &AOptCtx->def_opts.sws_dict, &AOptCtx->def_opts.swr_opts};
  for (int i = 0; i < 4; i++)
    for (const AVDictionaryEntry *t = nullptr; (t = ff::av_dict_iterate(dicts[i]->get(), t));)
      keys.Keys[i].insert(LowerKey(t->key));
  // -2 keeps 'dashdash + 1 == optindex' false until a '--' is seen, since optindex is at least 1
  // when it is tested.
  int dashdash = -2;
  int optindex = 0;
  while (optindex < AArgc) {
    const char *opt = AArgv[optindex++];
    ff::av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", opt);
    // '--' makes the next word a file name even if it starts with '-'. Example: in '-- -name.mp4'
    // dashdash becomes 1, the next word is read with optindex becoming 2 = dashdash + 1, and it
    // closes an output group.
    if (!strcmp(opt, "--")) {
      dashdash = optindex;
      continue;
    }
    // A word without a leading '-', a lone '-', or the word right after '--' is an output URL and
    // closes group 0.
    if (opt[0] != '-' || !opt[1] || dashdash + 1 == optindex) {
      FinishGroup(AOptCtx, AOctx, 0, opt);
      keys.Clear();
      ff::av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", AGroups[0].name);
      continue;
    }
    opt++;

    int groupIdx = MatchGroupSeparator(AGroups, ANbGroups, opt);
    if (groupIdx >= 0) {
      // A separator such as '-i' must be followed by its file.
      if (optindex >= AArgc) {
        ff::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
        return AVERROR(EINVAL);
      }
      const char *arg = AArgv[optindex++];
      FinishGroup(AOptCtx, AOctx, groupIdx, arg);
      keys.Clear();
      ff::av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", AGroups[groupIdx].name, arg);
      continue;
    }

    const TOptionDef *po = FindOptionDef(AOptions, opt);
    if (po->name) {
      const char *arg;
      // An exit-after option takes the next word when there is one and none at the end of the
      // line; an option with an argument requires it; a bool is stored as '1'.
      if (po->flags & OPT_EXIT_AFTER)
        arg = optindex < AArgc ? AArgv[optindex++] : nullptr;
      else if (OptHasArg(po)) {
        if (optindex >= AArgc) {
          ff::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", opt);
          return AVERROR(EINVAL);
        }
        arg = AArgv[optindex++];
      } else
        arg = "1";
      AddOpt(AOctx, po, opt, arg);
      ff::av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", po->name,
                 NullText(po->help), NullText(arg));
      continue;
    }

    // An unknown option is tried as a library option with the next word as its value; at the end
    // of the line there is no value to try.
    if (optindex < AArgc) {
      int ret = ApplyAVOptionEx(AOptCtx, opt, AArgv[optindex], false, &keys);
      if (ret >= 0) {
        ff::av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", opt, AArgv[optindex]);
        optindex++;
        continue;
      }
      // Any error other than 'not found' is a bad value for a known library option and ends the
      // split.
      if (ret != AVERROR_OPTION_NOT_FOUND) {
        ff::av_log(AOptCtx, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", opt, AArgv[optindex]);
        return ret;
      }
    }

    // Only after that is a 'no' prefix tried, and only for bools, which get '0'.
    if (opt[0] == 'n' && opt[1] == 'o') {
      po = FindOptionDef(AOptions, opt + 2);
      if (po->name && po->type_ == OPT_TYPE_BOOL) {
        AddOpt(AOctx, po, opt, "0");
        ff::av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", po->name,
                   NullText(po->help));
        continue;
      }
    }

    ff::av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", opt);
    return AVERROR_OPTION_NOT_FOUND;
  }

  // Per-file and library options after the last file name belong to no group; they are dropped
  // with a warning, and the dictionaries are emptied so nothing carries into a later parse.
  if (!AOctx.cur_group.opts.empty() || !AOptCtx->def_opts.codec_opts.empty() ||
      !AOptCtx->def_opts.format_opts.empty())
    ff::av_log(nullptr, AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
  AOctx.cur_group = TOptionGroup{};
  AOptCtx->def_opts.codec_opts.reset();
  AOptCtx->def_opts.format_opts.reset();
  AOptCtx->def_opts.sws_dict.reset();
  AOptCtx->def_opts.swr_opts.reset();
  ff::av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
  return 0;
}

int ParseOptionGroup(void *AOptCtx, const TOptionGroup &AGroup, const TOptionDef *AOptions) {
  // A group without a kind is treated as the global group.
  const TOptionGroupKind *kind = AGroup.kind ? AGroup.kind : &GlobalGroupKind;
  ff::av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", kind->name, AGroup.arg.c_str());
  for (const TParsedOption &o : AGroup.opts) {
    // An option must share a flag with its group's kind, so an option for inputs only is refused
    // in an output group with the hint to move it. Global options, whose kind has flags 0, are not
    // checked.
    if (kind->flags && !(kind->flags & o.opt->flags)) {
      ff::av_log(nullptr, AV_LOG_ERROR,
                 "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                 "output file or vice versa. Move this option before the file it belongs to.\n",
                 o.key.c_str(), NullText(o.opt->help), kind->name, AGroup.arg.c_str());
      return AVERROR(EINVAL);
    }
    ff::av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o.key.c_str(),
               NullText(o.opt->help), NullText(OptCStr(o.val)));
    // The first failing option ends the group with its error; the options before it stay written.
    int ret = WriteOption(AOptCtx, o.opt, o.key.c_str(), OptCStr(o.val), AOptions);
    if (ret < 0)
      return ret;
  }
  ff::av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

// Applies one option directly, outside the group split. Returns 1 when it used AArg and 0 when
// not, so the caller can step over the value.
int ParseOption(void *AOptCtx, const char *AOpt, const char *AArg, const TOptionDef *AOptions) {
  // Catch-all definition handing unknown options to the library layers; it takes an argument.
  static const TOptionDef passthrough = {
      "AVOption passthrough", OPT_TYPE_FUNC, OPT_TAKES_ARG, {.func_arg = AVOptionPassthrough}, "", nullptr, {}};
  const TOptionDef *po = FindOptionDef(AOptions, AOpt);
  // 'noX' for a bool X stores '0'; a bool given by its name stores '1' and leaves AArg unused.
  if (!po->name && AOpt[0] == 'n' && AOpt[1] == 'o') {
    const TOptionDef *bpo = FindOptionDef(AOptions, AOpt + 2);
    if (bpo->name && bpo->type_ == OPT_TYPE_BOOL) {
      po = bpo;
      AArg = "0";
    }
  } else if (po->name && po->type_ == OPT_TYPE_BOOL)
    AArg = "1";
  if (!po->name)
    po = &passthrough;
  if (OptHasArg(po) && !AArg) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", AOpt);
    return AVERROR(EINVAL);
  }
  int ret = WriteOption(AOptCtx, po, AOpt, AArg, AOptions);
  if (ret < 0)
    return ret;
  // Bools and function options without OPT_TAKES_ARG consume no word.
  return OptHasArg(po) ? 1 : 0;
}

// Walks argv once: options are applied by ParseOption and their value words skipped, other words
// go to AParseArg, and '--' makes every later word a non-option. Without AParseArg a non-option
// word is an error.
int ParseArgumentList(void *AOptCtx, int AArgc, char **AArgv, const TOptionDef *AOptions, TParseArgProc AParseArg) {
  bool handleOptions = true;
  int optindex = 0;
  while (optindex < AArgc) {
    const char *opt = AArgv[optindex++];
    // A lone '-' is not an option; it goes to AParseArg like a file name.
    if (handleOptions && opt[0] == '-' && opt[1]) {
      if (opt[1] == '-' && !opt[2]) {
        handleOptions = false;
        continue;
      }
      opt++;
      int ret = ParseOption(AOptCtx, opt, optindex < AArgc ? AArgv[optindex] : nullptr, AOptions);
      if (ret < 0)
        return ret;
      optindex += ret;
    } else if (AParseArg) {
      int ret = AParseArg(AOptCtx, opt);
      if (ret < 0)
        return ret;
    } else {
      ff::av_log(nullptr, AV_LOG_ERROR, "Invalid option '%s' found\n", opt);
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Codec options per stream

int FilterCodecOptions(const AVDictionary *ADict, AVCodecID ACodecId, AVFormatContext *AS, AVStream *ASt,
                       const AVCodec *ACodec, TAVDict &ADst, TAVDict *AOptsUsed) {
  // Built aside and moved into ADst only on success, so ADst is untouched when an error is
  // returned.
  TAVDict ret;
  // An output context (oformat set) filters for encoding options, an input one for decoding; the
  // stream's type adds its media flag and prefix letter.
  int flags = AS->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  char prefix = 0;
  const AVClass *cc = ff::avcodec_get_class();
  switch (ASt->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    prefix = 'v';
    flags |= AV_OPT_FLAG_VIDEO_PARAM;
    break;
  case AVMEDIA_TYPE_AUDIO:
    prefix = 'a';
    flags |= AV_OPT_FLAG_AUDIO_PARAM;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    prefix = 's';
    flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
    break;
  default:
    break;
  }
  (void)ACodecId;
  const AVDictionaryEntry *t = nullptr;
  while ((t = ff::av_dict_iterate(ADict, t))) {
    std::string key = t->key;
    size_t colon = key.find(':');
    // A key with a specifier applies only to streams it matches: a parse error is returned, a miss
    // skips the key, a match keeps the name without the specifier. Example: 'b:a' is kept as 'b'
    // on an audio stream and skipped on a video stream.
    if (colon != std::string::npos) {
      int err = CheckStreamSpecifier(AS, ASt, key.c_str() + colon + 1);
      if (err < 0)
        return err;
      if (!err)
        continue;
      key.resize(colon);
    }
    const char *take = nullptr;
    // Taken when the generic codec class has the key for these flags, when no codec is given
    // (every key that got this far then passes), or when the codec's private class has it;
    // otherwise a prefixed name such as 'vb' on a video stream is taken as 'b'.
    if (ff::av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !ACodec ||
        (ACodec->priv_class &&
         ff::av_opt_find(const_cast<const AVClass **>(&ACodec->priv_class), key.c_str(), nullptr, flags,
                         AV_OPT_SEARCH_FAKE_OBJ)))
      take = key.c_str();
    else if (prefix && key[0] == prefix &&
             ff::av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      take = key.c_str() + 1;
    if (!take)
      continue;
    int r = ff::av_dict_set(ret.addr(), take, t->value, 0);
    // The typed key, specifier included, is recorded with an empty value so the caller can tell
    // which keys some stream took.
    if (r >= 0 && AOptsUsed)
      r = ff::av_dict_set(AOptsUsed->addr(), t->key, "", 0);
    if (r < 0)
      return r;
  }
  ADst = std::move(ret);
  return 0;
}

// One filtered dictionary per stream with no codec given, so every key whose specifier matches the
// stream is kept. AOpts is emptied first and filled only when every stream succeeds.
int FindStreamInfoOptions(AVFormatContext *AS, const AVDictionary *ACodecOpts, std::vector<TAVDict> &AOpts) {
  AOpts.clear();
  std::vector<TAVDict> opts(AS->nb_streams);
  for (unsigned i = 0; i < AS->nb_streams; i++) {
    int ret = FilterCodecOptions(ACodecOpts, AS->streams[i]->codecpar->codec_id, AS, AS->streams[i], nullptr,
                                 opts[i]);
    if (ret < 0)
      return ret;
  }
  AOpts = std::move(opts);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Helpers

void RemoveAVOptions(TAVDict &ADict, const AVDictionary *ARemove) {
  // Deletes each key of ARemove from ADict, matching case.
  const AVDictionaryEntry *t = nullptr;
  while ((t = ff::av_dict_iterate(ARemove, t)))
    ff::av_dict_set(ADict.addr(), t->key, nullptr, AV_DICT_MATCH_CASE);
}

// Reports the first entry left as an option not found; an empty or null dictionary passes.
int CheckAVOptionsUsed(const AVDictionary *ADict) {
  const AVDictionaryEntry *t = ff::av_dict_iterate(ADict, nullptr);
  if (t) {
    ff::av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
    return AVERROR_OPTION_NOT_FOUND;
  }
  return 0;
}

// Clockwise rotation in degrees within [0, 360): av_display_rotation_get gives the
// counterclockwise angle, hence the negation, and a null matrix or NaN gives 0. Example: a matrix
// for 90 degrees counterclockwise gives -90, and -90 - 360 * floor(-0.25 + 0.0025) = 270.
double GetRotation(const int32_t *ADisplayMatrix) {
  double theta = 0;
  if (ADisplayMatrix)
    theta = -std::round(ff::av_display_rotation_get(ADisplayMatrix));
  if (std::isnan(theta))
    theta = 0;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // Angles more than 2 degrees off a multiple of 90, such as 45, only log a warning; the angle is
  // still returned.
  if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
    ff::av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\nIf you want to help, upload a sample of this file and report the rotation "
               "angle to the developers.\n");
  return theta;
}

// A positive cached value wins; otherwise sws_flags from the dictionary is evaluated into the
// cache, and without it the default is bicubic.
int GetSwsFlags(TDefaultOptions *AOpts) {
  TCmdUtilsOpts &d = AOpts->def_opts;
  if (d.sws_flags > 0)
    return d.sws_flags;
  const AVDictionaryEntry *e = d.sws_dict.get() ? ff::av_dict_get(d.sws_dict.get(), "sws_flags", nullptr, 0) : nullptr;
  if (!e)
    return SWS_BICUBIC;
  const AVClass *sc = ff::sws_get_class();
  const AVOption *o = ff::av_opt_find(&sc, "sws_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  int ret = o ? ff::av_opt_eval_flags(&sc, o, e->value, &d.sws_flags) : AVERROR_OPTION_NOT_FOUND;
  if (ret < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "av_opt_eval_flags() failed\n");
    return ret;
  }
  return d.sws_flags;
}

namespace {

// An empty variable counts as unset, so it never becomes a base folder.
const char *EnvValue(const char *AName) {
  const char *v = getenv(AName);
  return v && *v ? v : nullptr;
}

// Trailing slashes are dropped, but '/' stays '/'.
std::string FolderWithoutSlash(std::string AFolder) {
  while (AFolder.size() > 1 && AFolder.back() == '/')
    AFolder.pop_back();
  return AFolder;
}

} // namespace

// With AIsPath the name is opened as given. Otherwise the bases FFMPEG_DATADIR, HOME/.ffmpeg and
// the program's ffpresets folder are tried in order, each with the plain name and then the
// codec-prefixed one: 'slow' for 'libx264' under HOME /home/u tries /home/u/.ffmpeg/slow.ffpreset,
// then /home/u/.ffmpeg/libx264-slow.ffpreset. AFileName keeps the last name tried.
TFilePtr GetPresetFile(std::string &AFileName, const char *APresetName, bool AIsPath, const char *ACodecName) {
  if (AIsPath) {
    AFileName = APresetName;
    return TFilePtr(fopen(AFileName.c_str(), "re"));
  }
  std::string dataDir = ProgramFolder() + "ffpresets";
  const char *base[3] = {EnvValue("FFMPEG_DATADIR"), EnvValue("HOME"), dataDir.c_str()};
  for (int i = 0; i < 3; i++) {
    if (!base[i])
      continue;
    const char *sub = i == 1 ? "/.ffmpeg" : "";
    AFileName = FormatText("%s%s/%s.ffpreset", base[i], sub, APresetName);
    TFilePtr f(fopen(AFileName.c_str(), "re"));
    if (!f && ACodecName) {
      AFileName = FormatText("%s%s/%s-%s.ffpreset", base[i], sub, ACodecName, APresetName);
      f.reset(fopen(AFileName.c_str(), "re"));
    }
    if (f)
      return f;
  }
  return nullptr;
}

// Like GetPresetFile with .avpreset files under AVCONV_DATADIR, HOME/.avconv and the program
// folder, but the codec-prefixed name is tried before the plain one.
TAVIOPtr GetAvPresetFile(std::string &AFileName, const char *APresetName, const char *ACodecName) {
  std::string progDir = FolderWithoutSlash(ProgramFolder());
  const char *base[3] = {EnvValue("AVCONV_DATADIR"), EnvValue("HOME"), progDir.c_str()};
  for (int i = 0; i < 3; i++) {
    if (!base[i])
      continue;
    const char *sub = i == 1 ? "/.avconv" : "";
    AVIOContext *raw = nullptr;
    int ret = -1;
    if (ACodecName) {
      AFileName = FormatText("%s%s/%s-%s.avpreset", base[i], sub, ACodecName, APresetName);
      ret = ff::avio_open2(&raw, AFileName.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    }
    if (ret < 0) {
      AFileName = FormatText("%s%s/%s.avpreset", base[i], sub, APresetName);
      ret = ff::avio_open2(&raw, AFileName.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    }
    if (ret >= 0)
      return TAVIOPtr(raw);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Error texts

namespace {

// One row of the fallback table: a code and its text.
struct TErrorRow {
  int Code;
  const char *Text;
};

// The libraries' tagged codes, for when their own text lookup is not available, and the
// engine's own.
const TErrorRow FTaggedErrors[] = {
    {AVERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
    {AVERROR_BUG, "Internal bug, should not have happened"},
    {AVERROR_BUG2, "Internal bug, should not have happened"},
    {AVERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {AVERROR_DECODER_NOT_FOUND, "Decoder not found"},
    {AVERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {AVERROR_ENCODER_NOT_FOUND, "Encoder not found"},
    {AVERROR_EOF, "End of file"},
    {AVERROR_EXIT, "Immediate exit requested"},
    {AVERROR_EXTERNAL, "Generic error in an external library"},
    {AVERROR_FILTER_NOT_FOUND, "Filter not found"},
    {AVERROR_INPUT_CHANGED, "Input changed"},
    {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
    {AVERROR_MUXER_NOT_FOUND, "Muxer not found"},
    {AVERROR_OPTION_NOT_FOUND, "Option not found"},
    {AVERROR_OUTPUT_CHANGED, "Output changed"},
    {AVERROR_PATCHWELCOME, "Not yet implemented in FFmpeg, patches welcome"},
    {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {AVERROR_STREAM_NOT_FOUND, "Stream not found"},
    {AVERROR_UNKNOWN, "Unknown error occurred"},
    {ERROR_RATE_EXCEEDED, "Decode error rate exceeds maximum"},
    {AVERROR_EXPERIMENTAL, "Experimental feature"},
    {AVERROR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
    {AVERROR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
    {AVERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
    {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
    {AVERROR_HTTP_TOO_MANY_REQUESTS, "Server returned 429 Too Many Requests"},
    {AVERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {AVERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
};

} // namespace

std::string ErrorText(int AErrCode) {
  // The libraries' own text comes first when av_strerror is loaded; -1 skips it and the errno
  // lookup below, reaching the table and then the generic text.
  if (AErrCode != -1 && ff::av_strerror) {
    char buf[129];
    if (ff::av_strerror(AErrCode, buf, sizeof(buf)) == 0)
      return buf;
  }
  for (const TErrorRow &r : FTaggedErrors)
    if (r.Code == AErrCode)
      return r.Text;
  // Negated system error numbers; -1 is the generic failure code, not EPERM.
  if (AErrCode < -1 && AErrCode > -4096)
    if (const char *t = strerrordesc_np(-AErrCode))
      return t;
  return FormatText("Error number %d occurred", AErrCode);
}

std::string ErrorText(const std::string &ALabel, int AErrCode) { return ALabel + ": " + ErrorText(AErrCode); }

// ---------------------------------------------------------------------------------------
// Common option handlers

int OptLogLevel(void *AOptCtx, const char *AOpt, const char *AArg) {
  // Level names from least to most output; they are also listed back in the error text.
  static const struct {
    const char *Name;
    int Level;
  } levels[] = {
      {"quiet", AV_LOG_QUIET},   {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
      {"error", AV_LOG_ERROR},   {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
      {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},   {"trace", AV_LOG_TRACE},
  };
  // Parses '[flags+]level': leading words 'repeat' and 'level', each with an optional '+' or '-',
  // set the log flags, and what follows names a level or is a number. Example:
  // 'repeat+level+debug': 'repeat' starts from no flags, '+level' adds the level prefix, and
  // '+debug' ends the words and is read as the level.
  const char *token = AArg ? AArg : "";
  int flags = FFLogWorker().LogFlags();
  int words = 0;
  while (*token) {
    const char *wordStart = token;
    char cmd = 0;
    if (*token == '+' || *token == '-')
      cmd = *token++;
    bool isRepeat = !strncmp(token, "repeat", 6), isLevel = !strncmp(token, "level", 5);
    if (!isRepeat && !isLevel) {
      token = wordStart;
      break;
    }
    if (!words && !cmd)
      flags = 0;
    if (isRepeat) {
      token += 6;
      // '-repeat' turns on skipping repeated lines, 'repeat' or '+repeat' turns it off; '-level'
      // drops the level prefix, the other forms add it.
      flags = cmd == '-' ? flags | AV_LOG_SKIP_REPEATED : flags & ~AV_LOG_SKIP_REPEATED;
    } else {
      token += 5;
      flags = cmd == '-' ? flags & ~AV_LOG_PRINT_LEVEL : flags | AV_LOG_PRINT_LEVEL;
    }
    words++;
  }
  bool haveLevel = false;
  int level = 0;
  // A level is required when no flag word came, so an empty argument is an error; flag words alone
  // only set flags.
  if (*token || !words) {
    if (*token == '+')
      token++;
    for (const auto &l : levels)
      if (!strcmp(l.Name, token)) {
        level = l.Level;
        haveLevel = true;
        break;
      }
    if (!haveLevel && *token) {
      char *tail;
      errno = 0;
      // A number must fill the rest of the word; values beyond long's range fail, others are
      // clamped to int.
      long v = strtol(token, &tail, 10);
      if (!*tail && errno != ERANGE) {
        level = int(std::clamp<long>(v, INT_MIN, INT_MAX));
        haveLevel = true;
      }
    }
    if (!haveLevel) {
      std::string msg = FormatText("Invalid loglevel \"%s\". Possible levels are numbers or:\n", NullText(AArg));
      for (const auto &l : levels)
        msg += FormatText("\"%s\"\n", l.Name);
      ff::av_log(nullptr, AV_LOG_FATAL, "%s", msg.c_str());
      return AVERROR(EINVAL);
    }
  }
  // Flags are applied even when no level was given.
  FFLogWorker().SetLogFlags(flags);
  if (!haveLevel)
    return 0;
  // A task's level is its own: it filters the lines of that task's threads only (the
  // task tags them); other tasks keep theirs.
  auto *head = static_cast<TDefaultOptions *>(AOptCtx);
  // With a task as owner the number is stored for it as given; otherwise it is mapped to the
  // worker's scale as level / 8 + 1 within 0..8, so debug (48) gives 7 and quiet (-8) gives 0.
  if (auto *task = head ? dynamic_cast<TBaseFFmpeg *>(head->Owner) : nullptr)
    task->FLogLevel = level;
  else
    FFLogWorker().SetLogLevel(TLogLevel(std::clamp(level / 8 + 1, 0, 8)));
  return 0;
}

int OptMaxAlloc(void *AOptCtx, const char *AOpt, const char *AArg) {
  char *tail = nullptr;
  errno = 0;
  // Only unsigned decimal text is taken: a sign or leading space fails the digit test, trailing
  // characters or overflow fail the checks below.
  unsigned long long max = AArg && isdigit(uchar(*AArg)) ? strtoull(AArg, &tail, 10) : 0;
  if (!AArg || !tail || *tail || errno == ERANGE) {
    ff::av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", NullText(AArg));
    return AVERROR(EINVAL);
  }
  // Sets the libraries' limit on a single allocation to that many bytes.
  ff::av_max_alloc(size_t(max));
  return 0;
}

int OptCpuFlags(void *AOptCtx, const char *AOpt, const char *AArg) {
  // Starts from the current flags, so the caps text can add to or remove from what is in force.
  unsigned flags = unsigned(ff::av_get_cpu_flags());
  int ret = AArg ? ff::av_parse_cpu_caps(&flags, AArg) : AVERROR(EINVAL);
  if (ret < 0) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Failed to parse cpu caps with argument %s.\n", NullText(AArg));
    return ret;
  }
  ff::av_force_cpu_flags(int(flags));
  return 0;
}

namespace {

// A minimal options object: the class pointer first, as av_opt requires, then the one int the
// option describes.
struct TCpuCountCtx {
  const AVClass *Class;
  int Count;
};

// One int option from -1 to INT_MAX; the empty entry ends the table.
const AVOption FCpuCountOptions[] = {
    {.name = "count",
     .help = "",
     .offset = offsetof(TCpuCountCtx, Count),
     .type = AV_OPT_TYPE_INT,
     .default_val = {.i64 = -1},
     .min = -1,
     .max = INT_MAX,
     .flags = 0,
     .unit = nullptr},
    {},
};

const AVClass FCpuCountClass = MakeAVClass("cpucount", nullptr, FCpuCountOptions);

} // namespace

int OptCpuCount(void *AOptCtx, const char *AOpt, const char *AArg) {
  // The fake context exists only so av_opt_eval_int can parse the text as this int option.
  TCpuCountCtx ctx = {&FCpuCountClass, -1};
  const AVOption *o = ff::av_opt_find(&ctx, "count", nullptr, 0, 0);
  int count = -1;
  int ret = o && AArg ? ff::av_opt_eval_int(&ctx, o, AArg, &count) : AVERROR(EINVAL);
  if (ret < 0)
    return ret;
  ff::av_cpu_force_count(count);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Report file

namespace {

// FReportInitLock serialises opening; FReportLock guards the open file, its level and the
// writer's line state. Nothing is logged while FReportLock is held.
TMutex FReportInitLock;
// Taken after FReportInitLock when both are held, as InitReport and CloseReport do.
TMutex FReportLock ACQUIRED_AFTER(FReportInitLock);
FILE *FReportFile GUARDED_BY(FReportLock) = nullptr;
int FReportLevel GUARDED_BY(FReportLock) = AV_LOG_DEBUG;
// Line state of av_log_format_line: whether the next text starts a new line and so gets a prefix.
int FReportPrintPrefix GUARDED_BY(FReportLock) = 1;
std::string FReportName GUARDED_BY(FReportLock);

// The running program's file name from /proc/self/exe, or a fixed name when that link cannot be
// read; used for %p.
std::string ExecutableName() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("telvane") : exe.filename().string();
}

// Expands %p, %t and %% in the user's template. Returns false when the name grows
// beyond a file name's size.
bool ExpandReportName(const char *ATemplate, const std::string &AProgram, const struct tm &ATime, std::string &AName) {
  // %t expands to YYYYMMDD-HHMMSS from the given local time.
  char timeText[32];
  snprintf(timeText, sizeof(timeText), "%04d%02d%02d-%02d%02d%02d", ATime.tm_year + 1900, ATime.tm_mon + 1,
           ATime.tm_mday, ATime.tm_hour, ATime.tm_min, ATime.tm_sec);
  AName.clear();
  for (const char *p = ATemplate; *p; p++) {
    if (*p == '%') {
      p++;
      // A '%' at the end is dropped; one before any other letter drops both characters.
      if (!*p)
        break;
      if (*p == 'p')
        AName += AProgram;
      else if (*p == 't')
        AName += timeText;
      else if (*p == '%')
        AName += '%';
    } else
      AName += *p;
    // Checked after each piece, so a name over PATH_MAX is refused as soon as it gets there.
    if (AName.size() >= PATH_MAX)
      return false;
  }
  return true;
}

// Writes a word so it can be pasted back into a shell: words of only '+' to ':', '@' to 'Z', '_'
// and lower-case letters go bare, others in double quotes with backslash, quote, '$' and '`'
// escaped and bytes outside printable ASCII as \xNN. Example: 'a b' is written with quotes around
// it.
void WriteQuotedArgument(FILE *AFile, const char *AArg) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(AArg);
  bool plain = true;
  for (; *p; p++)
    if (!((*p >= '+' && *p <= ':') || (*p >= '@' && *p <= 'Z') || *p == '_' || (*p >= 'a' && *p <= 'z'))) {
      plain = false;
      break;
    }
  if (plain) {
    fputs(AArg, AFile);
    return;
  }
  fputc('"', AFile);
  for (p = reinterpret_cast<const unsigned char *>(AArg); *p; p++) {
    if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
      fprintf(AFile, "\\%c", *p);
    else if (*p < ' ' || *p > '~')
      fprintf(AFile, "\\x%02x", *p);
    else
      fputc(*p, AFile);
  }
  fputc('"', AFile);
}

// Fed by the log worker with every library line while a report is open; any thread.
void ReportLogSink(void *APtr, int ALevel, const char *AFmt, va_list AArgs) {
  // The check and the write are under one lock, so CloseReport cannot close the file between them;
  // lines above the report level are dropped.
  TLock g(FReportLock);
  if (!FReportFile || ALevel > FReportLevel)
    return;
  char line[1024];
  va_list vl;
  // A copy, so the caller's va_list stays usable for any other sink it is passed to.
  va_copy(vl, AArgs);
  // Lines longer than the 1024-byte buffer are cut by av_log_format_line.
  ff::av_log_format_line(APtr, ALevel, AFmt, vl, line, sizeof(line), &FReportPrintPrefix);
  va_end(vl);
  fputs(line, FReportFile);
  fflush(FReportFile);
}

} // namespace

// Opens the report file once; later calls return 0 while it is open. AEnv is the FFREPORT text:
// ':'-separated key=value pairs with 'file', a name template, and 'level'. Example:
// 'file=run-%t.log:level=32' records lines of level 32 or below into run- followed by the time and
// .log.
int InitReport(const char *AEnv) {
  // Held to the end, so two callers cannot both find no file and open two.
  TLock init(FReportInitLock);
  {
    TLock g(FReportLock);
    if (FReportFile)
      return 0;
  }
  TOptString nameTemplate;
  int level = AV_LOG_DEBUG;
  bool levelSet = false;
  int count = 0;
  const char *env = AEnv;
  while (env && *env) {
    char *rawKey = nullptr, *rawVal = nullptr;
    int ret = ff::av_opt_get_key_value(&env, "=", ":", 0, &rawKey, &rawVal);
    TAVText key(rawKey), val(rawVal);
    if (ret < 0) {
      // A failing first pair is not logged; either way parsing stops and the pairs read so far
      // stand.
      if (count)
        ff::av_log(nullptr, AV_LOG_ERROR, "Failed to parse FFREPORT environment variable: %s\n", ErrorText(ret).c_str());
      break;
    }
    // Steps over the ':' before the next pair.
    if (*env)
      env++;
    count++;
    if (!strcmp(key.get(), "file"))
      nameTemplate = val.get();
    else if (!strcmp(key.get(), "level")) {
      char *tail;
      errno = 0;
      long v = strtol(val.get(), &tail, 10);
      // The level must be a whole decimal number within int; anything else fails the whole report.
      if (*tail || tail == val.get() || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        ff::av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
        return AVERROR(EINVAL);
      }
      level = int(v);
      levelSet = true;
    } else
      ff::av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", key.get());
  }

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string program = ExecutableName();
  std::string name;
  if (!ExpandReportName(nameTemplate ? nameTemplate->c_str() : "%p-%t.log", program, tm, name)) {
    ff::av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
    return AVERROR(ENOMEM);
  }
  // Without an explicit level the report records at least what the global log level lets through.
  if (!levelSet && ff::av_log_get_level() > level)
    level = ff::av_log_get_level();

  // 'e' opens the file close-on-exec, so spawned processes do not inherit it; an empty name
  // reports ENOENT.
  FILE *f = name.empty() ? nullptr : fopen(name.c_str(), "we");
  if (!f) {
    int err = name.empty() ? ENOENT : errno;
    ff::av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\"\n", name.c_str());
    return AVERROR(err);
  }
  {
    TLock g(FReportLock);
    FReportFile = f;
    FReportLevel = level;
    FReportPrintPrefix = 1;
    FReportName = name;
  }
  // The sink goes in only after the file and level are set, and the header below is the first line
  // it writes.
  SetLogReportSink(ReportLogSink);
  ff::av_log(nullptr, AV_LOG_INFO,
             "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\nLog level: %d\n",
             program.c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             name.c_str(), level);
  return 0;
}

std::string ReportFileName() {
  // Empty while no report is open.
  TLock g(FReportLock);
  return FReportFile ? FReportName : std::string();
}

void CloseReport() {
  TLock init(FReportInitLock);
  // The sink is removed before the file closes, so no writer reaches a closed file; the init lock
  // keeps InitReport from opening one meanwhile.
  SetLogReportSink(nullptr);
  TLock g(FReportLock);
  if (FReportFile)
    fclose(FReportFile);
  FReportFile = nullptr;
  FReportName.clear();
}

// -report ignores its argument and the environment: the report opens with the default name and
// level.
int OptReport(void *AOptCtx, const char *AOpt, const char *AArg) { return InitReport(nullptr); }

// Early pass before the full parse: applies -loglevel or -v and opens the report when -report is
// present or FFREPORT is set, so the parse's own lines are already filtered and recorded. The
// option table is checked first.
int ParseLogLevel(void *AOptCtx, int AArgc, char **AArgv, const TOptionDef *AOptions) {
  CheckOptions(AOptions);
  int idx = LocateOption(AArgc, AArgv, AOptions, "loglevel");
  if (idx < 0)
    idx = LocateOption(AArgc, AArgv, AOptions, "v");
  // The level word must follow the option; one at the very end of the line is ignored here.
  if (idx >= 0 && idx + 1 < AArgc) {
    int ret = OptLogLevel(AOptCtx, "loglevel", AArgv[idx + 1]);
    if (ret < 0)
      return ret;
  }
  const char *env = getenv("FFREPORT");
  if (LocateOption(AArgc, AArgv, AOptions, "report") >= 0 || env) {
    int ret = InitReport(env);
    if (ret < 0)
      return ret;
    // The command line goes into the report quoted, under the report lock since the sink may write
    // from other threads.
    TLock g(FReportLock);
    if (FReportFile) {
      fputs("Command line:\n", FReportFile);
      for (int i = 0; i < AArgc; i++) {
        if (i)
          fputc(' ', FReportFile);
        WriteQuotedArgument(FReportFile, AArgv[i]);
      }
      fputc('\n', FReportFile);
      fflush(FReportFile);
    }
  }
  return 0;
}
