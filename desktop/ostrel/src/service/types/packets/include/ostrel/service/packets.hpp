#pragma once
// Video sample packets on the service wire: the JSON forms of the packet and of every record in
// it, and the receiver of the main process that turns packets back into frames.
//
// Writers give objects (a value tree keeps their keys in byte order: "data", "height",
// "metadata", "rotation", "time", "width"); readers take a record from an object or from an array
// of its fields in declared order. The pixel data is `{"Owned": {...}}` (one JSON number per byte)
// or `{"Shared": {...}}` (a reference into the sender's pool); its data must be an object.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::sample {
// "VideoSamplePacket { width: 1920, height: 1080, time: ..., rotation: 0, metadata: None,
// data: Shared { format: NV12, scope: "s", index: 0, version: 3, planes: 2 } }" (no pixel bytes).
void append_debug_text(std::string& out, const VideoSamplePacket& packet);
}  // namespace ostrel::sample

namespace ostrel::service {

inline constexpr std::string_view kInefficientOwnedData = "Using inefficient owned data deserialization";

// Turns received packets into frames through the main process's pool consumer. A packet is
// refused before any pixel is read when its planes do not fit their buffer or its rows do not
// fit their plane (`sample::check_video_packet_layout`); a `Shared` packet whose buffer is gone
// or reused fails with "Shared buffer not found". The receiver never waits. An inline (`Owned`)
// packet is accepted, and logged as inefficient once per receiver, not once per frame.
class VideoPacketReceiver {
 public:
  explicit VideoPacketReceiver(std::shared_ptr<shared_pool::SharedPoolConsumer> consumer)
      : consumer_(std::move(consumer)) {}
  sample::MediaResult<sample::VideoSamplePtr> receive(sample::VideoSamplePacket packet);

 private:
  std::shared_ptr<shared_pool::SharedPoolConsumer> consumer_;
  std::atomic<bool> owned_warned_{false};
};

}  // namespace ostrel::service

namespace ostrel::json {

namespace packet_detail {
inline constexpr std::string_view kFormatNames[] = {"BGRA", "RGBA", "NV12"};
inline constexpr VariantShape kFormatShapes[] = {VariantShape::Unit, VariantShape::Unit, VariantShape::Unit};
inline constexpr VariantsDesc kFormatDesc{"enum VideoPixelFormat", kFormatNames, kFormatShapes};

inline constexpr std::string_view kDataNames[] = {"Owned", "Shared"};
inline constexpr VariantShape kDataShapes[] = {VariantShape::Struct, VariantShape::Struct};
inline constexpr VariantsDesc kDataDesc{"enum VideoSamplePacketData", kDataNames, kDataShapes};
inline constexpr FieldDesc kOwnedFields[] = {{"format"}, {"planes"}};
inline constexpr RecordDesc kOwnedDesc{"struct variant VideoSamplePacketData::Owned",
                                       "struct variant VideoSamplePacketData::Owned with 2 elements", kOwnedFields};
inline constexpr FieldDesc kSharedFields[] = {{"format"}, {"shared_ref"}, {"planes"}};
inline constexpr RecordDesc kSharedDesc{"struct variant VideoSamplePacketData::Shared",
                                        "struct variant VideoSamplePacketData::Shared with 3 elements", kSharedFields};

// The data of a struct variant read from a value tree must be an object.
template <class D>
Status check_object(D& de) {
  auto s = de.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind != Kind::Object) return std::unexpected(invalid_type(describe(*s), "struct variant"));
  return {};
}
}  // namespace packet_detail

template <>
struct Codec<sample::VideoContentBounds> {
  static constexpr FieldDesc kFields[] = {{"width"}, {"height"}};
  static constexpr RecordDesc kDesc{"struct VideoContentBounds", "struct VideoContentBounds with 2 elements", kFields};
  template <class D>
  static Status read(D& de, sample::VideoContentBounds& out) {
    return read_record(de, kDesc, [&](size_t i, auto& f) -> Status {
      return i == 0 ? Codec<uint32_t>::read(f, out.width) : Codec<uint32_t>::read(f, out.height);
    });
  }
  static void write(TextWriter& w, const sample::VideoContentBounds& v) {
    w.begin_object();
    w.key("width");
    w.u64(v.width);
    w.key("height");
    w.u64(v.height);
    w.end_object();
  }
  static Value to_tree(const sample::VideoContentBounds& v) {
    Object o;
    o.insert("width", Value(uint64_t(v.width)));
    o.insert("height", Value(uint64_t(v.height)));
    return Value(std::move(o));
  }
};

template <>
struct Codec<sample::VideoSampleMetadata> {
  static constexpr FieldDesc kFields[] = {{"content_bounds", FieldRule::Optional}};
  static constexpr RecordDesc kDesc{"struct VideoSampleMetadata", "struct VideoSampleMetadata with 1 element", kFields};
  template <class D>
  static Status read(D& de, sample::VideoSampleMetadata& out) {
    return read_record(de, kDesc, [&](size_t, auto& f) -> Status {
      return Codec<std::optional<sample::VideoContentBounds>>::read(f, out.content_bounds);
    });
  }
  static void write(TextWriter& w, const sample::VideoSampleMetadata& v) {
    w.begin_object();
    w.key("content_bounds");
    Codec<std::optional<sample::VideoContentBounds>>::write(w, v.content_bounds);
    w.end_object();
  }
  static Value to_tree(const sample::VideoSampleMetadata& v) {
    Object o;
    o.insert("content_bounds", Codec<std::optional<sample::VideoContentBounds>>::to_tree(v.content_bounds));
    return Value(std::move(o));
  }
};

template <>
struct Codec<sample::VideoPixelFormat> {
  template <class D>
  static Status read(D& de, sample::VideoPixelFormat& out) {
    auto index = read_external(de, packet_detail::kFormatDesc, [](size_t, auto&) -> Status { return {}; });
    if (!index) return std::unexpected(std::move(index.error()));
    out = sample::VideoPixelFormat(*index);
    return {};
  }
  static void write(TextWriter& w, sample::VideoPixelFormat v) { w.string(sample::pixel_format_text(v)); }
  static Value to_tree(sample::VideoPixelFormat v) { return Value(std::string(sample::pixel_format_text(v))); }
};

template <>
struct Codec<sample::VideoSamplePacketOwnedDataPlane> {
  static constexpr FieldDesc kFields[] = {{"data"}, {"bytes_per_row"}};
  static constexpr RecordDesc kDesc{"struct VideoSamplePacketOwnedDataPlane",
                                    "struct VideoSamplePacketOwnedDataPlane with 2 elements", kFields};
  template <class D>
  static Status read(D& de, sample::VideoSamplePacketOwnedDataPlane& out) {
    return read_record(de, kDesc, [&](size_t i, auto& f) -> Status {
      return i == 0 ? Codec<std::vector<uint8_t>>::read(f, out.data) : Codec<uint32_t>::read(f, out.bytes_per_row);
    });
  }
  static void write(TextWriter& w, const sample::VideoSamplePacketOwnedDataPlane& v) {
    w.begin_object();
    w.key("data");
    Codec<std::vector<uint8_t>>::write(w, v.data);
    w.key("bytes_per_row");
    w.u64(v.bytes_per_row);
    w.end_object();
  }
  static Value to_tree(const sample::VideoSamplePacketOwnedDataPlane& v) {
    Object o;
    o.insert("data", Codec<std::vector<uint8_t>>::to_tree(v.data));
    o.insert("bytes_per_row", Value(uint64_t(v.bytes_per_row)));
    return Value(std::move(o));
  }
};

template <>
struct Codec<sample::VideoSamplePacketSharedDataPlane> {
  static constexpr FieldDesc kFields[] = {{"offset"}, {"size"}, {"bytes_per_row"}};
  static constexpr RecordDesc kDesc{"struct VideoSamplePacketSharedDataPlane",
                                    "struct VideoSamplePacketSharedDataPlane with 3 elements", kFields};
  template <class D>
  static Status read(D& de, sample::VideoSamplePacketSharedDataPlane& out) {
    return read_record(de, kDesc, [&](size_t i, auto& f) -> Status {
      return Codec<uint32_t>::read(f, i == 0 ? out.offset : i == 1 ? out.size : out.bytes_per_row);
    });
  }
  static void write(TextWriter& w, const sample::VideoSamplePacketSharedDataPlane& v) {
    w.begin_object();
    w.key("offset");
    w.u64(v.offset);
    w.key("size");
    w.u64(v.size);
    w.key("bytes_per_row");
    w.u64(v.bytes_per_row);
    w.end_object();
  }
  static Value to_tree(const sample::VideoSamplePacketSharedDataPlane& v) {
    Object o;
    o.insert("offset", Value(uint64_t(v.offset)));
    o.insert("size", Value(uint64_t(v.size)));
    o.insert("bytes_per_row", Value(uint64_t(v.bytes_per_row)));
    return Value(std::move(o));
  }
};

template <>
struct Codec<sample::VideoSamplePacketData> {
  template <class D>
  static Status read(D& de, sample::VideoSamplePacketData& out) {
    auto index = read_external(de, packet_detail::kDataDesc, [&](size_t index, auto& data) -> Status {
      OSTREL_JSON_TRY(packet_detail::check_object(data));
      if (index == 0) {
        auto& x = out.emplace<sample::VideoSamplePacketOwned>();
        return read_record(data, packet_detail::kOwnedDesc, [&](size_t i, auto& f) -> Status {
          return i == 0 ? Codec<sample::VideoPixelFormat>::read(f, x.format)
                        : Codec<std::vector<sample::VideoSamplePacketOwnedDataPlane>>::read(f, x.planes);
        });
      }
      auto& x = out.emplace<sample::VideoSamplePacketShared>();
      return read_record(data, packet_detail::kSharedDesc, [&](size_t i, auto& f) -> Status {
        switch (i) {
          case 0: return Codec<sample::VideoPixelFormat>::read(f, x.format);
          case 1: return Codec<shared_pool::SharedBufferRef>::read(f, x.shared_ref);
          default: return Codec<std::vector<sample::VideoSamplePacketSharedDataPlane>>::read(f, x.planes);
        }
      });
    });
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
  static void write(TextWriter& w, const sample::VideoSamplePacketData& v) {
    w.begin_object();
    if (const auto* owned = std::get_if<sample::VideoSamplePacketOwned>(&v)) {
      w.key("Owned");
      w.begin_object();
      w.key("format");
      Codec<sample::VideoPixelFormat>::write(w, owned->format);
      w.key("planes");
      Codec<std::vector<sample::VideoSamplePacketOwnedDataPlane>>::write(w, owned->planes);
    } else {
      const auto& shared = std::get<sample::VideoSamplePacketShared>(v);
      w.key("Shared");
      w.begin_object();
      w.key("format");
      Codec<sample::VideoPixelFormat>::write(w, shared.format);
      w.key("shared_ref");
      Codec<shared_pool::SharedBufferRef>::write(w, shared.shared_ref);
      w.key("planes");
      Codec<std::vector<sample::VideoSamplePacketSharedDataPlane>>::write(w, shared.planes);
    }
    w.end_object();
    w.end_object();
  }
  static Value to_tree(const sample::VideoSamplePacketData& v) {
    Object body;
    std::string name;
    if (const auto* owned = std::get_if<sample::VideoSamplePacketOwned>(&v)) {
      name = "Owned";
      body.insert("format", Codec<sample::VideoPixelFormat>::to_tree(owned->format));
      body.insert("planes", Codec<std::vector<sample::VideoSamplePacketOwnedDataPlane>>::to_tree(owned->planes));
    } else {
      const auto& shared = std::get<sample::VideoSamplePacketShared>(v);
      name = "Shared";
      body.insert("format", Codec<sample::VideoPixelFormat>::to_tree(shared.format));
      body.insert("shared_ref", Codec<shared_pool::SharedBufferRef>::to_tree(shared.shared_ref));
      body.insert("planes", Codec<std::vector<sample::VideoSamplePacketSharedDataPlane>>::to_tree(shared.planes));
    }
    Object o;
    o.insert(std::move(name), Value(std::move(body)));
    return Value(std::move(o));
  }
};

template <>
struct Codec<sample::VideoSamplePacket> {
  static constexpr FieldDesc kFields[] = {{"width"},    {"height"},
                                          {"time"},     {"rotation"},
                                          {"metadata", FieldRule::Optional}, {"data"}};
  static constexpr RecordDesc kDesc{"struct VideoSamplePacket", "struct VideoSamplePacket with 6 elements", kFields};
  template <class D>
  static Status read(D& de, sample::VideoSamplePacket& out) {
    return read_record(de, kDesc, [&](size_t i, auto& f) -> Status {
      switch (i) {
        case 0: return Codec<uint32_t>::read(f, out.width);
        case 1: return Codec<uint32_t>::read(f, out.height);
        case 2: return Codec<time::Time>::read(f, out.time);
        case 3: return Codec<int32_t>::read(f, out.rotation);
        case 4: return Codec<std::optional<sample::VideoSampleMetadata>>::read(f, out.metadata);
        default: return Codec<sample::VideoSamplePacketData>::read(f, out.data);
      }
    });
  }
  static void write(TextWriter& w, const sample::VideoSamplePacket& v) {
    w.begin_object();
    w.key("width");
    w.u64(v.width);
    w.key("height");
    w.u64(v.height);
    w.key("time");
    Codec<time::Time>::write(w, v.time);
    w.key("rotation");
    w.i64(v.rotation);
    w.key("metadata");
    Codec<std::optional<sample::VideoSampleMetadata>>::write(w, v.metadata);
    w.key("data");
    Codec<sample::VideoSamplePacketData>::write(w, v.data);
    w.end_object();
  }
  static Value to_tree(const sample::VideoSamplePacket& v) {
    Object o;
    o.insert("width", Value(uint64_t(v.width)));
    o.insert("height", Value(uint64_t(v.height)));
    o.insert("time", Codec<time::Time>::to_tree(v.time));
    o.insert("rotation", Value(int64_t(v.rotation)));
    o.insert("metadata", Codec<std::optional<sample::VideoSampleMetadata>>::to_tree(v.metadata));
    o.insert("data", Codec<sample::VideoSamplePacketData>::to_tree(v.data));
    return Value(std::move(o));
  }
};

}  // namespace ostrel::json
