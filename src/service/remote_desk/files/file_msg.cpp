#include "service/remote_desk/files/file_msg.h"

#include "utils/base64.h"

namespace service::remote_desk {

std::uint64_t file_chunk_count(std::uint64_t size) { return size / kFileChunkSize + (size % kFileChunkSize ? 1 : 0); }

std::uint64_t file_chunk_length(std::uint64_t size, std::uint64_t index) {
  if (index >= file_chunk_count(size)) return 0;
  const std::uint64_t start = index * kFileChunkSize;
  return std::min(kFileChunkSize, size - start);
}

std::string file_data_datagram(const std::string& id, std::uint64_t index, std::string_view bytes) {
  static constexpr std::string_view head = R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"FileData","evt_data":[)";
  static constexpr std::string_view tail = R"("]},"source_addr":""})";
  const std::string id_text = sjson::dump(sjson::OJson(id));
  std::string out;
  out.reserve(head.size() + id_text.size() + 24 + utils::base64_encoded_length(bytes.size()) + tail.size());
  out += head;
  out += id_text;
  out += ',';
  out += std::to_string(index);
  out += ",\"";
  utils::base64_encode_append(bytes, out);
  out += tail;
  return out;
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

#define FILE_MSG_ARRAY_CODEC_IMPL(Type, Types, ...)                  \
  sjson::OJson sjson::Codec<rd::Type>::encode(const rd::Type& v) {   \
    return ArrayCodec<rd::Type, Types>::encode(v, __VA_ARGS__);      \
  }                                                                  \
  rd::Type sjson::Codec<rd::Type>::decode(const sjson::OJson& raw) { \
    return ArrayCodec<rd::Type, Types>::decode(raw, __VA_ARGS__);    \
  }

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
