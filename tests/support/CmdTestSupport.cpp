/*
 * Implements the option-framework test helpers and a log capture. ParseTestCommand splits a
 * command text, sorts the arguments into groups using the test table's definitions, and then
 * applies each group to its own fresh TTestOptionsContext. Every context points Calls at the
 * table's one list, so FUNC handlers of all groups record into a single ordered list. Describe
 * renders the sorted groups as one line of text. TLogCapture installs a per-thread callback that
 * appends level-tagged records to a single file-scope buffer under a mutex, so only one capture's
 * records exist at a time and constructing a capture clears them.
 */
#include "CmdTestSupport.h"

#include "FFLog.h"

#include <cstdarg>
#include <cstddef>

namespace {

// Appends "option=argument" to the context's Calls list when one is attached; a missing argument
// is written as "(null)", so -report records "report=(null)". Returning 0 lets parsing go on.
int RecordCall(void *AOptCtx, const char *AOpt, const char *AArg) {
  auto *ctx = static_cast<TTestOptionsContext *>(AOptCtx);
  if (ctx->Calls)
    ctx->Calls->push_back(std::string(AOpt) + "=" + (AArg ? AArg : "(null)"));
  return 0;
}

// Always returns an error so a test can see option application stop at the first failing option.
int FailingHandler(void *, const char *, const char *) { return AVERROR(ENOSPC); }

// Null-terminated alternate names for -codec, pairing with the "c" entry that names "codec" as its
// canonical name.
const char *const CodecAltNames[] = {"c", nullptr};

// Shorthand flag sets shared by many definitions below; Ctx entries store into the options context
// through an offset.
constexpr uint32_t InOut = OPT_INPUT_FILE | OPT_OUTPUT_FILE;
constexpr uint32_t Ctx = OPT_PER_FILE | OPT_IN_CONTEXT;
constexpr uint32_t PerStream = OPT_WITH_SPECIFIER | OPT_PER_STREAM;

// AU1 defaults to no canonical name; only the c/codec alias pair sets it.
TOptionDef Def(const char *AName, TOptionType AType, uint32_t AFlags, TOptionDest AU, const char *AHelp,
               const char *AArgName = nullptr, TOptionNames AU1 = {.name_canon = nullptr}) {
  return TOptionDef{AName, AType, AFlags, AU, AHelp, AArgName, AU1};
}

// Off gives an offset into TTestOptionsContext for Ctx entries, Ptr the address of a field of G,
// Func a handler.
TOptionDest Off(size_t AOffset) { return {.off = AOffset}; }
TOptionDest Ptr(void *APtr) { return {.dst_ptr = APtr}; }
TOptionDest Func(TOptionFunc AFunc) { return {.func_arg = AFunc}; }

std::mutex FCaptureLock;
std::string FCaptured; // "<level>\x01text" records separated by \x02
// When false the callback returns before formatting, so captured lines cost almost nothing.
bool FCaptureKeep = true;

// Formats from a copy of the argument list so the caller's list stays usable, truncating to the
// 4096-byte buffer, and appends the record under the lock.
bool CaptureCallback(void *, int ALevel, const char *AFmt, va_list AArgs) {
  if (!FCaptureKeep)
    return true;
  char buf[4096];
  va_list vl;
  va_copy(vl, AArgs);
  vsnprintf(buf, sizeof(buf), AFmt, vl);
  va_end(vl);
  std::lock_guard<std::mutex> g(FCaptureLock);
  FCaptured += std::to_string(ALevel) + "\x01" + buf + "\x02";
  return true;
}

} // namespace

TTestOptionTable::TTestOptionTable() {
  using C = TTestOptionsContext;
  // -c and -codec write the same codec_names list; the value-initialized entry at the end closes
  // the table that Defs() hands out as a raw pointer.
  FDefs = {
      Def("h", OPT_TYPE_FUNC, OPT_EXIT_AFTER, Func(RecordCall), "show help", "topic"),
      Def("loglevel", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_ADVANCED, Func(OptLogLevel), "set logging level", "loglevel"),
      Def("v", OPT_TYPE_FUNC, OPT_TAKES_ARG, Func(OptLogLevel), "set logging level", "loglevel"),
      Def("report", OPT_TYPE_FUNC, OPT_ADVANCED, Func(RecordCall), "generate a report"),
      Def("fail", OPT_TYPE_FUNC, OPT_TAKES_ARG, Func(FailingHandler), "always fails"),
      Def("f", OPT_TYPE_STRING, Ctx | InOut, Off(offsetof(C, format)), "force container format", "fmt"),
      Def("y", OPT_TYPE_BOOL, 0, Ptr(&G.overwrite), "overwrite output files"),
      Def("c", OPT_TYPE_STRING, Ctx | PerStream | InOut | OPT_DECODER_GROUP | OPT_IS_ALIAS,
          Off(offsetof(C, codec_names)), "select encoder/decoder (alias of -codec)", "codec", {.name_canon = "codec"}),
      Def("codec", OPT_TYPE_STRING, Ctx | PerStream | InOut | OPT_DECODER_GROUP | OPT_HAS_ALIASES,
          Off(offsetof(C, codec_names)), "alias for -c", "codec", {.names_alt = CodecAltNames}),
      Def("map", OPT_TYPE_FUNC, OPT_TAKES_ARG | OPT_PER_FILE | OPT_OUTPUT_FILE, Func(RecordCall),
          "set input stream mapping", "mapping"),
      Def("metadata", OPT_TYPE_STRING, Ctx | OPT_WITH_SPECIFIER | OPT_OUTPUT_FILE, Off(offsetof(C, metadata)),
          "add metadata", "key=value"),
      Def("t", OPT_TYPE_TIME, Ctx | InOut, Off(offsetof(C, recording_time)), "stop after duration", "duration"),
      Def("fs", OPT_TYPE_INT64, Ctx | OPT_OUTPUT_FILE, Off(offsetof(C, limit_filesize)), "set the limit file size",
          "limit_size"),
      Def("ss", OPT_TYPE_TIME, Ctx | InOut, Off(offsetof(C, start_time)), "start at time", "time_off"),
      Def("itsoffset", OPT_TYPE_TIME, Ctx | OPT_INPUT_FILE, Off(offsetof(C, input_ts_offset)),
          "set the input ts offset", "time_off"),
      Def("isync", OPT_TYPE_INT, Ctx | OPT_INPUT_FILE, Off(offsetof(C, isync)), "sync reference", "sync ref"),
      Def("accurate_seek", OPT_TYPE_BOOL, Ctx | OPT_INPUT_FILE, Off(offsetof(C, accurate_seek)), "accurate seeking"),
      Def("readrate", OPT_TYPE_FLOAT, Ctx | OPT_INPUT_FILE, Off(offsetof(C, readrate)), "read rate", "speed"),
      Def("itsscale", OPT_TYPE_DOUBLE, Ctx | PerStream | OPT_INPUT_FILE, Off(offsetof(C, ts_scale)),
          "set the input ts scale", "scale"),
      Def("frames", OPT_TYPE_INT64, Ctx | PerStream | OPT_OUTPUT_FILE, Off(offsetof(C, max_frames)),
          "number of frames", "number"),
      Def("autorotate", OPT_TYPE_BOOL, Ctx | PerStream | OPT_INPUT_FILE | OPT_DECODER_GROUP,
          Off(offsetof(C, autorotate)), "automatically rotate"),
      Def("filter_complex", OPT_TYPE_FUNC, OPT_TAKES_ARG, Func(RecordCall), "create a complex filtergraph",
          "graph_description"),
      Def("stats", OPT_TYPE_BOOL, 0, Ptr(&G.stats), "print progress report"),
      Def("copyts", OPT_TYPE_BOOL, OPT_ADVANCED, Ptr(&G.copy_ts), "copy timestamps"),
      Def("vstats_version", OPT_TYPE_INT, OPT_ADVANCED, Ptr(&G.vstats_version), "vstats version"),
      Def("dts_delta_threshold", OPT_TYPE_FLOAT, OPT_ADVANCED, Ptr(&G.dts_delta_threshold), "threshold"),
      Def("max_error_rate", OPT_TYPE_DOUBLE, OPT_ADVANCED, Ptr(&G.max_error_rate), "error rate"),
      TOptionDef{},
  };
}

// AResult.Ret keeps the first negative result; each stage returns as soon as one occurs, and
// without AApply only splitting and grouping run.
void ParseTestCommand(TTestOptionTable &ATable, const std::string &ACommand, TTestParse &AResult, bool AApply) {
  AResult.Ret = SplitCommandString(ACommand, AResult.Args);
  if (AResult.Ret < 0)
    return;
  TDefaultOptions splitCtx;
  AResult.Ret = SplitCommandLine(&splitCtx, AResult.Octx, AResult.Args.argc(), AResult.Args.argv(), ATable.Defs(),
                                 GroupKinds, 3);
  if (AResult.Ret < 0 || !AApply)
    return;
  // Application order is the global group, then every input, output and decoder group, each kind
  // in the order the split produced them.
  std::vector<const TOptionGroup *> order{&AResult.Octx.global_opts};
  for (int kind : {GROUP_INFILE, GROUP_OUTFILE, GROUP_DECODER})
    for (const TOptionGroup &g : AResult.Octx.groups[size_t(kind)].groups)
      order.push_back(&g);
  for (const TOptionGroup *g : order) {
    // A new context per group keeps values from one file group out of the next, while Calls stays
    // shared.
    auto ctx = std::make_unique<TTestOptionsContext>();
    ctx->Calls = &ATable.Calls;
    AResult.Ret = ParseOptionGroup(ctx.get(), *g, ATable.Defs());
    // The context is kept before the error check, so the failing group's partly filled context
    // remains inspectable.
    AResult.Contexts.push_back(std::move(ctx));
    if (AResult.Ret < 0)
      return;
  }
}

// Joins entries with single spaces and no leading space, so entries a=1 and b=2 give "a=1 b=2" and
// an empty dictionary gives "".
std::string DictText(const AVDictionary *ADict) {
  std::string s;
  const AVDictionaryEntry *t = nullptr;
  while ((t = ff::av_dict_iterate(ADict, t)))
    s += std::string(s.empty() ? "" : " ") + t->key + "=" + t->value;
  return s;
}

std::string TTestParse::Describe() const {
  auto group = [](const char *ALabel, const TOptionGroup &AGroup) {
    std::string s = ALabel;
    // Only the global label starts with 'g', so only it omits the group argument; an input group
    // for in.mp4 begins "in in.mp4:".
    if (*ALabel != 'g')
      s += " " + AGroup.arg;
    s += ":";
    for (const TParsedOption &o : AGroup.opts)
      s += " " + o.key + "=" + (o.val ? *o.val : "(null)");
    const std::pair<const char *, const TAVDict *> dicts[] = {
        {"codec", &AGroup.codec_opts}, {"format", &AGroup.format_opts}, {"sws", &AGroup.sws_dict}, {"swr", &AGroup.swr_opts}};
    // Empty pass-through dictionaries are left out of the text.
    for (auto [name, d] : dicts)
      if (!d->empty())
        s += std::string(" {") + name + " " + DictText(d->get()) + "}";
    return s;
  };
  std::string s = group("g", Octx.global_opts);
  const char *labels[] = {"out", "in", "dec"};
  // Labels follow the index k of Octx.groups, and at most three kinds are shown.
  for (size_t k = 0; k < Octx.groups.size() && k < 3; k++)
    for (const TOptionGroup &g : Octx.groups[k].groups)
      s += " | " + group(labels[k], g);
  return s;
}

// Clearing and setting the flag under the lock before installing the callback keeps earlier
// records out and makes the callback see the new flag.
TLogCapture::TLogCapture(bool AKeep) {
  {
    std::lock_guard<std::mutex> g(FCaptureLock);
    FCaptured.clear();
    FCaptureKeep = AKeep;
  }
  FFLogWorker().InstallAVLogCallback();
  SetThreadLogCapture(CaptureCallback);
}

// Only detaches the callback; the records stay until the next capture or Clear.
TLogCapture::~TLogCapture() { SetThreadLogCapture(nullptr); }

std::string TLogCapture::Text(int AMaxLevel) const {
  std::lock_guard<std::mutex> g(FCaptureLock);
  std::string out;
  size_t pos = 0;
  // Each record is the level up to \x01, then text up to \x02; with AMaxLevel 32, records
  // "16\x01a\x02" and "48\x01b\x02" yield "a", and texts are joined with no separator.
  while (pos < FCaptured.size()) {
    size_t sep = FCaptured.find('\x01', pos), end = FCaptured.find('\x02', sep);
    if (std::stoi(FCaptured.substr(pos, sep - pos)) <= AMaxLevel)
      out += FCaptured.substr(sep + 1, end - sep - 1);
    pos = end + 1;
  }
  return out;
}

void TLogCapture::Clear() {
  std::lock_guard<std::mutex> g(FCaptureLock);
  FCaptured.clear();
}
