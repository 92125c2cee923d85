#pragma once
// The content-type table: media types of served files by their extension,
// from a built-in list and the system's media-type files.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovrin {

class MediaTypes {
 public:
  // globs2Paths: shared MIME database files, of which only the first that
  // opens is read. mimeTypesPaths: mime.types files, each read that opens, in
  // order, and only when no globs2 file opens. Nothing is read here.
  MediaTypes(std::vector<std::string> globs2Paths, std::vector<std::string> mimeTypesPaths);

  // The media type for a base name by its extension (from the last "." on, the
  // dot included), or none. The first call fills the table; callers that come
  // while it is being filled wait for it. Safe from any number of threads.
  // A type of the table holds no CR, LF or control byte and no blank or tab
  // at either end (the canonical form below, or a built-in constant), so the
  // site sets it as a value that needs no cleaning (ServerValue); keep it so.
  std::optional<std::string_view> typeByName(std::string_view baseName) const;

 private:
  // Keys are looked up as string_view, so the exact view needs no std::string
  // per lookup.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      std::size_t h = 14695981039346656037ull;
      for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      return h;
    }
  };
  using View = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  void fill() const;
  void fillFiles() const;
  void readGlobs2(int fd) const;
  void readMimeTypes(int fd) const;
  // Puts one entry into both views; with keepExisting, not when the exact
  // view already holds the extension.
  void put(std::string_view extension, std::string_view mediaType, bool keepExisting) const;

  std::vector<std::string> globs2Paths_;
  std::vector<std::string> mimeTypesPaths_;
  // Filled under fillOnce_ and only read afterwards.
  mutable std::once_flag fillOnce_;
  mutable View exact_;
  mutable View lower_;
};

// The table over the system's own files: "/usr/local/share/mime/globs2" or
// "/usr/share/mime/globs2", else the mime.types files under /etc.
const MediaTypes& systemMediaTypes();

// systemMediaTypes().typeByName(baseName).
std::optional<std::string_view> typeByName(std::string_view baseName);

}  // namespace tovrin
