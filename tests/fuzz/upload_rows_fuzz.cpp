// The statistics file of an upload, read as it arrives: the same verdict and the same rows
// whatever pieces the bytes come in, every row a valid time and names within their bounds. The
// first input byte chooses the piece size.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tools/statistics_server/upload_parser.h"

namespace {

using statistics_server::usage_csv_reader;

bool read_in_pieces(usage_csv_reader& reader, std::string_view text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!reader.feed(text.substr(at, piece))) {
            return false;
        }
    }
    return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    usage_csv_reader whole;
    const bool accepted = whole.feed(text) && whole.finish();
    usage_csv_reader pieces;
    FUZZ_CHECK(read_in_pieces(pieces, text, piece) == accepted, text);
    FUZZ_CHECK(pieces.reason() == whole.reason(), whole.reason());
    if (!accepted) {
        FUZZ_CHECK(!whole.reason().empty(), text);
        return 0;
    }
    FUZZ_CHECK(pieces.rows().size() == whole.rows().size(), text);
    FUZZ_CHECK(whole.names().size() <= statistics_server::MAX_NAMES_PER_UPLOAD, text);
    for (std::size_t i = 0; i < whole.rows().size(); ++i) {
        const auto& row = whole.rows()[i];
        FUZZ_CHECK(row.time == pieces.rows()[i].time && row.names == pieces.rows()[i].names, text);
        // The stored form of the time reads back as the same time.
        const std::string time = statistics_server::usage_time_text(row.time);
        FUZZ_CHECK(statistics_server::parse_usage_time(time) == row.time, time);
        FUZZ_CHECK(row.names < whole.names().size(), text);
    }
    for (const auto& names : whole.names()) {
        for (const std::string* name : {&names.hostname, &names.tool, &names.status}) {
            FUZZ_CHECK(!name->empty() && name->size() <= statistics_server::MAX_FIELD_BYTES, *name);
            FUZZ_CHECK(statistics_server::is_utf8(*name), *name);
        }
    }
    return 0;
}
