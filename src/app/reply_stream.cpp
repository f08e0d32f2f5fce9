#include "app/reply_stream.h"

#include <httplib.h>

#include <algorithm>
#include <memory>

#include "document/binary_reply.h"
#include "document/json_text.h"
#include "app/import/timing.h"
#include "app/memory_policy.h"

namespace layova {

namespace {

// Once a reply at least this large is sent and gone, the memory its import freed goes
// back to the system. The heap keeps freed blocks for the next import's reuse; after a
// very large document that would hold gigabytes while the program waits.
constexpr size_t kReleaseAfterBytes = size_t{512} << 20;

// A reply on its way out, `size` bytes long, held until its last byte is sent.
template <typename T>
std::shared_ptr<const T> outgoing(T* made, size_t size) {
  const bool large = size >= kReleaseAfterBytes;
  return std::shared_ptr<const T>(made, [large](const T* r) {
    delete r;
    if (large) release_free_memory();
  });
}

// A JSON reply on its way out: the reply and the pieces of its text, which point into
// it, kept together until the last byte is sent.
struct OutgoingJson {
  explicit OutgoingJson(Reply r) : reply(with_json_body(std::move(r))), pieces(reply.body) {}
  Reply reply;
  JsonPieces pieces;
};

}  // namespace

// JSON replies go out through a content provider with a known length: the server
// never compresses those, and compressing megabytes of Base64 PNG data (which does
// not shrink) took seconds where sending it takes milliseconds. The layer document
// is sent piece by piece from the reply itself, never copied into one text.
void send_json(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  if (!reply.raw_json.empty()) {
    auto text = std::make_shared<std::string>(std::move(reply.raw_json));
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, std::min(length, kReplyChunkBytes));
                             });
    return;
  }
  std::shared_ptr<const OutgoingJson> out;
  {
    timing::Scope scope(timing::kJson);
    auto* made = new OutgoingJson(std::move(reply));
    out = outgoing(made, made->pieces.size());
  }
  res.set_content_provider(out->pieces.size(), "application/json",
                           [out](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string_view piece = out->pieces.at(offset, std::min(length, kReplyChunkBytes));
                             return sink.write(piece.data(), piece.size());
                           });
}

// A successful reply of "/parse_binary" goes out as its binary form, with a known
// length (so never compressed), piece by piece from the images themselves. Error
// replies go out as "/parse" sends them.
void send_binary(httplib::Response& res, Reply reply) {
  if (reply.status != 200) return send_json(res, std::move(reply));
  res.status = reply.status;
  auto* made = new BinaryReply(binary_reply(std::move(reply)));
  std::shared_ptr<const BinaryReply> out = outgoing(made, made->size());
  res.set_content_provider(out->size(), kBinaryReplyType, [out](size_t offset, size_t length, httplib::DataSink& sink) {
    std::string_view piece = out->at(offset, std::min(length, kReplyChunkBytes));
    return sink.write(piece.data(), piece.size());
  });
}

void send_error(httplib::Response& res, int status, ErrorCode code, const std::string& description) {
  send_json(res, coded_error_reply(code, "", description, status));
}

}  // namespace layova
