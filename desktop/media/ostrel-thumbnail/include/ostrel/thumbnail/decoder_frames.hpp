#pragma once
// The video frames of a thumbnail from the media library's decoder: the opener that
// `compute_thumbnail` uses when its caller gives none.
#include "ostrel/thumbnail/thumbnail.hpp"

namespace ostrel::thumbnail {

// Opens the file's video stream through the decoder factory with the request's formats, size
// limit and frame rate; decoder errors keep their whole cause chain in the message.
OpenVideoFrames decoder_video_frames();

}  // namespace ostrel::thumbnail
