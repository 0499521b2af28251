// The system log: journald with the subsystem and category as their own
// fields (SUBSYSTEM=, CATEGORY=), or one line on stderr when journald is not
// running (no /run/systemd/journal/socket).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zavo::log {

enum class Level { debug, info, notice, error, fault };

inline constexpr const char* kPacketTunnelSubsystem = "com.zavovpn.ZavoMac.PacketTunnel";
inline constexpr const char* kTransportCategory = "transport";

struct LoggerOptions {
    std::string journalSocket = "/run/systemd/journal/socket";
    std::FILE* fallback = stderr;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category, LoggerOptions options = {});

    void log(Level level, std::string_view message) const;
    void error(std::string_view message) const { log(Level::error, message); }
    void info(std::string_view message) const { log(Level::info, message); }

    bool usesJournal() const { return journal_; }
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
    std::FILE* fallback_;
    bool journal_;
};

// The tunnel service's logger.
Logger packetTunnelLogger();

// The fallback line: "<subsystem> [<category>] <level>: <message>", control
// characters of the message shown as \xNN so one message stays one line.
std::string fallbackLine(const std::string& subsystem, const std::string& category, Level level,
                         std::string_view message);

}  // namespace zavo::log
