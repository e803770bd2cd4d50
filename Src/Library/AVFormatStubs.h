// libavformat entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (AVFormatFixup,
// AVFormatUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
// Exported by libavformat but not declared in its public headers.
void avpriv_set_pts_info(AVStream *s, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);
// Present only in libavformat builds that carry the pack's memory protocol; optional.
typedef int (*TMemoryProtocolCallback)(void *opaque, uint8_t *buf, int size);
int telvane_set_memory_protocol_callback(TMemoryProtocolCallback cb, void *opaque);
void telvane_reset_memory_protocol_callback(void);
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_AVFORMAT_ENTRIES(X) \
  X(avformat_configuration, false) \
  X(avformat_license, false) \
  X(avformat_stream_group_add_stream, false) \
  X(avformat_stream_group_create, false) \
  X(avformat_version, false) \
  X(av_codec_get_id, false) \
  X(av_codec_get_tag2, false) \
  X(av_demuxer_iterate, false) \
  X(av_disposition_to_string, false) \
  X(av_dump_format, false) \
  X(av_filename_number_test, false) \
  X(av_find_best_stream, false) \
  X(av_find_input_format, false) \
  X(av_find_program_from_stream, false) \
  X(av_format_inject_global_side_data, false) \
  X(av_guess_codec, false) \
  X(av_guess_format, false) \
  X(av_guess_frame_rate, false) \
  X(av_interleaved_write_frame, false) \
  X(av_muxer_iterate, false) \
  X(av_new_program, false) \
  X(av_pkt_dump_log2, false) \
  X(av_program_add_stream_index, false) \
  X(av_read_frame, false) \
  X(av_read_pause, false) \
  X(av_read_play, false) \
  X(av_sdp_create, false) \
  X(av_seek_frame, false) \
  X(av_stream_get_class, false) \
  X(av_stream_get_parser, false) \
  X(av_stream_get_side_data, false) \
  X(av_stream_new_side_data, false) \
  X(av_write_trailer, false) \
  X(avformat_alloc_context, false) \
  X(avformat_alloc_output_context2, false) \
  X(avformat_close_input, false) \
  X(avformat_find_stream_info, false) \
  X(avformat_free_context, false) \
  X(avformat_get_class, false) \
  X(avformat_match_stream_specifier, false) \
  X(avformat_network_deinit, false) \
  X(avformat_network_init, false) \
  X(avformat_new_stream, false) \
  X(avformat_open_input, false) \
  X(avformat_query_codec, false) \
  X(avformat_seek_file, false) \
  X(avformat_transfer_internal_stream_timing_info, false) \
  X(avformat_write_header, false) \
  X(avio_alloc_context, false) \
  X(avio_check, false) \
  X(avio_close, false) \
  X(avio_close_dyn_buf, false) \
  X(avio_closep, false) \
  X(avio_context_free, false) \
  X(avio_enum_protocols, false) \
  X(avio_feof, false) \
  X(avio_find_protocol_name, false) \
  X(avio_flush, false) \
  X(avio_open, false) \
  X(avio_open2, false) \
  X(avio_open_dyn_buf, false) \
  X(avio_printf, false) \
  X(avio_protocol_get_class, false) \
  X(avio_r8, false) \
  X(avio_read, false) \
  X(avio_read_to_bprint, false) \
  X(avio_seek, false) \
  X(avio_size, false) \
  X(avio_w8, false) \
  X(avio_write, false) \
  X(avpriv_set_pts_info, false) \
  X(telvane_reset_memory_protocol_callback, true) \
  X(telvane_set_memory_protocol_callback, true)

namespace ff {
TELVANE_AVFORMAT_ENTRIES(TELVANE_DECLARE_SLOT)

void AVFormatFixup(const std::string &ALibName, void *AHandle);
void AVFormatUnfix();
} // namespace ff
