// libavutil entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (AVUtilFixup,
// AVUtilUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/iamf.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/threadmessage.h>
#include <libavutil/time.h>
#include <libavutil/timecode.h>
#include <libavutil/timestamp.h>
#include <libavutil/tx.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_AVUTIL_ENTRIES(X) \
  X(avutil_configuration, false) \
  X(avutil_license, false) \
  X(avutil_version, false) \
  X(av_version_info, false) \
  X(av_asprintf, false) \
  X(av_bprint_chars, false) \
  X(av_bprint_clear, false) \
  X(av_bprint_finalize, false) \
  X(av_bprint_init, false) \
  X(av_bprintf, false) \
  X(av_buffer_allocz, false) \
  X(av_buffer_create, false) \
  X(av_buffer_default_free, false) \
  X(av_buffer_is_writable, false) \
  X(av_buffer_ref, false) \
  X(av_buffer_replace, false) \
  X(av_buffer_unref, false) \
  X(av_calloc, false) \
  X(av_channel_description, false) \
  X(av_channel_layout_check, false) \
  X(av_channel_layout_compare, false) \
  X(av_channel_layout_copy, false) \
  X(av_channel_layout_default, false) \
  X(av_channel_layout_describe, false) \
  X(av_channel_layout_describe_bprint, false) \
  X(av_channel_layout_from_mask, false) \
  X(av_channel_layout_from_string, false) \
  X(av_channel_layout_index_from_channel, false) \
  X(av_channel_layout_standard, false) \
  X(av_channel_layout_uninit, false) \
  X(av_channel_name, false) \
  X(av_color_range_name, false) \
  X(av_color_space_name, false) \
  X(av_compare_ts, false) \
  X(av_cpu_force_count, false) \
  X(av_cpu_max_align, false) \
  X(av_default_item_name, false) \
  X(av_dict_copy, false) \
  X(av_dict_count, false) \
  X(av_dict_free, false) \
  X(av_dict_get, false) \
  X(av_dict_get_string, false) \
  X(av_dict_iterate, false) \
  X(av_dict_parse_string, false) \
  X(av_dict_set, false) \
  X(av_dict_set_int, false) \
  X(av_display_matrix_flip, false) \
  X(av_display_rotation_get, false) \
  X(av_display_rotation_set, false) \
  X(av_dynarray_add_nofree, false) \
  X(av_expr_eval, false) \
  X(av_expr_free, false) \
  X(av_expr_parse, false) \
  X(av_fast_malloc, false) \
  X(av_fifo_alloc2, false) \
  X(av_fifo_can_read, false) \
  X(av_fifo_can_write, false) \
  X(av_fifo_drain2, false) \
  X(av_fifo_freep2, false) \
  X(av_fifo_grow2, false) \
  X(av_fifo_peek, false) \
  X(av_fifo_read, false) \
  X(av_fifo_write, false) \
  X(av_find_best_pix_fmt_of_2, false) \
  X(av_find_nearest_q_idx, false) \
  X(av_force_cpu_flags, false) \
  X(av_frame_apply_cropping, false) \
  X(av_frame_alloc, false) \
  X(av_frame_clone, false) \
  X(av_frame_copy_props, false) \
  X(av_frame_free, false) \
  X(av_frame_get_buffer, false) \
  X(av_frame_get_side_data, false) \
  X(av_frame_make_writable, false) \
  X(av_frame_move_ref, false) \
  X(av_frame_ref, false) \
  X(av_frame_remove_side_data, false) \
  X(av_frame_side_data_clone, false) \
  X(av_frame_side_data_desc, false) \
  X(av_frame_side_data_get_c, false) \
  X(av_frame_side_data_free, false) \
  X(av_frame_unref, false) \
  X(av_free, false) \
  X(av_freep, false) \
  X(av_gcd, false) \
  X(av_get_bits_per_pixel, false) \
  X(av_get_bytes_per_sample, false) \
  X(av_get_cpu_flags, false) \
  X(av_get_known_color_name, false) \
  X(av_get_media_type_string, false) \
  X(av_get_packed_sample_fmt, false) \
  X(av_get_picture_type_char, false) \
  X(av_get_pix_fmt, false) \
  X(av_get_pix_fmt_name, false) \
  X(av_get_sample_fmt, false) \
  X(av_get_sample_fmt_name, false) \
  X(av_get_sample_fmt_string, false) \
  X(av_get_token, false) \
  X(av_gettime, false) \
  X(av_gettime_relative, false) \
  X(av_hwdevice_ctx_create, false) \
  X(av_hwdevice_ctx_create_derived, false) \
  X(av_hwdevice_find_type_by_name, false) \
  X(av_hwdevice_iterate_types, false) \
  X(av_hwframe_ctx_alloc, false) \
  X(av_hwframe_ctx_init, false) \
  X(av_hwframe_get_buffer, false) \
  X(av_hwframe_transfer_data, false) \
  X(av_hwdevice_get_type_name, false) \
  X(av_iamf_audio_element_add_layer, false) \
  X(av_iamf_mix_presentation_add_submix, false) \
  X(av_iamf_param_definition_alloc, false) \
  X(av_iamf_submix_add_element, false) \
  X(av_iamf_submix_add_layout, false) \
  X(av_image_alloc, false) \
  X(av_image_copy, false) \
  X(av_image_copy_to_buffer, false) \
  X(av_image_fill_arrays, false) \
  X(av_image_fill_linesizes, false) \
  X(av_image_get_buffer_size, false) \
  X(av_int_list_length_for_size, false) \
  X(av_log, false) \
  X(av_log_default_callback, false) \
  X(av_log_get_flags, false) \
  X(av_log_get_level, false) \
  X(av_log_format_line, false) \
  X(av_log_set_callback, false) \
  X(av_log_set_flags, false) \
  X(av_log_set_level, false) \
  X(av_malloc, false) \
  X(av_malloc_array, false) \
  X(av_mallocz, false) \
  X(av_match_name, false) \
  X(av_mul_q, false) \
  X(av_max_alloc, false) \
  X(av_memdup, false) \
  X(av_opt_child_class_iterate, false) \
  X(av_opt_eval_flags, false) \
  X(av_opt_eval_int, false) \
  X(av_opt_find, false) \
  X(av_opt_free, false) \
  X(av_opt_get, false) \
  X(av_opt_get_array, false) \
  X(av_opt_get_array_size, false) \
  X(av_opt_get_double, false) \
  X(av_opt_get_key_value, false) \
  X(av_opt_is_set_to_default_by_name, false) \
  X(av_opt_next, false) \
  X(av_opt_ptr, false) \
  X(av_opt_serialize, false) \
  X(av_opt_set, false) \
  X(av_opt_set_array, false) \
  X(av_opt_set_bin, false) \
  X(av_opt_set_defaults, false) \
  X(av_opt_set_dict, false) \
  X(av_opt_set_dict2, false) \
  X(av_opt_set_int, false) \
  X(av_opt_set_from_string, false) \
  X(av_opt_show2, false) \
  X(av_parse_color, false) \
  X(av_parse_cpu_caps, false) \
  X(av_parse_ratio, false) \
  X(av_parse_time, false) \
  X(av_parse_video_rate, false) \
  X(av_parse_video_size, false) \
  X(av_pix_fmt_desc_get, false) \
  X(av_pix_fmt_desc_get_id, false) \
  X(av_pix_fmt_desc_next, false) \
  X(av_realloc, false) \
  X(av_realloc_array, false) \
  X(av_realloc_f, false) \
  X(av_reallocp_array, false) \
  X(av_reduce, false) \
  X(av_rescale, false) \
  X(av_rescale_delta, false) \
  X(av_rescale_q, false) \
  X(av_rescale_q_rnd, false) \
  X(av_sample_fmt_is_planar, false) \
  X(av_samples_copy, false) \
  X(av_samples_get_buffer_size, false) \
  X(av_spherical_projection_name, false) \
  X(av_spherical_tile_bounds, false) \
  X(av_stereo3d_primary_eye_name, false) \
  X(av_stereo3d_type_name, false) \
  X(av_stereo3d_view_name, false) \
  X(av_strcasecmp, false) \
  X(av_strdup, false) \
  X(av_strerror, false) \
  X(av_stristr, false) \
  X(av_strlcat, false) \
  X(av_strlcatf, false) \
  X(av_strlcpy, false) \
  X(av_strndup, false) \
  X(av_strstart, false) \
  X(av_strtod, false) \
  X(av_strtok, false) \
  X(av_timecode_make_smpte_tc_string2, false) \
  X(av_ts_make_time_string2, false) \
  X(av_tx_init, false) \
  X(av_tx_uninit, false) \
  X(av_usleep, false) \
  X(av_utf8_decode, false) \
  X(av_thread_message_queue_alloc, false) \
  X(av_thread_message_queue_free, false) \
  X(av_thread_message_queue_recv, false) \
  X(av_thread_message_queue_send, false) \
  X(av_thread_message_queue_set_err_recv, false) \
  X(av_thread_message_queue_set_err_send, false)

namespace ff {
// Declares the libavutil slots in namespace ff from the same list, one per entry, all marked
// required. Other engine code reaches the library through them. For example, the task's stamps and
// time-out checks call ff::av_gettime_relative, and the frame deleter calls ff::av_frame_free.
// Because a slot shares its function's name, code inside namespace ff that calls such a name
// unqualified goes through the slot.
TELVANE_AVUTIL_ENTRIES(TELVANE_DECLARE_SLOT)

void AVUtilFixup(const std::string &ALibName, void *AHandle);
// Clears every libavutil slot. It must come after all work that calls these slots, including the
// frame deleter and the interrupt callbacks.
void AVUtilUnfix();
} // namespace ff
