/*
 * Builds the file-transfer messages' wire text and sizes the chunks they carry. FileDatagramBatch
 * writes each FileData datagram straight into one growing buffer: a fixed envelope with the
 * transfer id, the chunk index, the Base64 chunk, then a closing tail. It records where each
 * datagram ends so that views() can slice the buffer. file_data_datagram is a one-chunk batch. The
 * macros at the end give each message struct a JSON codec: a fixed-order array of its members.
 */
#include "service/remote_desk/files/file_msg.h"

#include <charconv>
#include <cstring>

#include "utils/base64.h"

namespace service::remote_desk {

// Ceiling division. For example, 2305 bytes gives 2 full chunks plus 1 for the remainder, so 3; 0
// bytes gives 0.
std::uint64_t file_chunk_count(std::uint64_t size) { return size / kFileChunkSize + (size % kFileChunkSize ? 1 : 0); }

std::uint64_t file_chunk_length(std::uint64_t size, std::uint64_t index) {
  // This guard also keeps size - start from underflowing below.
  if (index >= file_chunk_count(size)) return 0;
  const std::uint64_t start = index * kFileChunkSize;
  // Every chunk but the last is full. For size 2305 and index 2, start is 2304, so the length is
  // 1.
  return std::min(kFileChunkSize, size - start);
}

namespace {
constexpr std::string_view kDataHead = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":[)";
constexpr std::string_view kDataTail = R"("]},"source_addr":""})";
// The longest index text (20 digits) and the two separators around it.
constexpr std::size_t kIndexRoom = 20 + 2;
}  // namespace

// head_ is built once per transfer. Only the index and data differ between chunks.
FileDatagramBatch::FileDatagramBatch(const std::string& id) {
  head_.append(kDataHead);
  head_ += sjson::dump(sjson::OJson(id));
  head_ += ',';
}

void FileDatagramBatch::clear() {
  buf_.clear();
  ends_.clear();
}

void FileDatagramBatch::add_chunk(std::uint64_t index, std::string_view bytes) {
  const std::size_t at = buf_.size();
  // Reserves the largest possible size: up to 20 index digits plus the comma and opening quote
  // (kIndexRoom). A 1152-byte chunk adds 1536 Base64 characters. The unused index room is trimmed
  // at the end.
  buf_.resize(at + head_.size() + kIndexRoom + utils::base64_encoded_length(bytes.size()) + kDataTail.size());
  char* o = buf_.data() + at;
  std::memcpy(o, head_.data(), head_.size());
  o += head_.size();
  // 20 characters hold any uint64_t, so to_chars cannot run out of room.
  o = std::to_chars(o, o + 20, index).ptr;
  *o++ = ',';
  *o++ = '"';
  o += utils::base64_encode_to(bytes, o);
  std::memcpy(o, kDataTail.data(), kDataTail.size());
  o += kDataTail.size();
  // Shrinks buf_ to the bytes actually written, so the next datagram starts right after this one.
  buf_.resize(static_cast<std::size_t>(o - buf_.data()));
  // ends_ holds cumulative end offsets. Each datagram spans from the previous end to this one.
  ends_.push_back(buf_.size());
}

void FileDatagramBatch::add(std::string_view datagram) {
  buf_.append(datagram);
  ends_.push_back(buf_.size());
}

std::vector<std::string_view> FileDatagramBatch::views() const {
  std::vector<std::string_view> out;
  out.reserve(ends_.size());
  std::size_t from = 0;
  for (const std::size_t end : ends_) {
    // These views point into buf_. Any later add or clear may move or empty it.
    out.emplace_back(buf_.data() + from, end - from);
    from = end;
  }
  return out;
}

std::string file_data_datagram(const std::string& id, std::uint64_t index, std::string_view bytes) {
  FileDatagramBatch one(id);
  one.add_chunk(index, bytes);
  // Copies the text out before `one`, and the buffer the view points into, is destroyed.
  return std::string(one.views().front());
}

}  // namespace service::remote_desk

namespace {
namespace rd = service::remote_desk;
using rd::detail::ArrayCodec;
using std::string;
using std::uint64_t;
using U64s = std::vector<uint64_t>;
using OptText = std::optional<string>;
}  // namespace

// The order of the member pointers is the order of the array elements on the wire. It must match
// the order of Types.
#define FILE_MSG_ARRAY_CODEC_IMPL(Type, Types, ...)                  \
  sjson::OJson sjson::Codec<rd::Type>::encode(const rd::Type& v) {   \
    return ArrayCodec<rd::Type, Types>::encode(v, __VA_ARGS__);      \
  }                                                                  \
  rd::Type sjson::Codec<rd::Type>::decode(const sjson::OJson& raw) { \
    return ArrayCodec<rd::Type, Types>::decode(raw, __VA_ARGS__);    \
  }

// Lets a comma-separated type list pass through as one macro argument.
#define TYPES(...) __VA_ARGS__
FILE_MSG_ARRAY_CODEC_IMPL(FileNameMsg, TYPES(string, string), &rd::FileNameMsg::id, &rd::FileNameMsg::name)
FILE_MSG_ARRAY_CODEC_IMPL(FileStartMsg, TYPES(string, string, uint64_t, uint64_t, string), &rd::FileStartMsg::id,
                          &rd::FileStartMsg::name, &rd::FileStartMsg::total_chunks, &rd::FileStartMsg::size,
                          &rd::FileStartMsg::history_record_id)
FILE_MSG_ARRAY_CODEC_IMPL(FileDataMsg, TYPES(string, uint64_t, string), &rd::FileDataMsg::id, &rd::FileDataMsg::index,
                          &rd::FileDataMsg::data)
FILE_MSG_ARRAY_CODEC_IMPL(FileBatchEndMsg, TYPES(string, uint64_t, uint64_t), &rd::FileBatchEndMsg::id,
                          &rd::FileBatchEndMsg::start, &rd::FileBatchEndMsg::end)
FILE_MSG_ARRAY_CODEC_IMPL(FileBatchAckMsg, TYPES(string, uint64_t, uint64_t, U64s), &rd::FileBatchAckMsg::id,
                          &rd::FileBatchAckMsg::start, &rd::FileBatchAckMsg::end, &rd::FileBatchAckMsg::missing)
FILE_MSG_ARRAY_CODEC_IMPL(FileMissingMsg, TYPES(string, U64s), &rd::FileMissingMsg::id, &rd::FileMissingMsg::missing)
FILE_MSG_ARRAY_CODEC_IMPL(FileResultMsg, TYPES(string, bool, OptText), &rd::FileResultMsg::id, &rd::FileResultMsg::ok,
                          &rd::FileResultMsg::error)
