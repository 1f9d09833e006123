#pragma once
// Test aid: while a RecordCapture lives, every emitted record is also kept in
// it (level, target and message), whatever else the pipeline does.

#include <mutex>
#include <string>
#include <vector>

#include "libs/logging/log.hpp"

namespace norvane::logging {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
};

class RecordCapture {
public:
    RecordCapture();
    ~RecordCapture();
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // The messages of the records at `level`, in order.
    std::vector<std::string> messages(Level level) const;
    void add(const Record& record);

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace norvane::logging
