/*
 * Sends each log message to journald as separate fields, or to a stdio stream as one escaped line.
 * The choice is made once, when a Logger is built, by checking that the journal path is a socket.
 * log() then tries the journal if it was found, and falls through to the stream when the send
 * fails. A Logger does not close the stream it was given.
 */
#include "zavo/log/logger.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace zavo::log {

namespace {

int priorityOf(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
    }
    // Reached only for a value outside the enum. With no default case, a compiler can warn when a
    // new Level is left out here or in levelName().
    return LOG_INFO;
}

const char* levelName(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "info";
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category, LoggerOptions options)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), fallback_(options.fallback),
      journal_(isSocket(options.journalSocket)) {}

std::string fallbackLine(const std::string& subsystem, const std::string& category, Level level,
                         std::string_view message) {
    std::string line = subsystem + " [" + category + "] " + levelName(level) + ": ";
    for (const char c : message) {
        // Where char is signed, UTF-8 bytes would compare as negative and be escaped too; as
        // unsigned they are 0x80 and up and pass through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            line += "\\x";
            // High half first, then low: a newline, 0x0a, gives digits 0 and a, shown as \x0a.
            line += hex[byte >> 4];
            line += hex[byte & 15];
        } else {
            line += c;
        }
    }
    return line + "\n";
}

void Logger::log(Level level, std::string_view message) const {
    if (journal_) {
        // Built as separate fields so nothing in the message is read as a format.
        const std::string fields[] = {
            "MESSAGE=" + std::string(message),
            "PRIORITY=" + std::to_string(priorityOf(level)),
            "SUBSYSTEM=" + subsystem_,
            "CATEGORY=" + category_,
        };
        iovec vectors[4];
        for (int i = 0; i < 4; ++i) {
            // iovec has no const form; the cast is only for sending, and fields outlives the call.
            vectors[i].iov_base = const_cast<char*>(fields[i].data());
            vectors[i].iov_len = fields[i].size();
        }
        if (sd_journal_sendv(vectors, 4) >= 0) return;
    }
    // A null fallback means a message the journal did not take is dropped.
    if (fallback_ == nullptr) return;
    const std::string line = fallbackLine(subsystem_, category_, level, message);
    std::fwrite(line.data(), 1, line.size(), fallback_);
    std::fflush(fallback_);
}

Logger packetTunnelLogger() { return Logger(kPacketTunnelSubsystem, kTransportCategory); }

}  // namespace zavo::log
