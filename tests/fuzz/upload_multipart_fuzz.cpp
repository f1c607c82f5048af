// The multipart framing of an upload with the boundary "fuzz-boundary": the part "file" reaches
// the sink byte for byte the same whatever pieces the body comes in, and the reader never holds
// more than a piece and a delimiter of it. The first input byte chooses the piece size.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tools/statistics_server/upload_parser.h"

namespace {

struct outcome {
    bool accepted = false;
    std::string reason;
    std::string file;
};

outcome read_in_pieces(std::string_view body, std::size_t piece) {
    outcome result;
    statistics_server::multipart_reader reader("fuzz-boundary", [&](std::string_view data) {
        result.file.append(data);
        return true;
    });
    bool fed = true;
    for (std::size_t at = 0; at < body.size() && fed; at += piece) {
        fed = reader.feed(body.substr(at, piece));
    }
    result.accepted = fed && reader.finish();
    result.reason = reader.reason();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 128;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    const outcome whole = read_in_pieces(body, body.size() + 1);
    const outcome pieces = read_in_pieces(body, piece);
    FUZZ_CHECK(whole.accepted == pieces.accepted, body);
    FUZZ_CHECK(whole.reason == pieces.reason, whole.reason);
    FUZZ_CHECK(whole.accepted || !whole.reason.empty(), body);
    if (whole.accepted) {
        FUZZ_CHECK(whole.file == pieces.file, body);
        // The part's data is a part of the body: the framing adds nothing of its own.
        FUZZ_CHECK(body.find(whole.file) != std::string_view::npos, whole.file);
    }
    // The boundary of a content type, when found, is one the reader can work with.
    const auto boundary = statistics_server::multipart_boundary(body.substr(0, 200));
    FUZZ_CHECK(!boundary || (!boundary->empty() && boundary->size() <= 70), body.substr(0, 200));
    return 0;
}
