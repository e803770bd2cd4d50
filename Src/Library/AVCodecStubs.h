// libavcodec entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (AVCodecFixup,
// AVCodecUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavcodec/codec_desc.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_AVCODEC_ENTRIES(X) \
  X(avcodec_configuration, false) \
  X(avcodec_license, false) \
  X(avcodec_version, false) \
  X(av_bsf_alloc, false) \
  X(av_bsf_flush, false) \
  X(av_bsf_free, false) \
  X(av_bsf_get_by_name, false) \
  X(av_bsf_get_class, false) \
  X(av_bsf_init, false) \
  X(av_bsf_iterate, false) \
  X(av_bsf_list_parse_str, false) \
  X(av_bsf_receive_packet, false) \
  X(av_bsf_send_packet, false) \
  X(av_codec_is_decoder, false) \
  X(av_codec_is_encoder, false) \
  X(av_codec_iterate, false) \
  X(av_get_audio_frame_duration, false) \
  X(av_get_audio_frame_duration2, false) \
  X(av_get_bits_per_sample, false) \
  X(av_get_exact_bits_per_sample, false) \
  X(av_packet_alloc, false) \
  X(av_packet_copy_props, false) \
  X(av_packet_free, false) \
  X(av_packet_get_side_data, false) \
  X(av_packet_make_refcounted, false) \
  X(av_packet_move_ref, false) \
  X(av_packet_new_side_data, false) \
  X(av_packet_ref, false) \
  X(av_packet_rescale_ts, false) \
  X(av_packet_side_data_get, false) \
  X(av_packet_side_data_new, false) \
  X(av_packet_unref, false) \
  X(av_parser_close, false) \
  X(av_parser_init, false) \
  X(avcodec_alloc_context3, false) \
  X(avcodec_close, false) \
  X(avcodec_decode_subtitle2, false) \
  X(avcodec_default_get_buffer2, false) \
  X(avcodec_descriptor_get, false) \
  X(avcodec_descriptor_get_by_name, false) \
  X(avcodec_descriptor_next, false) \
  X(avcodec_encode_subtitle, false) \
  X(avcodec_find_decoder, false) \
  X(avcodec_find_decoder_by_name, false) \
  X(avcodec_find_encoder, false) \
  X(avcodec_find_encoder_by_name, false) \
  X(avcodec_flush_buffers, false) \
  X(avcodec_free_context, false) \
  X(avcodec_get_class, false) \
  X(avcodec_get_hw_config, false) \
  X(avcodec_get_name, false) \
  X(avcodec_get_supported_config, false) \
  X(avcodec_is_open, false) \
  X(avcodec_open2, false) \
  X(avcodec_parameters_alloc, false) \
  X(avcodec_parameters_copy, false) \
  X(avcodec_parameters_free, false) \
  X(avcodec_parameters_from_context, false) \
  X(avcodec_parameters_to_context, false) \
  X(avcodec_receive_frame, false) \
  X(avcodec_receive_packet, false) \
  X(avcodec_send_frame, false) \
  X(avcodec_send_packet, false) \
  X(avcodec_string, false) \
  X(avsubtitle_free, false) \
  X(av_init_packet, false) \
  X(av_new_packet, false) \
  X(av_shrink_packet, false)

namespace ff {
// Declares one slot per listed entry inside namespace ff, named like the library function. Engine
// code calls them as ff::av_packet_free and so on. An unqualified call made inside namespace ff,
// as in the fixup functions, also finds the slot rather than the library's own declaration. The
// slots are defined in the matching source file from the same list, so adding an entry to the list
// declares, defines, binds and clears it. Every libavcodec entry here is marked required.
TELVANE_AVCODEC_ENTRIES(TELVANE_DECLARE_SLOT)

void AVCodecFixup(const std::string &ALibName, void *AHandle);
// Clears every slot of the list. After it, no ff:: libavcodec call may run until AVCodecFixup
// binds the library again.
void AVCodecUnfix();
} // namespace ff
