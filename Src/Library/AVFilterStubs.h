// libavfilter entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (AVFilterFixup,
// AVFilterUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_AVFILTER_ENTRIES(X) \
  X(avfilter_configuration, false) \
  X(avfilter_license, false) \
  X(avfilter_version, false) \
  X(av_buffersink_get_ch_layout, false) \
  X(av_buffersink_get_channels, false) \
  X(av_buffersink_get_color_range, false) \
  X(av_buffersink_get_colorspace, false) \
  X(av_buffersink_get_format, false) \
  X(av_buffersink_get_frame_flags, false) \
  X(av_buffersink_get_frame_rate, false) \
  X(av_buffersink_get_h, false) \
  X(av_buffersink_get_hw_frames_ctx, false) \
  X(av_buffersink_get_sample_aspect_ratio, false) \
  X(av_buffersink_get_sample_rate, false) \
  X(av_buffersink_get_time_base, false) \
  X(av_buffersink_get_type, false) \
  X(av_buffersink_get_w, false) \
  X(av_buffersink_set_frame_size, false) \
  X(av_buffersrc_add_frame, false) \
  X(av_buffersrc_add_frame_flags, false) \
  X(av_buffersrc_close, false) \
  X(av_buffersrc_get_nb_failed_requests, false) \
  X(av_buffersrc_parameters_alloc, false) \
  X(av_buffersrc_parameters_set, false) \
  X(av_filter_iterate, false) \
  X(avfilter_filter_pad_count, false) \
  X(avfilter_get_by_name, false) \
  X(avfilter_get_class, false) \
  X(avfilter_graph_alloc, false) \
  X(avfilter_graph_alloc_filter, false) \
  X(avfilter_graph_config, false) \
  X(avfilter_graph_create_filter, false) \
  X(avfilter_graph_free, false) \
  X(avfilter_graph_parse2, false) \
  X(avfilter_graph_parse_ptr, false) \
  X(avfilter_graph_queue_command, false) \
  X(avfilter_graph_request_oldest, false) \
  X(avfilter_graph_segment_apply, false) \
  X(avfilter_graph_segment_create_filters, false) \
  X(avfilter_graph_segment_free, false) \
  X(avfilter_graph_segment_parse, false) \
  X(avfilter_graph_send_command, false) \
  X(avfilter_graph_set_auto_convert, false) \
  X(avfilter_init_str, false) \
  X(avfilter_inout_alloc, false) \
  X(avfilter_inout_free, false) \
  X(avfilter_link, false) \
  X(avfilter_pad_get_name, false) \
  X(avfilter_pad_get_type, false)

namespace ff {
TELVANE_AVFILTER_ENTRIES(TELVANE_DECLARE_SLOT)

void AVFilterFixup(const std::string &ALibName, void *AHandle);
void AVFilterUnfix();
} // namespace ff
