// Content types of the bundle files by extension (lower case, sorted for a binary search).
#include "ostrel/window/resource.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace ostrel::window {

namespace {

// Turns a file path into the content type sent with it, by looking up the last extension of the
// file name in a fixed table. The lookup halves the table at each step, so the rows must stay in
// ascending byte order of lower-case keys; a row out of place can make itself or its neighbours
// unfindable. The row count in the type has to grow with the table: too small does not compile,
// while too large appends empty keys after "zip" and breaks the order. Names without a listed
// extension fall back to a general binary type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 93> kMimeTable{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"abw", "application/x-abiword"},
    {"apng", "image/apng"},
    {"arc", "application/x-freearc"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"azw", "application/vnd.amazon.ebook"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"cjs", "application/node"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cur", "image/x-icon"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jsx", "text/jsx"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/m4a"},
    {"m4v", "video/x-m4v"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/opus"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
}};

}  // namespace

// Only the final path component is searched, so a dot in a folder name such as "v1.2/readme"
// cannot pass for an extension. The last dot counts: "site.tar.gz" is looked up as "gz".
std::string mime_type_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string_view type = "application/octet-stream";
  // A leading dot marks a hidden file rather than an extension, so ".png" keeps the default type,
  // and so does "name." with nothing after its dot.
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
    std::string extension = name.substr(dot + 1);
    // The table's keys are lower case, so "LOGO.PNG" must be folded to "png" first. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), extension,
                                        [](const auto& row, const std::string& key) { return row.first < key; });
    // The search returns the first row not less than the key, which need not be a match: "jpe"
    // lands on "jpeg", and a key beyond "zip" lands on the end. Hence both tests.
    if (found != kMimeTable.end() && found->first == extension) type = found->second;
  }
  // Scripts get an explicit charset here, while other types, text ones included, are returned just
  // as the table has them.
  if (type == "application/javascript") return "application/javascript; charset=utf-8";
  if (type == "text/javascript") return "text/javascript; charset=utf-8";
  return std::string(type);
}

}  // namespace ostrel::window
