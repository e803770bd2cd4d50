#include "FFmpegMuxInit.h"

#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "FFmpegMux.h"

#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>

namespace {

const char *MuxerItemName(void *ACtx) {
  return static_cast<TMuxer *>(static_cast<TOutputFile *>(ACtx))->log_name.c_str();
}
const char *MuxStreamItemName(void *ACtx) {
  return static_cast<TMuxStream *>(static_cast<TOutputStream *>(ACtx))->log_name.c_str();
}
const AVClass GMuxerClass = MakeAVClass("OutputFile", MuxerItemName, nullptr);
const AVClass GMuxStreamClass = MakeAVClass("OutputStream", MuxStreamItemName, nullptr);

struct TCodecContextFree {
  void operator()(AVCodecContext *ACtx) const { ff::avcodec_free_context(&ACtx); }
};
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;

// The parse state of one output opening.
struct TMuxOpen {
  TCustomFFmpeg &task;
  TOptionsContext &o;
  TMuxer &mux;
  TAVDict codec_opts_used;      // codec options some stream took
  std::vector<TAVDict> enc_opts; // per output stream: the codec options that apply to it
};

char MediaTypeChar(AVMediaType AType) {
  const char *name = ff::av_get_media_type_string(AType);
  return name ? name[0] : '?';
}

int64_t OutputStart(const TOutputFile &AFile) { return AFile.start_time == AV_NOPTS_VALUE ? 0 : AFile.start_time; }

// Codec options of the group that apply to the stream (recorded as used).
int StreamCodecOptions(TMuxOpen &AOpen, TMuxStream &AMs, TAVDict &AOpts) {
  const AVCodecID id = AMs.ist ? AMs.ist->st->codecpar->codec_id : AV_CODEC_ID_NONE;
  return FilterCodecOptions(AOpen.o.g->codec_opts.get(), id, AOpen.mux.ctx, AMs.st, nullptr, AOpts,
                            &AOpen.codec_opts_used);
}

// ---- Adding a stream ----

// Encoder choice: ACopy tells stream copy; encoders are refused after the name checks.
int ChooseEncoder(TMuxOpen &AOpen, TMuxStream &AMs, bool &ACopy) {
  AVFormatContext *fc = AOpen.mux.ctx;
  const char *name = nullptr;
  MatchPerStream(&AMs, AOpen.o.codec_names, fc, AMs.st, name);
  ACopy = true;
  switch (AMs.type_) {
  case AVMEDIA_TYPE_VIDEO:
  case AVMEDIA_TYPE_AUDIO:
  case AVMEDIA_TYPE_SUBTITLE: {
    if (name && !strcmp(name, "copy"))
      return 0;
    ACopy = false;
    const AVCodec *codec = nullptr;
    int ret = 0;
    if (name)
      ret = FindCodecByName(AOpen.task, &AMs, name, AMs.type_, true, codec);
    else {
      const AVCodecID id = ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AMs.type_);
      codec = ff::avcodec_find_encoder(id);
      if (!codec) {
        ff::av_log(&AMs, AV_LOG_FATAL,
                   "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably "
                   "disabled. Please choose an encoder manually.\n",
                   fc->oformat->name, ff::avcodec_get_name(id));
        ret = AVERROR_ENCODER_NOT_FOUND;
      }
    }
    if (ret < 0)
      ff::av_log(&AMs, AV_LOG_ERROR, "Error selecting an encoder\n");
    return ret;
  }
  case AVMEDIA_TYPE_DATA:
  case AVMEDIA_TYPE_ATTACHMENT:
    if (name && strcmp(name, "copy")) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Encoder '%s' specified, but only '-codec copy' supported for %s streams\n",
                 name, ff::av_get_media_type_string(AMs.type_));
      ff::av_log(&AMs, AV_LOG_ERROR, "Error selecting an encoder\n");
      return AVERROR(ENOSYS);
    }
    return 0;
  default:
    return 0; // -copy_unknown
  }
}

int ParseRate(TMuxStream &AMs, const char *AText, AVRational &ARate, const char *AMessage) {
  if (ff::av_parse_video_rate(&ARate, AText) < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, AMessage, AText);
    return AVERROR(EINVAL);
  }
  return 0;
}

int VideoSettings(TMuxOpen &AOpen, TMuxStream &AMs) {
  AVFormatContext *fc = AOpen.mux.ctx;
  const char *rate = nullptr, *maxRate = nullptr, *aspect = nullptr;
  MatchPerStream(&AMs, AOpen.o.frame_rates, fc, AMs.st, rate);
  MatchPerStream(&AMs, AOpen.o.max_frame_rates, fc, AMs.st, maxRate);
  MatchPerStream(&AMs, AOpen.o.frame_aspect_ratios, fc, AMs.st, aspect);
  int ret = 0;
  if (rate && (ret = ParseRate(AMs, rate, AMs.frame_rate, "Invalid framerate value: %s\n")) < 0)
    return ret;
  if (maxRate && (ret = ParseRate(AMs, maxRate, AMs.max_frame_rate, "Invalid maximum framerate value: %s\n")) < 0)
    return ret;
  if (AMs.frame_rate.num && AMs.max_frame_rate.num) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Only one of -fpsmax and -r can be set for a stream.\n");
    return AVERROR(EINVAL);
  }
  if (aspect) {
    AVRational q;
    if (ff::av_parse_ratio(&q, aspect, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect);
      return AVERROR(EINVAL);
    }
    AMs.frame_aspect_ratio = q;
  }
  return 0;
}

// Per-stream options that apply to stream copy (step 5 of adding a stream).
int StreamOptions(TMuxOpen &AOpen, TMuxStream &AMs) {
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  const char *timeBase = nullptr;
  MatchPerStream(&AMs, o.time_bases, fc, AMs.st, timeBase);
  if (timeBase) {
    AVRational q;
    if (ff::av_parse_ratio(&q, timeBase, INT_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
      ff::av_log(&AMs, AV_LOG_FATAL, "Invalid time base: %s\n", timeBase);
      return AVERROR(EINVAL);
    }
    AMs.st->time_base = q;
  }

  MatchPerStream(&AMs, o.max_frames, fc, AMs.st, AMs.max_frames);
  if (AMs.type_ != AVMEDIA_TYPE_VIDEO)
    for (const TSpecifierOpt &so : o.max_frames.opt)
      if (so.specifier.empty()) {
        ff::av_log(&AMs, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
        break;
      }
  MatchPerStream(&AMs, o.copy_prior_start, fc, AMs.st, AMs.copy_prior_start);

  const char *bsfs = nullptr;
  MatchPerStream(&AMs, o.bitstream_filters, fc, AMs.st, bsfs);
  if (bsfs && *bsfs) {
    AVBSFContext *bsf = nullptr;
    int ret = ff::av_bsf_list_parse_str(bsfs, &bsf);
    if (ret < 0) {
      ff::av_log(&AMs, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", bsfs,
                 AVErrorText(ret).c_str());
      return ret;
    }
    AMs.bsf_ctx.reset(bsf);
    AMs.bsf_pkt.reset(ff::av_packet_alloc());
    if (!AMs.bsf_pkt)
      return AVERROR(ENOMEM);
  }

  const char *tag = nullptr;
  MatchPerStream(&AMs, o.codec_tags, fc, AMs.st, tag);
  if (tag) {
    char *end = nullptr;
    uint32_t value = uint32_t(strtol(tag, &end, 0));
    if (*end) {
      uint8_t buf[4] = {0, 0, 0, 0};
      memcpy(buf, tag, std::min(sizeof(buf), strlen(tag)));
      value = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
    }
    AMs.par_in->codec_tag = value;
    AMs.codec_tag_user = true;
  }

  MatchPerStream(&AMs, o.max_muxing_queue_size, fc, AMs.st, AMs.max_muxing_queue_size);
  MatchPerStream(&AMs, o.muxing_queue_data_threshold, fc, AMs.st, AMs.muxing_queue_data_threshold);
  MatchPerStream(&AMs, o.copy_initial_nonkeyframes, fc, AMs.st, AMs.copy_initial_nonkeyframes);
  if (AMs.sch_idx >= 0)
    SchMuxStreamBuffering(AOpen.task.Fsch, unsigned(AOpen.mux.sch_idx), unsigned(AMs.sch_idx),
                          size_t(std::max(AMs.muxing_queue_data_threshold, 0)), AMs.max_muxing_queue_size);
  return 0;
}

// A copied stream may not be filtered.
int CheckNoFilter(TMuxOpen &AOpen, TMuxStream &AMs) {
  const char *filter = nullptr, *script = nullptr;
  MatchPerStream(&AMs, AOpen.o.filters, AOpen.mux.ctx, AMs.st, filter);
  MatchPerStream(&AMs, AOpen.o.filter_scripts, AOpen.mux.ctx, AMs.st, script);
  if (filter && script) {
    ff::av_log(&AMs, AV_LOG_ERROR, "Both -filter and -filter_script set\n");
    return AVERROR(EINVAL);
  }
  if (filter || script) {
    ff::av_log(&AMs, AV_LOG_ERROR,
               "%s '%s' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
               "together.\n",
               filter ? "Filtergraph" : "Filtergraph script", filter ? filter : script);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Creates one output stream of AType from AIst (none for an attachment).
int AddOutputStream(TMuxOpen &AOpen, AVMediaType AType, TInputStream *AIst, TMuxStream **AOut = nullptr) {
  TMuxer &mux = AOpen.mux;
  AVStream *st = ff::avformat_new_stream(mux.ctx, nullptr);
  if (!st)
    return AVERROR(ENOMEM);
  st->codecpar->codec_type = AType;
  mux.mux_streams.push_back(std::make_unique<TMuxStream>());
  TMuxStream &ms = *mux.mux_streams.back();
  mux.streams.push_back(&ms);
  ms.class_ = &GMuxStreamClass;
  ms.type_ = AType;
  ms.file_ = &mux;
  ms.index = st->index;
  ms.st = st;
  ms.ist = AIst;
  ms.log_name = FormatText("%cost#%d:%d", MediaTypeChar(AType), mux.index, ms.index);
  ms.par_in_owner.reset(ff::avcodec_parameters_alloc());
  ms.par_in = ms.par_in_owner.get();
  if (!ms.par_in)
    return AVERROR(ENOMEM);
  ms.par_in->codec_type = AType;
  if (AType != AVMEDIA_TYPE_ATTACHMENT) {
    int idx = SchAddMuxStream(AOpen.task.Fsch, unsigned(mux.sch_idx));
    if (idx < 0)
      return idx;
    ms.sch_idx = idx;
    mux.sch_streams.resize(size_t(idx) + 1);
    mux.sch_streams[size_t(idx)] = &ms;
  }

  if (const AVDictionaryEntry *e = ff::av_dict_get(AOpen.o.streamid.get(), std::to_string(ms.index).c_str(), nullptr, 0)) {
    char *end = nullptr;
    long long id = strtoll(e->value, &end, 0);
    if (!*e->value || *end || id < INT_MIN || id > INT_MAX) {
      ff::av_log(&ms, AV_LOG_FATAL, "Invalid stream id: %s\n", e->value);
      return AVERROR(EINVAL);
    }
    st->id = int(id);
  }

  bool copy = true;
  int ret = ChooseEncoder(AOpen, ms, copy);
  if (ret < 0)
    return ret;
  if (!copy) {
    ff::av_log(&ms, AV_LOG_FATAL,
               "Encoding is not available in this version of the engine; only stream copy (-c copy) is.\n");
    return AVERROR(ENOSYS);
  }
  ms.log_name += "/copy";
  if (AIst)
    ff::av_log(&ms, AV_LOG_VERBOSE, "Created %s stream from input stream %d:%d\n",
               ff::av_get_media_type_string(AType) ? ff::av_get_media_type_string(AType) : "unknown",
               AIst->file_->index, AIst->index);
  else
    ff::av_log(&ms, AV_LOG_VERBOSE, "Created %s stream from attached file\n", "attachment");

  if ((ret = StreamOptions(AOpen, ms)) < 0)
    return ret;
  if (AType == AVMEDIA_TYPE_VIDEO && (ret = VideoSettings(AOpen, ms)) < 0)
    return ret;
  if ((AType == AVMEDIA_TYPE_VIDEO || AType == AVMEDIA_TYPE_AUDIO) && (ret = CheckNoFilter(AOpen, ms)) < 0)
    return ret;
  if (AIst) {
    SchNode src;
    ret = InputStreamUse(*AIst, false, src);
    if (ret >= 0)
      ret = SchConnect(AOpen.task.Fsch, src, SchNode{SCH_NODE_MUX, uint32_t(mux.sch_idx), uint32_t(ms.sch_idx)});
    if (ret < 0) {
      ff::av_log(&ms, AV_LOG_ERROR, "Error binding an input stream\n");
      return ret;
    }
    AIst->outputs.push_back(&ms);
  }
  if (AOut)
    *AOut = &ms;
  return 0;
}

// ---- Choosing the streams ----

bool TypeDisabled(const TOptionsContext &o, AVMediaType AType) {
  switch (AType) {
  case AVMEDIA_TYPE_VIDEO:
    return o.video_disable;
  case AVMEDIA_TYPE_AUDIO:
    return o.audio_disable;
  case AVMEDIA_TYPE_SUBTITLE:
    return o.subtitle_disable;
  case AVMEDIA_TYPE_DATA:
    return o.data_disable;
  default:
    return false;
  }
}

bool Discarded(const TInputStream &AIst) { return AIst.user_set_discard == AVDISCARD_ALL; }

// The best video (channel count for audio) stream over all inputs, or none.
TInputStream *BestStream(TCustomFFmpeg &ATask, AVMediaType AType, bool APictureMode) {
  TInputStream *best = nullptr;
  int64_t bestScore = 0;
  for (TInputFilePtr &f : ATask.Finput_files) {
    TInputStream *fileBest = nullptr;
    int64_t fileBestScore = 0;
    bool fileBestBonus = false;
    for (TInputStream *ist : f->streams) {
      const AVStream *st = ist->st;
      if (Discarded(*ist) || st->codecpar->codec_type != AType)
        continue;
      const bool pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
      const bool bonus = st->disposition & AV_DISPOSITION_DEFAULT;
      int64_t score = AType == AVMEDIA_TYPE_VIDEO ? int64_t(st->codecpar->width) * st->codecpar->height
                                                  : int64_t(st->codecpar->ch_layout.nb_channels);
      score += (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS ? 100000000 : 0) + (bonus ? 5000000 : 0);
      bool withBonus = bonus;
      if (AType == AVMEDIA_TYPE_VIDEO) {
        if (APictureMode && !pic)
          continue;
        if (!APictureMode && pic) {
          score = 1;
          withBonus = false;
        }
      }
      if (score > fileBestScore) {
        fileBestScore = score;
        fileBest = ist;
        fileBestBonus = withBonus;
      }
    }
    if (!fileBest)
      continue;
    if (fileBestBonus)
      fileBestScore -= 5000000;
    if (fileBestScore > bestScore) {
      bestScore = fileBestScore;
      best = fileBest;
    }
  }
  return best;
}

int MapAutomatically(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  TOptionsContext &o = AOpen.o;
  AVFormatContext *fc = AOpen.mux.ctx;
  ff::av_log(&AOpen.mux, AV_LOG_VERBOSE, "No explicit maps, mapping streams automatically...\n");
  int ret = 0;
  if (!o.video_disable &&
      ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
    const bool picMode = ff::avformat_query_codec(fc->oformat, fc->oformat->video_codec, 0) ==
                         int(MKTAG('A', 'P', 'I', 'C'));
    if (TInputStream *ist = BestStream(task, AVMEDIA_TYPE_VIDEO, picMode))
      if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_VIDEO, ist)) < 0)
        return ret;
  }
  if (!o.audio_disable &&
      ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE)
    if (TInputStream *ist = BestStream(task, AVMEDIA_TYPE_AUDIO, false))
      if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_AUDIO, ist)) < 0)
        return ret;
  if (!o.subtitle_disable) {
    const char *subCodec = OptMatchPerType(o.codec_names, 's');
    const AVCodec *enc = ff::avcodec_find_encoder(fc->oformat->subtitle_codec);
    if (enc || subCodec) {
      const AVCodecDescriptor *outDesc = enc ? ff::avcodec_descriptor_get(enc->id) : nullptr;
      const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      const int outKind = outDesc ? outDesc->props & kinds : 0;
      for (TInputStream *ist = task.NextInputStream(nullptr); ist; ist = task.NextInputStream(ist)) {
        if (Discarded(*ist) || ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
          continue;
        const AVCodecDescriptor *inDesc = ff::avcodec_descriptor_get(ist->st->codecpar->codec_id);
        const int inKind = inDesc ? inDesc->props & kinds : 0;
        if (subCodec || !inKind || !outKind || (inKind & outKind)) {
          if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_SUBTITLE, ist)) < 0)
            return ret;
          break;
        }
      }
    }
  }
  const AVCodecID dataCodec = ff::av_guess_codec(fc->oformat, nullptr, fc->url, nullptr, AVMEDIA_TYPE_DATA);
  if (!o.data_disable && dataCodec != AV_CODEC_ID_NONE)
    for (TInputStream *ist = task.NextInputStream(nullptr); ist; ist = task.NextInputStream(ist))
      if (!Discarded(*ist) && ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
          ist->st->codecpar->codec_id == dataCodec)
        if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_DATA, ist)) < 0)
          return ret;
  return 0;
}

int MapExplicitly(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  ff::av_log(&AOpen.mux, AV_LOG_VERBOSE, "Adding streams from explicit maps...\n");
  for (const TStreamMap &map : AOpen.o.stream_maps) {
    if (map.disabled)
      continue;
    if (map.linklabel) {
      // no complex filter graph exists in this engine
      ff::av_log(&AOpen.mux, AV_LOG_FATAL,
                 "Output with label '%s' does not exist in any defined filter graph, or was already used "
                 "elsewhere.\n",
                 map.linklabel->c_str());
      return AVERROR(EINVAL);
    }
    TInputStream *ist = task.Finput_files.at(size_t(map.file_index))->streams.at(size_t(map.stream_index));
    if (Discarded(*ist)) {
      ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", map.file_index,
                 map.stream_index);
      return AVERROR(EINVAL);
    }
    const AVMediaType type = ist->st->codecpar->codec_type;
    if (TypeDisabled(AOpen.o, type))
      continue;
    if (map.vs.type != VIEW_SPECIFIER_TYPE_NONE && type != AVMEDIA_TYPE_VIDEO) {
      ff::av_log(&AOpen.mux, AV_LOG_ERROR, "View specifier given for mapping a %s input stream\n",
                 ff::av_get_media_type_string(type) ? ff::av_get_media_type_string(type) : "unknown");
      return AVERROR(EINVAL);
    }
    if (type < AVMEDIA_TYPE_VIDEO || type > AVMEDIA_TYPE_ATTACHMENT) {
      if (task.Fignore_unknown_streams) {
        ff::av_log(&AOpen.mux, AV_LOG_WARNING, "Cannot map stream #%d:%d - unsupported type.\n", map.file_index,
                   map.stream_index);
        continue;
      }
      if (!task.Fcopy_unknown_streams) {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL,
                   "Cannot map stream #%d:%d - unsupported type.\nIf you want unsupported types ignored instead of "
                   "failing, please use the -ignore_unknown option\nIf you want them copied, please use "
                   "-copy_unknown\n",
                   map.file_index, map.stream_index);
        return AVERROR(EINVAL);
      }
    }
    int ret = AddOutputStream(AOpen, type, ist);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int AddAttachments(TMuxOpen &AOpen) {
  for (const std::string &name : AOpen.o.attachments) {
    TMuxer &mux = AOpen.mux;
    AVIOContext *pb = nullptr;
    int ret = ff::avio_open2(&pb, name.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not open attachment file %s.\n", name.c_str());
      return ret;
    }
    TAVIOPtr io(pb);
    const int64_t len = ff::avio_size(pb);
    if (len <= 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name.c_str());
      return len ? int(len) : AVERROR_INVALIDDATA;
    }
    if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
      ff::av_log(&mux, AV_LOG_FATAL, "Attachment %s too large.\n", name.c_str());
      return AVERROR(ERANGE);
    }
    TAVMem<uint8_t> data(static_cast<uint8_t *>(ff::av_mallocz(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!data)
      return AVERROR(ENOMEM);
    ret = ff::avio_read(pb, data.get(), int(len));
    if (ret < 0) {
      ff::av_log(&mux, AV_LOG_FATAL, "Error reading attachment file %s: %s\n", name.c_str(), AVErrorText(ret).c_str());
      return ret;
    }
    if (ret != len) {
      ff::av_log(&mux, AV_LOG_FATAL, "Could not read all %" PRId64 " bytes for attachment file %s\n", len,
                 name.c_str());
      return AVERROR(EIO);
    }
    ff::av_log(&mux, AV_LOG_VERBOSE, "Creating attachment stream from file %s\n", name.c_str());
    TMuxStream *ms = nullptr;
    if ((ret = AddOutputStream(AOpen, AVMEDIA_TYPE_ATTACHMENT, nullptr, &ms)) < 0)
      return ret;
    ms->attachment_filename = name;
    ms->par_in->extradata = data.release();
    ms->par_in->extradata_size = int(len);
    const size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    ret = ff::av_dict_set(&ms->st->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int CreateStreams(TMuxOpen &AOpen) {
  int ret = AOpen.o.stream_maps.empty() ? MapAutomatically(AOpen) : MapExplicitly(AOpen);
  if (ret >= 0)
    ret = AddAttachments(AOpen);
  if (ret < 0)
    return ret;
  AVFormatContext *fc = AOpen.mux.ctx;
  if (!fc->nb_streams && !(fc->oformat->flags & AVFMT_NOSTREAMS)) {
    ff::av_dump_format(fc, AOpen.mux.index, fc->url, 1);
    ff::av_log(&AOpen.mux, AV_LOG_ERROR, "Output file does not contain any stream\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

// ---- Metadata, chapters, programs, dispositions ----

// Reads a metadata specifier ("g", "s[:spec]", "c:n", "p:n"; empty = global).
int ParseMetaSpec(void *ALogCtx, const char *ASpec, char &AType, int &AIndex, const char *&AStreamSpec) {
  AType = 'g';
  AIndex = 0;
  AStreamSpec = "";
  if (!*ASpec)
    return 0;
  AType = *ASpec;
  switch (AType) {
  case 'g':
    if (ASpec[1])
      break;
    return 0;
  case 's':
    if (ASpec[1] && ASpec[1] != ':')
      break;
    AStreamSpec = ASpec[1] ? ASpec + 2 : "";
    return 0;
  case 'c':
  case 'p':
    if (ASpec[1] == ':') {
      char *end = nullptr;
      AIndex = int(strtol(ASpec + 2, &end, 0));
      if (end != ASpec + 2 && !*end)
        return 0;
    } else if (!ASpec[1])
      return 0;
    break;
  default:
    ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid metadata type %s.\n", ASpec);
    return AVERROR(EINVAL);
  }
  ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", ASpec);
  return AVERROR(EINVAL);
}

struct TMetaFlags {
  bool global = false, streams = false, chapters = false;
};

// The dictionary of AType/AIndex in AFc, or none with the error.
int MetaTarget(void *ALogCtx, AVFormatContext *AFc, char AType, int AIndex, AVDictionary **&ADict) {
  switch (AType) {
  case 'g':
    ADict = &AFc->metadata;
    return 0;
  case 'c':
    if (AIndex < 0 || unsigned(AIndex) >= AFc->nb_chapters)
      break;
    ADict = &AFc->chapters[AIndex]->metadata;
    return 0;
  case 'p':
    if (AIndex < 0 || unsigned(AIndex) >= AFc->nb_programs)
      break;
    ADict = &AFc->programs[AIndex]->metadata;
    return 0;
  }
  ff::av_log(ALogCtx, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n",
             AType == 'c' ? "chapter" : "program", AIndex);
  return AVERROR(EINVAL);
}

int MapMetadata(TMuxOpen &AOpen, const TSpecifierOpt &AMap, TMetaFlags &AFlags) {
  TMuxer &mux = AOpen.mux;
  char *end = nullptr;
  const int inFile = int(strtol(AMap.str.c_str(), &end, 0));
  const char *inSpec = *end == ':' ? end + 1 : end;
  char outType, inType;
  int outIndex, inIndex;
  const char *outStreams, *inStreams;
  int ret = ParseMetaSpec(&mux, AMap.specifier.c_str(), outType, outIndex, outStreams);
  if (ret >= 0)
    ret = ParseMetaSpec(&mux, inSpec, inType, inIndex, inStreams);
  if (ret < 0)
    return ret;
  AFlags.global |= outType == 'g';
  AFlags.streams |= outType == 's';
  AFlags.chapters |= outType == 'c';
  if (inFile < 0)
    return 0;
  if (size_t(inFile) >= AOpen.task.Finput_files.size()) {
    ff::av_log(&mux, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", inFile);
    return AVERROR(EINVAL);
  }
  AVFormatContext *ic = AOpen.task.Finput_files[size_t(inFile)]->ctx;
  AVDictionary **in = nullptr;
  if (inType == 's') {
    for (unsigned i = 0; i < ic->nb_streams && !in; i++) {
      ret = CheckStreamSpecifier(ic, ic->streams[i], inStreams);
      if (ret < 0)
        return ret;
      if (ret)
        in = &ic->streams[i]->metadata;
    }
    if (!in) {
      ff::av_log(&mux, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", inStreams);
      return AVERROR(EINVAL);
    }
  } else if ((ret = MetaTarget(&mux, ic, inType, inIndex, in)) < 0)
    return ret;
  if (outType != 's') {
    AVDictionary **out = nullptr;
    if ((ret = MetaTarget(&mux, mux.ctx, outType, outIndex, out)) < 0)
      return ret;
    return ff::av_dict_copy(out, *in, AV_DICT_DONT_OVERWRITE);
  }
  for (unsigned i = 0; i < mux.ctx->nb_streams; i++) {
    ret = CheckStreamSpecifier(mux.ctx, mux.ctx->streams[i], outStreams);
    if (ret > 0)
      ret = ff::av_dict_copy(&mux.ctx->streams[i]->metadata, *in, AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int CopyChapters(TMuxer &AMux, const TInputFile &AIn, bool ACopyMetadata) {
  AVFormatContext *is = AIn.ctx, *os = AMux.ctx;
  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter *in = is->chapters[i];
    const int64_t off = ff::av_rescale_q(OutputStart(AMux) - AIn.ts_offset, AV_TIME_BASE_Q, in->time_base);
    const int64_t rt = AMux.recording_time == INT64_MAX
                           ? INT64_MAX
                           : ff::av_rescale_q(AMux.recording_time, AV_TIME_BASE_Q, in->time_base);
    if (in->end < off)
      continue;
    if (rt != INT64_MAX && in->start > rt + off)
      break;
    AVChapter *out = static_cast<AVChapter *>(ff::av_mallocz(sizeof(AVChapter)));
    if (!out)
      return AVERROR(ENOMEM);
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = std::max<int64_t>(0, in->start - off);
    out->end = std::min(rt, in->end - off);
    int ret = ACopyMetadata ? ff::av_dict_copy(&out->metadata, in->metadata, 0) : 0;
    if (ret >= 0)
      ret = ff::av_dynarray_add_nofree(&os->chapters, reinterpret_cast<int *>(&os->nb_chapters), out);
    if (ret < 0) {
      ff::av_dict_free(&out->metadata);
      ff::av_free(out);
      return ret;
    }
  }
  return 0;
}

// -map_chapters (before the metadata maps, which may name chapters).
int MapChapters(TMuxOpen &AOpen, bool AChapterMetaManual) {
  TCustomFFmpeg &task = AOpen.task;
  int in = AOpen.o.chapters_input_file;
  if (in >= int(task.Finput_files.size()) && in != INT_MAX) {
    ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", in);
    return AVERROR(EINVAL);
  }
  if (in == INT_MAX) {
    in = -1;
    for (size_t i = 0; i < task.Finput_files.size(); i++)
      if (task.Finput_files[i]->ctx->nb_chapters) {
        in = int(i);
        break;
      }
  }
  return in >= 0 ? CopyChapters(AOpen.mux, *task.Finput_files[size_t(in)], !AChapterMetaManual) : 0;
}

int MetadataSetup(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  // chapters first: chapter metadata maps and -metadata:c refer to them
  bool chapterMetaManual = false;
  for (const TSpecifierOpt &map : AOpen.o.metadata_map.opt)
    chapterMetaManual |= !map.specifier.empty() && map.specifier[0] == 'c';
  int ret = MapChapters(AOpen, chapterMetaManual);
  if (ret < 0)
    return ret;
  TMetaFlags flags;
  for (const TSpecifierOpt &map : AOpen.o.metadata_map.opt)
    if ((ret = MapMetadata(AOpen, map, flags)) < 0)
      return ret;
  if (!flags.global && !task.Finput_files.empty()) {
    ret = ff::av_dict_copy(&fc->metadata, task.Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (ret < 0)
      return ret;
    if (mux.recording_time != INT64_MAX)
      ff::av_dict_set(&fc->metadata, "duration", nullptr, 0);
    for (const char *key : {"creation_time", "company_name", "product_name", "product_version"})
      ff::av_dict_set(&fc->metadata, key, nullptr, 0);
  }
  if (!flags.streams)
    for (TOutputStream *ost : mux.streams)
      if (ost->ist && (ret = ff::av_dict_copy(&ost->st->metadata, ost->ist->st->metadata, AV_DICT_DONT_OVERWRITE)) < 0)
        return ret;
  return 0;
}

int ProgramsSetup(TMuxOpen &AOpen) {
  AVFormatContext *fc = AOpen.mux.ctx;
  int n = 0;
  for (const TSpecifierOpt &so : AOpen.o.program.opt) {
    n++;
    // key=value pairs separated by ':'
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    const std::string &spec = so.str;
    while (pos <= spec.size()) {
      size_t colon = spec.find(':', pos);
      std::string item = spec.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Error parsing program specification %s\n", spec.c_str());
        return AVERROR(EINVAL);
      }
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      if (colon == std::string::npos)
        break;
      pos = colon + 1;
    }
    int num = n;
    for (auto &[key, value] : pairs)
      if (key == "program_num")
        num = int(strtol(value.c_str(), nullptr, 0));
    AVProgram *p = ff::av_new_program(fc, num);
    if (!p)
      return AVERROR(ENOMEM);
    for (auto &[key, value] : pairs) {
      if (key == "title") {
        int ret = ff::av_dict_set(&p->metadata, "title", value.c_str(), 0);
        if (ret < 0)
          return ret;
      } else if (key == "st") {
        char *end = nullptr;
        long st = strtol(value.c_str(), &end, 0);
        if (*end || st < 0 || unsigned(st) >= fc->nb_streams) {
          ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Error parsing program specification %s\n", spec.c_str());
          return AVERROR(EINVAL);
        }
        ff::av_program_add_stream_index(fc, p->id, unsigned(st));
      } else if (key != "program_num") {
        ff::av_log(&AOpen.mux, AV_LOG_FATAL, "Unknown program key %s.\n", key.c_str());
        return AVERROR(EINVAL);
      }
    }
  }
  return 0;
}

// -metadata[:spec] key=value
int UserMetadata(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  for (const TSpecifierOpt &so : AOpen.o.metadata.opt) {
    const size_t eq = so.str.find('=');
    if (eq == std::string::npos) {
      ff::av_log(&mux, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", so.str.c_str());
      return AVERROR(EINVAL);
    }
    const std::string key = so.str.substr(0, eq);
    const std::string value = so.str.substr(eq + 1);
    const char *val = value.empty() ? nullptr : value.c_str();
    char type;
    int index;
    const char *streams;
    int ret = ParseMetaSpec(&mux, so.specifier.c_str(), type, index, streams);
    if (ret < 0)
      return ret;
    if (type == 's') {
      bool matched = false;
      for (unsigned i = 0; i < fc->nb_streams; i++) {
        ret = CheckStreamSpecifier(fc, fc->streams[i], streams);
        if (ret < 0)
          return ret;
        if (ret) {
          matched = true;
          if ((ret = ff::av_dict_set(&fc->streams[i]->metadata, key.c_str(), val, 0)) < 0)
            return ret;
        }
      }
      if (!matched) {
        ff::av_log(&mux, AV_LOG_FATAL, "Stream specifier %s does not match any streams.\n", streams);
        return AVERROR(EINVAL);
      }
      continue;
    }
    AVDictionary **dict = nullptr;
    if (type == 'c' && (index < 0 || unsigned(index) >= fc->nb_chapters)) {
      ff::av_log(&mux, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
      return AVERROR(EINVAL);
    }
    if (type == 'p' && (index < 0 || unsigned(index) >= fc->nb_programs)) {
      ff::av_log(&mux, AV_LOG_FATAL, "Invalid program index %d in metadata specifier.\n", index);
      return AVERROR(EINVAL);
    }
    if ((ret = MetaTarget(&mux, fc, type, index, dict)) < 0 ||
        (ret = ff::av_dict_set(dict, key.c_str(), val, 0)) < 0)
      return ret;
  }
  return 0;
}

int DispositionsSetup(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  std::vector<const char *> values(mux.streams.size(), nullptr);
  bool manual = false;
  for (size_t i = 0; i < mux.streams.size(); i++) {
    TOutputStream *ost = mux.streams[i];
    ost->st->disposition = ost->ist ? ost->ist->st->disposition : 0;
    MatchPerStream(ost, AOpen.o.disposition, fc, ost->st, values[i]);
    manual |= values[i] != nullptr;
  }
  if (manual) {
    for (size_t i = 0; i < mux.streams.size(); i++)
      if (values[i] && ff::av_opt_set(mux.streams[i]->st, "disposition", values[i], 0) < 0) {
        ff::av_log(&mux, AV_LOG_FATAL, "Error setting output stream dispositions\n");
        return AVERROR(EINVAL);
      }
    return 0;
  }
  // Several streams of a type and none is "default": the first one that is not an
  // attached picture becomes it.
  for (int type = 0; type < AVMEDIA_TYPE_NB; type++) {
    int count = 0;
    bool haveDefault = false;
    for (TOutputStream *ost : mux.streams)
      if (ost->type_ == type) {
        count++;
        haveDefault |= ost->st->disposition & AV_DISPOSITION_DEFAULT;
      }
    if (count <= 1 || haveDefault)
      continue;
    for (TOutputStream *ost : mux.streams)
      if (ost->type_ == type && !(ost->st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        ost->st->disposition |= AV_DISPOSITION_DEFAULT;
        break;
      }
  }
  return 0;
}

// The muxer-side sync queue for -shortest and frame limits. No stream is encoded in
// this engine, so every interleaved stream goes through the muxer's queue.
int SyncQueuesSetup(TMuxOpen &AOpen) {
  TMuxer &mux = AOpen.mux;
  const bool shortest = AOpen.o.shortest;
  int interleaved = 0;
  bool limited = false;
  for (auto &ms : mux.mux_streams)
    if (ms->type_ != AVMEDIA_TYPE_ATTACHMENT) {
      interleaved++;
      limited |= ms->max_frames < INT64_MAX;
    }
  if (!((interleaved > 1 && shortest) || (interleaved > 0 && limited)))
    return 0;
  const int64_t buf = int64_t(double(AOpen.o.shortest_buf_duration) * AV_TIME_BASE);
  mux.sq_mux.reset(SyncQueueAlloc(SQ_PACKETS, buf, &mux));
  mux.sq_pkt.reset(ff::av_packet_alloc());
  if (!mux.sq_mux || !mux.sq_pkt)
    return AVERROR(ENOMEM);
  for (auto &ms : mux.mux_streams) {
    if (ms->type_ == AVMEDIA_TYPE_ATTACHMENT)
      continue;
    int idx = SyncQueueAddStream(mux.sq_mux.get(), shortest || ms->max_frames < INT64_MAX);
    if (idx < 0)
      return idx;
    ms->sq_idx_mux = idx;
    mux.sq_streams.resize(size_t(idx) + 1);
    mux.sq_streams[size_t(idx)] = ms.get();
    if (ms->max_frames < INT64_MAX)
      SyncQueueLimitFrames(mux.sq_mux.get(), unsigned(idx), uint64_t(ms->max_frames));
  }
  return 0;
}

// ---- Stream copy ----

int StreamCopyInit(TMuxOpen &AOpen, TMuxStream &AMs) {
  TCustomFFmpeg &task = AOpen.task;
  TMuxer &mux = AOpen.mux;
  AVCodecParameters *par = AMs.par_in;
  TInputStream *ist = AMs.ist;
  if (!ist) // attachment: its parameters are complete
    return ff::avcodec_parameters_copy(AMs.st->codecpar, par);

  const uint32_t userTag = par->codec_tag;
  TCodecContextPtr cc(ff::avcodec_alloc_context3(nullptr));
  if (!cc)
    return AVERROR(ENOMEM);
  int ret = ff::avcodec_parameters_to_context(cc.get(), ist->par ? ist->par : ist->st->codecpar);
  if (ret >= 0)
    ret = ff::av_opt_set_dict(cc.get(), AOpen.enc_opts[size_t(AMs.index)].addr());
  if (ret < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Error setting up codec context options.\n");
    return ret;
  }
  if ((ret = ff::avcodec_parameters_from_context(par, cc.get())) < 0) {
    ff::av_log(&AMs, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
    return ret;
  }

  const AVOutputFormat *ofmt = mux.ctx->oformat;
  if (AMs.codec_tag_user)
    par->codec_tag = userTag;
  else {
    unsigned tag = 0;
    if (!(!ofmt->codec_tag || ff::av_codec_get_id(ofmt->codec_tag, par->codec_tag) == par->codec_id ||
          !ff::av_codec_get_tag2(ofmt->codec_tag, par->codec_id, &tag)))
      par->codec_tag = 0;
  }

  AVRational fr = AMs.frame_rate;
  if (!fr.num)
    fr = ist->framerate;
  AMs.st->avg_frame_rate = fr.num ? fr : ist->st->avg_frame_rate;
  if (AMs.st->time_base.num <= 0 || AMs.st->time_base.den <= 0)
    AMs.st->time_base = fr.num ? av_inv_q(fr) : ist->st->time_base;

  if (AMs.copy_prior_start != 1) {
    AMs.ts_copy_start = OutputStart(mux);
    if (task.Fcopy_ts && ist->file_->start_time != AV_NOPTS_VALUE)
      AMs.ts_copy_start = std::max(AMs.ts_copy_start, ist->file_->start_time + ist->file_->ts_offset);
  }

  const AVCodecParameters *src = ist->st->codecpar;
  for (int i = 0; i < src->nb_coded_side_data; i++) {
    const AVPacketSideData *sd = &src->coded_side_data[i];
    if (ff::av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, sd->type))
      continue;
    AVPacketSideData *dst =
        ff::av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data, sd->type, sd->size, 0);
    if (!dst)
      return AVERROR(ENOMEM);
    memcpy(dst->data, sd->data, sd->size);
  }

  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
        par->codec_id == AV_CODEC_ID_MP3)
      par->block_align = 0;
    if (par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO: {
    if (AMs.frame_aspect_ratio.num) {
      par->sample_aspect_ratio = ff::av_mul_q(AMs.frame_aspect_ratio, AVRational{par->height, par->width});
      ff::av_log(&AMs, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
    } else if (ist->st->sample_aspect_ratio.num)
      par->sample_aspect_ratio = ist->st->sample_aspect_ratio;
    AMs.st->sample_aspect_ratio = par->sample_aspect_ratio;
    AMs.st->r_frame_rate = ist->st->r_frame_rate;
    break;
  }
  default:
    break;
  }
  return ff::avcodec_parameters_copy(AMs.st->codecpar, par);
}

// The output may not be one of the task's inputs; the file is opened for writing.
int OpenFile(TMuxOpen &AOpen) {
  TCustomFFmpeg &task = AOpen.task;
  TMuxer &mux = AOpen.mux;
  AVFormatContext *fc = mux.ctx;
  if (fc->oformat->flags & AVFMT_NOFILE) {
    if (!strcmp(fc->oformat->name, "image2") && !ff::av_filename_number_test(fc->url))
      return CheckOutputOverwrite(task, fc->url);
    return 0;
  }
  int ret = CheckOutputOverwrite(task, fc->url);
  if (ret < 0)
    return ret;
  task.StampWrite();
  ret = ff::avio_open2(&fc->pb, fc->url, AVIO_FLAG_WRITE, &fc->interrupt_callback, mux.opts.addr());
  if (ret < 0) {
    ff::av_log(&mux, AV_LOG_ERROR, "Error opening output %s: %s\n", fc->url, AVErrorText(ret).c_str());
    return ret;
  }
  mux.file_created = true;
  return 0;
}

int OpenOutput(TMuxOpen &AOpen, const char *AFilename) {
  TCustomFFmpeg &task = AOpen.task;
  TOptionsContext &o = AOpen.o;
  TMuxer &mux = AOpen.mux;

  // 1. recording window, size limit, muxer options
  if (o.stop_time != INT64_MAX && o.recording_time != INT64_MAX) {
    o.stop_time = INT64_MAX;
    ff::av_log(&mux, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (o.stop_time != INT64_MAX && o.recording_time == INT64_MAX) {
    const int64_t start = o.start_time == AV_NOPTS_VALUE ? 0 : o.start_time;
    if (o.stop_time <= start) {
      ff::av_log(&mux, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      return AVERROR(EINVAL);
    }
    o.recording_time = o.stop_time - start;
  }
  mux.recording_time = o.recording_time;
  mux.start_time = o.start_time;
  if (mux.recording_time != INT64_MAX && mux.recording_time > task.FOutputDuration)
    task.FOutputDuration = mux.recording_time;
  mux.limit_filesize = o.limit_filesize;
  int ret = ff::av_dict_copy(mux.opts.addr(), o.g->format_opts.get(), 0);
  if (ret < 0)
    return ret;

  // 2. format
  AVFormatContext *fc = nullptr;
  const AVOutputFormat *custom = FindMuxer(OptCStr(o.format));
  ret = ff::avformat_alloc_output_context2(&fc, custom, custom ? nullptr : OptCStr(o.format), AFilename);
  if (!fc) {
    ff::av_log(&mux, AV_LOG_FATAL, "Error initializing the muxer for %s: %s\n", AFilename,
               AVErrorText(ret < 0 ? ret : AVERROR(ENOMEM)).c_str());
    return ret < 0 ? ret : AVERROR(ENOMEM);
  }
  mux.ctx = fc;
  if (custom)
    SetCustomFormatContextClass(fc);
  mux.log_name = (mux.log_name + "/" + fc->oformat->name).substr(0, 31);
  if (mux.recording_time != INT64_MAX)
    fc->duration = mux.recording_time;
  fc->interrupt_callback = task.FWriteCallback;
  if (o.bitexact) {
    fc->flags |= AVFMT_FLAG_BITEXACT;
    mux.bitexact = 1;
  } else if (const AVDictionaryEntry *e = ff::av_dict_get(mux.opts.get(), "fflags", nullptr, 0)) {
    int flags = 0;
    const AVOption *opt = ff::av_opt_find(fc, "fflags", nullptr, 0, 0);
    if (opt && ff::av_opt_eval_flags(fc, opt, e->value, &flags) >= 0 && (flags & AVFMT_FLAG_BITEXACT))
      mux.bitexact = 1;
  }

  // 3. muxer node
  ret = SchAddMux(task.Fsch, MuxerThread, MuxerInit, &mux, !strcmp(fc->oformat->name, "rtp"), o.thread_queue_size);
  if (ret < 0)
    return ret;
  mux.sch_idx = ret;

  // 4. streams, unused codec options
  if ((ret = CreateStreams(AOpen)) < 0)
    return ret;
  AOpen.enc_opts.resize(mux.mux_streams.size());
  for (auto &ms : mux.mux_streams)
    if (ms->ist && (ret = StreamCodecOptions(AOpen, *ms, AOpen.enc_opts[size_t(ms->index)])) < 0)
      return ret;
  if ((ret = CheckCodecOptionsUsed(o.g->codec_opts.get(), AOpen.codec_opts_used.get(), &mux, false)) < 0)
    return ret;

  // 5. numbered file names
  if ((fc->oformat->flags & AVFMT_NEEDNUMBER) && !ff::av_filename_number_test(fc->url)) {
    ff::av_log(&mux, AV_LOG_FATAL,
               "Output filename '%s' does not contain a numeric pattern like '%%d', which is required by output "
               "format '%s'.\n",
               fc->url, fc->oformat->name);
    return AVERROR(EINVAL);
  }

  // 6. the file
  if ((ret = OpenFile(AOpen)) < 0)
    return ret;

  // 7. preload and delay
  if (o.mux_preload != 0 &&
      (ret = ff::av_dict_set_int(mux.opts.addr(), "preload", int64_t(double(o.mux_preload) * AV_TIME_BASE), 0)) < 0)
    return ret;
  fc->max_delay = int(double(o.mux_max_delay) * AV_TIME_BASE);

  // 8. metadata, programs, dispositions, sync queues
  if (o.stream_groups.nb_opt()) {
    ff::av_log(&mux, AV_LOG_FATAL, "Stream groups (-stream_group) are not available in this version of the engine.\n");
    return AVERROR(ENOSYS);
  }
  if ((ret = MetadataSetup(AOpen)) < 0 || (ret = ProgramsSetup(AOpen)) < 0 || (ret = UserMetadata(AOpen)) < 0)
    return ret;
  if ((ret = DispositionsSetup(AOpen)) < 0)
    return ret;
  if ((ret = SyncQueuesSetup(AOpen)) < 0) {
    ff::av_log(&mux, AV_LOG_FATAL, "Error setting up output sync queues\n");
    return ret;
  }

  // 9. stream copy; every stream is then ready
  for (auto &ms : mux.mux_streams)
    if ((ret = StreamCopyInit(AOpen, *ms)) < 0)
      return ret;
  for (auto &ms : mux.mux_streams)
    if (ms->sch_idx >= 0 && (ret = SchMuxStreamReady(task.Fsch, unsigned(mux.sch_idx), unsigned(ms->sch_idx))) < 0)
      return ret;
  return 0;
}

} // namespace

int OpenOutputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename) {
  auto created = std::make_unique<TMuxer>();
  TMuxer *raw = created.get();
  TOutputFilePtr owner(created.release());
  raw->class_ = &GMuxerClass;
  raw->task = &ATask;
  raw->index = int32_t(ATask.Foutput_files.size());
  raw->url = AFilename;
  raw->log_name = FormatText("out#%d", raw->index);
  TMuxOpen open{ATask, o, *raw, {}, {}};
  int ret = OpenOutput(open, AFilename);
  if (ret < 0)
    return ret; // the release removes a file this opening created
  ATask.Foutput_files.push_back(std::move(owner));
  return 0;
}
