#pragma once
/* The C-ABI layer between the audio processor and WebRTC's AudioProcessing module: a flat
 * configuration record of 36 four-byte fields, and create, process and destroy over an opaque
 * handle. Nothing thrown inside WebRTC crosses it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Booleans are 32-bit integers: 0 is false, anything else true. */
typedef struct ApmFlatConfig {
  int32_t pipeline_maximum_internal_processing_rate;
  int32_t pipeline_multi_channel_render;
  int32_t pipeline_multi_channel_capture;
  int32_t pipeline_capture_downmix_method;
  int32_t pre_amplifier_enabled;
  float pre_amplifier_fixed_gain_factor;
  int32_t high_pass_filter_enabled;
  int32_t high_pass_filter_apply_in_full_band;
  int32_t echo_canceller_enabled;
  int32_t echo_canceller_mobile_mode;
  int32_t echo_canceller_enforce_high_pass_filtering;
  int32_t echo_canceller_export_linear_aec_output;
  int32_t noise_suppression_enabled;
  int32_t noise_suppression_level;
  int32_t noise_suppression_analyze_linear_aec_output_when_available;
  int32_t gain_controller1_enabled;
  int32_t gain_controller1_mode;
  int32_t gain_controller1_target_level_dbfs;
  int32_t gain_controller1_compression_gain_db;
  int32_t gain_controller1_enable_limiter;
  int32_t gain_controller1_analog_enabled;
  int32_t gain_controller1_analog_startup_min_volume;
  int32_t gain_controller1_analog_clipped_level_min;
  int32_t gain_controller1_analog_enable_digital_adaptive;
  int32_t gain_controller1_analog_clipped_level_step;
  float gain_controller1_analog_clipped_ratio_threshold;
  int32_t gain_controller1_analog_clipped_wait_frames;
  int32_t gain_controller2_enabled;
  int32_t gain_controller2_input_volume_controller_enabled;
  int32_t gain_controller2_adaptive_digital_enabled;
  float gain_controller2_adaptive_digital_headroom_db;
  float gain_controller2_adaptive_digital_max_gain_db;
  float gain_controller2_adaptive_digital_initial_gain_db;
  float gain_controller2_adaptive_digital_max_gain_change_db_per_second;
  float gain_controller2_adaptive_digital_max_output_noise_level_dbfs;
  float gain_controller2_fixed_digital_gain_db;
} ApmFlatConfig;

/* A stream: sample rate in Hz and channel count; a frame is rate / 100 samples a channel. */
typedef struct ApmStreamConfig {
  int32_t sample_rate_hz;
  int32_t num_channels;
} ApmStreamConfig;

typedef struct ApmHandle ApmHandle;

/* Null when `config` is null or no instance could be made. */
ApmHandle* apm_create(const ApmFlatConfig* config);
/* WebRTC's result code (0 is success), or -1 for a null argument or a failure inside WebRTC. */
int32_t apm_process(ApmHandle* handle, const float* const* src, const ApmStreamConfig* input_config, float* const* dest,
                    const ApmStreamConfig* output_config);
/* A null handle is ignored. */
void apm_destroy(ApmHandle* handle);

#ifdef __cplusplus
}
#endif
