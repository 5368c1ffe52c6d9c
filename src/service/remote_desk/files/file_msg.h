#pragma once
// The payloads of the file-transfer messages. Seven kinds carry a JSON array whose elements stand
// in a fixed order; FileEnd and FileCancel carry the bare transfer id as a JSON text. Reading is
// strict: an array of exactly the expected length with elements of the expected JSON types
// (indices and sizes are non-negative JSON integers); anything else throws sjson::Error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/remote_desk/session/protocol.h"
#include "utils/sjson.h"

namespace service::remote_desk {

// Chunk size, batch size and the number of batches a sender keeps unacknowledged.
inline constexpr std::uint64_t kFileChunkSize = 1152;
inline constexpr std::uint64_t kFileBatchChunks = 32;
inline constexpr std::size_t kFileWindowBatches = 4;
// At most this many indices in one FileMissing.
inline constexpr std::size_t kFileMissingLimit = 64;
// The longest transfer id taken from a peer, in bytes. Ids are texts the sending side's interface
// makes (a UUID, 36 bytes, from this program's); a message naming a longer one is dropped where it
// is read, so no table keyed by ids holds a peer's megabytes.
inline constexpr std::size_t kMaxFileIdBytes = 128;
inline bool file_id_acceptable(std::string_view id) { return id.size() <= kMaxFileIdBytes; }

struct FileNameMsg {
  std::string id;
  std::string name;
  bool operator==(const FileNameMsg&) const = default;
};
struct FileStartMsg {
  std::string id;
  std::string name;
  std::uint64_t total_chunks = 0;
  std::uint64_t size = 0;
  std::string history_record_id;
  bool operator==(const FileStartMsg&) const = default;
};
struct FileDataMsg {
  std::string id;
  std::uint64_t index = 0;
  std::string data;  // the chunk in Base64
  bool operator==(const FileDataMsg&) const = default;
};
struct FileBatchEndMsg {
  std::string id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const FileBatchEndMsg&) const = default;
};
struct FileBatchAckMsg {
  std::string id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> missing;
  bool operator==(const FileBatchAckMsg&) const = default;
};
struct FileMissingMsg {
  std::string id;
  std::vector<std::uint64_t> missing;
  bool operator==(const FileMissingMsg&) const = default;
};
struct FileResultMsg {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;  // null when ok
  bool operator==(const FileResultMsg&) const = default;
};

// The number of chunks of a file: ceil(size / 1152), 0 for an empty file.
std::uint64_t file_chunk_count(std::uint64_t size);
// The length of chunk `index` of a file of `size` bytes (0 for an index past the end).
std::uint64_t file_chunk_length(std::uint64_t size, std::uint64_t index);

// The session datagram of one file message, ready to send.
template <class P>
std::string file_datagram(RdpNotifyType type, const P& payload) {
  return session_datagram_text(rdp_notify_value(type, payload));
}

// The FileData datagram written directly (the same bytes as file_datagram would give), with the
// chunk's bytes Base64-encoded in place.
std::string file_data_datagram(const std::string& id, std::uint64_t index, std::string_view bytes);

// The datagrams of one batch of a transfer, written back to back into one buffer that is kept from
// batch to batch: each FileData the same bytes as file_data_datagram gives, its chunk Base64-encoded
// straight into place, no JSON tree. The views stay valid until the next change.
class FileDatagramBatch {
 public:
  explicit FileDatagramBatch(const std::string& id);
  void clear();
  // Appends the FileData datagram of chunk `index`.
  void add_chunk(std::uint64_t index, std::string_view bytes);
  // Appends a datagram written elsewhere (the batch's FileBatchEnd).
  void add(std::string_view datagram);
  std::size_t size() const { return ends_.size(); }
  std::vector<std::string_view> views() const;

 private:
  std::string head_;  // the envelope up to the chunk index, the transfer id included
  std::string buf_;
  std::vector<std::size_t> ends_;
};

// Reads one payload from the message's untyped value (throws sjson::Error).
template <class T>
T read_file_payload(const sjson::Json& v) {
  return from_untyped<T>(v);
}

namespace detail {
// Encodes and decodes a record as the array of its members in order.
template <class R, class... M>
struct ArrayCodec {
  static ::sjson::OJson encode(const R& v, M R::*... members) {
    ::sjson::OJson a = ::sjson::OJson::array();
    (a.push_back(::sjson::encode(v.*members)), ...);
    return a;
  }
  static R decode(const ::sjson::OJson& raw, M R::*... members) {
    if (!raw.is_array()) ::sjson::invalid_type(raw, "an array");
    if (raw.size() != sizeof...(M))
      throw ::sjson::Error("invalid length " + std::to_string(raw.size()) + ", expected an array of " +
                           std::to_string(sizeof...(M)) + " elements");
    R out;
    std::size_t i = 0;
    ((out.*members = ::sjson::decode<M>(raw[i++])), ...);
    return out;
  }
};
}  // namespace detail

}  // namespace service::remote_desk

#define FILE_MSG_ARRAY_CODEC(Type, ...)            \
  template <>                                      \
  struct sjson::Codec<Type> {                      \
    static ::sjson::OJson encode(const Type& v);   \
    static Type decode(const ::sjson::OJson& raw); \
  };

FILE_MSG_ARRAY_CODEC(service::remote_desk::FileNameMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileStartMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileDataMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileBatchEndMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileBatchAckMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileMissingMsg)
FILE_MSG_ARRAY_CODEC(service::remote_desk::FileResultMsg)
#undef FILE_MSG_ARRAY_CODEC
