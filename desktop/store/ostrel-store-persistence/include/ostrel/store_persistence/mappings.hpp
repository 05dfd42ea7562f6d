#pragma once
// Conversions between the store's records and the persisted record forms of the databases.
// Loading turns persisted records into store records (`map_*`), saving turns store records into
// persisted ones (`persist_*`). No conversion fails: older forms and missing values resolve to
// the defaults below, and the only signs of that are two warnings about older custom layouts.
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::store_persistence {

namespace st = ::ostrel::store;

// Log target of the layout warnings.
inline constexpr std::string_view kMappingsTarget = "ostrel_store_persistence::project::mappings";

// Media status. The older Importing status loads as Error "Stuck in legacy importing status".
st::MediaStatus map_media_status(const st::PersistedMediaStatus& v);
st::PersistedMediaStatus persist_media_status(const st::MediaStatus& v);

st::TranscriptionStatus map_transcription_status(const st::PersistedTranscriptionStatus& v);
st::PersistedTranscriptionStatus persist_transcription_status(const st::TranscriptionStatus& v);

st::MediaAudioStats map_audio_stats(const st::PersistedMediaAudioStats& v);
st::PersistedMediaAudioStats persist_audio_stats(const st::MediaAudioStats& v);

st::SourceConfiguration map_source_configuration(const st::PersistedSourceConfiguration& v);
st::PersistedSourceConfiguration map_source_configuration(const st::SourceConfiguration& v);

st::SourceKind map_source_kind(const st::PersistedSourceKind& v);
st::PersistedSourceKind persist_source_kind(const st::SourceKind& v);

st::MediaTrack map_media_track(st::PersistedMediaTrack v);
st::PersistedMediaTrack persist_media_track(st::MediaTrack v);

st::ActiveProjectTool map_active_tool(st::PersistedActiveProjectTool v);
st::PersistedActiveProjectTool persist_active_tool(st::ActiveProjectTool v);

// Hidden is no cursor style.
std::optional<st::CursorStyle> map_cursor_style(st::PersistedCursorStyle v);
st::PersistedCursorStyle persist_cursor_style(const std::optional<st::CursorStyle>& v);

st::CursorFollowingMode map_cursor_following_mode(st::PersistedCursorFollowingMode v);
st::PersistedCursorFollowingMode persist_cursor_following_mode(st::CursorFollowingMode v);

// Segment kinds: a Layout segment loads from its current layout when present, otherwise from
// its older layout; it is saved with the current layout only. The kind's texts move into the
// store form.
st::SceneTimelineSegmentKind map_segment_kind(st::PersistedSceneTimelineSegmentKind&& v);
// The same, built in `dest` (replacing what it holds) where the caller keeps it.
void map_segment_kind_into(st::PersistedSceneTimelineSegmentKind&& v, st::SceneTimelineSegmentKind& dest);
st::PersistedSceneTimelineSegmentKind persist_segment_kind(const st::SceneTimelineSegmentKind& v);

st::LayoutKind map_layout_kind(const st::PersistedLayoutKind& v);
st::PersistedLayoutKind persist_layout_kind(const st::LayoutKind& v);
// A current custom source: missing ratios default to x 0.1, y 0.1, width 0.8, height 0.8,
// border radius 0.
st::CustomLayoutSource map_custom_layout_source_v2(const st::PersistedCustomLayoutSource& v);

// An older layout; custom sources are converted by map_custom_layout_sources.
st::LayoutKind map_legacy_layout_kind(const st::LegacyPersistedLayoutKind& v);
std::vector<st::CustomLayoutSource> map_custom_layout_sources(
    const std::vector<st::LegacyPersistedCustomLayoutSource>& sources);

st::BackgroundKind map_background_kind(const st::PersistedBackgroundKind& v);
st::PersistedBackgroundKind persist_background_kind(const st::BackgroundKind& v);
st::ProjectBackground map_project_background(const st::PersistedProjectBackground& v);

st::CaptionsStyle map_captions_style(const st::PersistedCaptionsStyle& v);
st::PersistedCaptionsStyle map_captions_style(const st::CaptionsStyle& v);

st::LatestProjectSourceConfig map_latest_project_source_config(const st::PersistedLatestProjectSourceConfig& v);
st::PersistedLatestProjectSourceConfig persist_latest_project_source_config(const st::LatestProjectSourceConfig& v);

}  // namespace ostrel::store_persistence
