// Records what a module logger emits, for tests that check messages and levels.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "modules/setup_logging.h"

namespace test_support {

// Holds the level and the payload text of one emitted message; the defaulted equality lets a test
// compare a whole vector of expected records at once.
struct log_record {
    spdlog::level::level_enum level;
    std::string message;
    friend bool operator==(const log_record&, const log_record&) = default;
};

// Prints a record as its level name, a colon and the message.
inline void PrintTo(const log_record& r, std::ostream* out) {
    *out << spdlog::level::to_string_view(r.level).data() << ": " << r.message;
}

class record_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's mutex, so a reader gets a snapshot while loggers keep
    // writing.
    [[nodiscard]] std::vector<log_record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    // base_sink calls this with its mutex already held; the payload is copied because it only
    // views text owned by the message.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<log_record> records_;
};

// Attached for the lifetime of the object; attach before the code under test starts threads.
class log_capture {
public:
    explicit log_capture(modules::setup_logging::logger_ptr logger)
        : logger_(std::move(logger)), sink_(std::make_shared<record_sink>()) {
        // Appended, so the logger's existing sinks keep receiving every message too.
        logger_->sinks().push_back(sink_);
    }
    ~log_capture() {
        auto& sinks = logger_->sinks();
        // Removes by pointer identity, taking out only this capture's sink.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    [[nodiscard]] std::vector<log_record> records() const { return sink_->records(); }
    // Filters one snapshot by exact level, keeping emission order.
    [[nodiscard]] std::vector<std::string> messages(spdlog::level::level_enum level) const {
        std::vector<std::string> found;
        for (const auto& record : records()) {
            if (record.level == level) {
                found.push_back(record.message);
            }
        }
        return found;
    }

private:
    modules::setup_logging::logger_ptr logger_;
    std::shared_ptr<record_sink> sink_;
};

}  // namespace test_support
