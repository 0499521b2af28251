/*
 * Builds the plain-text support report and writes it to a new private file. The report is first
 * assembled in full from the snapshot, with addresses and log text in raw form, and is then
 * redacted once as a whole, so a new section is covered without code of its own. Redaction hides
 * profile lines, then key-like runs, then the known written forms of the server address. Those
 * forms are collected from the same snapshot that the report prints. Saving is a separate step
 * that takes the finished text and reports failure as a message.
 */
#include "zavo/app/support_bundle.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "zavo/app/routing_choice.hpp"
#include "zavo/common/ip_address.hpp"
#include "zavo/netext/system/applied_record.hpp"

namespace zavo::app {

namespace {

namespace sys = netext::system;

// The placeholders contain neither key characters nor profile settings, so a later redaction pass
// leaves them as they are.
constexpr std::string_view serverHidden = "[сервер скрыт]";
constexpr std::string_view secretHidden = "[скрыто]";
constexpr std::string_view profileLineHidden = "[строка профиля скрыта]";

// Folds ASCII letters only, byte for byte. The UTF-8 bytes of Russian text pass through unchanged
// and the length stays the same, which replaceForm relies on.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

// Every written form of an address: as given, canonical and, for IPv6,
// both uncompressed forms (with and without leading zeros).
void addAddressForms(std::vector<std::string>& forms, const std::string& text) {
    forms.push_back(text);
    // A host name does not parse as an address, so the form as given is then the only one added.
    const auto address = net::IPAddress::parse(text);
    if (!address) return;
    forms.push_back(address->toString());
    if (!address->v6) return;
    std::string full, plain;
    for (int i = 0; i < 8; ++i) {
        // Two bytes make one group of at most 0xffff, so four hex digits and the terminator fit in
        // `piece`. For 2001:db8::1 the second group becomes "0db8" in `full` and "db8" in `plain`,
        // and the skipped groups become "0000" and "0".
        const unsigned group = (address->bytes[2 * i] << 8) | address->bytes[2 * i + 1];
        char piece[8];
        std::snprintf(piece, sizeof piece, "%04x", group);
        full += (i ? ":" : "") + std::string(piece);
        std::snprintf(piece, sizeof piece, "%x", group);
        plain += (i ? ":" : "") + std::string(piece);
    }
    forms.push_back(full);
    forms.push_back(plain);
}

std::string hostOf(const std::string& endpoint) {
    if (endpoint.starts_with('[')) {
        const auto close = endpoint.find(']');
        return close == std::string::npos ? endpoint.substr(1) : endpoint.substr(1, close - 1);
    }
    if (std::count(endpoint.begin(), endpoint.end(), ':') == 1) return endpoint.substr(0, endpoint.find(':'));
    return endpoint;
}

std::string withoutHostLength(const std::string& prefix) {
    const auto slash = prefix.find('/');
    return slash == std::string::npos ? prefix : prefix.substr(0, slash);
}

// Case-insensitive replacement of `form` where it stands alone: an IPv4
// address not inside a longer number, anything else not inside a longer word.
std::string replaceForm(const std::string& text, const std::string& form) {
    if (form.empty()) return text;
    const bool dotted = std::all_of(form.begin(), form.end(), [](char c) { return isDigit(c) || c == '.'; });
    auto joins = [dotted](char c) { return dotted ? isDigit(c) : isAlnum(c); };
    // The search runs on lowered copies, while the output is cut from `text`. Positions carry over
    // because both copies keep the original length.
    std::string lowered(text.size(), '\0'), needle(form.size(), '\0');
    std::transform(text.begin(), text.end(), lowered.begin(), lower);
    std::transform(form.begin(), form.end(), needle.begin(), lower);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at + 1)) {
        // The search resumes one character after the previous hit, so it can report a match that
        // starts inside a stretch already replaced. Taking it would copy from the wrong position.
        if (at < from) continue;
        const std::size_t end = at + needle.size();
        if ((at > 0 && joins(text[at - 1])) || (end < text.size() && joins(text[end]))) continue;
        out.append(text, from, at - from);
        out += serverHidden;
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Runs of 40 or more key characters (with any '=' padding after them).
std::string hideKeyShapes(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isKeyChar(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        bool alnum = false;
        // The run must hold at least one letter or digit, so a ruler made of 40 or more dashes
        // stays readable. A 32-byte key in base64 is 43 such characters and one '=', which puts it
        // over the limit.
        for (; end < text.size() && isKeyChar(text[end]); ++end) alnum = alnum || isAlnum(text[end]);
        if (end - i >= 40 && alnum) {
            while (end < text.size() && text[end] == '=') ++end;
            out += secretHidden;
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

// A line that reads like a profile's section or setting, wherever it
// starts (a log line may quote one after its own prefix).
std::string hideProfileLines(const std::string& text) {
    // A setting counts when it is followed by '=' and preceded by the line start or a character
    // that is not a letter or digit. "mtu 1420" in the interface list therefore survives, while
    // "peer: Endpoint = host" is hidden as a whole line. The pattern is compiled once, on the
    // first call.
    static const std::regex setting(
        R"((^|[^A-Za-z0-9])(PrivateKey|PresharedKey|PublicKey|Endpoint|AllowedIPs|Address|DNS|MTU|ListenPort|)"
        R"(PersistentKeepalive|Jc|Jmin|Jmax|S[1-4]|H[1-4]|I[1-5]|J[1-3]|Itime)\s*=|\[(Interface|Peer)\])",
        std::regex::icase | std::regex::ECMAScript);
    std::string out;
    std::size_t start = 0;
    // The comparison includes the end of the text, so input that ends in a newline yields one last
    // empty piece. Newlines are copied through, which keeps the number of lines the same.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const std::string line = text.substr(start, end - start);
        out += std::regex_search(line, setting) ? std::string(profileLineHidden) : line;
        if (last) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string section(const std::string& title) { return "\n== " + title + " ==\n"; }

std::string yesNo(bool value) { return value ? "да" : "нет"; }

std::string formatRecord(const std::string& record) {
    // The last argument turns exceptions off: a record that is not valid JSON comes back as
    // discarded and is printed as received instead of stopping the report.
    const auto parsed = nlohmann::json::parse(record, nullptr, false);
    return parsed.is_discarded() ? record + "\n" : parsed.dump(2) + "\n";
}

}  // namespace

// Gathers the written forms under which the server may show up in the report. The endpoint can be
// a host name while the record, the rules and the log show its numeric address, so all three
// sources are read. Missing ones are skipped.
std::vector<std::string> serverAddressForms(const ProtectionSnapshot& snapshot) {
    std::vector<std::string> forms;
    const auto& state = snapshot.state;
    if (state.isConfigured && !state.endpoint.empty()) {
        forms.push_back(state.endpoint);
        addAddressForms(forms, hostOf(state.endpoint));
    }
    if (snapshot.diagnosis && snapshot.diagnosis->settingsRecord) {
        if (const auto record = sys::decodeRecord(*snapshot.diagnosis->settingsRecord))
            for (const auto& rule : record->rules)
                if (rule.remote) addAddressForms(forms, rule.remote->text());
        // A record this version cannot read still names the server.
        const auto parsed = nlohmann::json::parse(*snapshot.diagnosis->settingsRecord, nullptr, false);
        // Each level is type-checked before use, because this text is read without the decoder's
        // knowledge of its layout and an unexpected type must not throw.
        if (parsed.is_object() && parsed.contains("rules") && parsed["rules"].is_array())
            for (const auto& rule : parsed["rules"])
                if (rule.is_object() && rule.contains("remote") && rule["remote"].is_string())
                    addAddressForms(forms, rule["remote"].get<std::string>());
    }
    for (const auto& rule : snapshot.network.rules)
        if (rule.priority == sys::kRemoteRulePriority && !rule.destination.empty())
            addAddressForms(forms, withoutHostLength(rule.destination));
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    forms.erase(std::remove(forms.begin(), forms.end(), std::string()), forms.end());
    return forms;
}

// Profile lines and key-like runs are hidden whatever `includeServer` says; the flag affects the
// address forms alone. Whole lines go first, while setting names and values are still intact for
// the pattern to recognise.
std::string redactSupportText(const std::string& text, const std::vector<std::string>& serverForms,
                              bool includeServer) {
    std::string out = hideKeyShapes(hideProfileLines(text));
    if (!includeServer)
        for (const auto& form : serverForms) out = replaceForm(out, form);
    return out;
}

// Sections append raw values, and nothing may leave this function except through the redaction
// call at its end. The order of the sections has no effect on what is hidden.
std::string buildSupportBundle(const SupportSnapshot& snapshot, bool includeServer) {
    const auto& p = snapshot.protection;
    const auto& state = p.state;
    std::string out = "Velkora Connect: сведения для поддержки\n";
    out += "Создано: " + snapshot.createdAt + "\n";
    out += includeServer ? "Адрес сервера: включён по просьбе пользователя (--include-server)\n"
                         : "Адрес сервера: скрыт\n";
    out += "Ключи и текст профиля сюда не попадают.\n";

    out += section("Версии");
    out += "Приложение: " + snapshot.appVersion + "\n";
    out += "Служба: " + snapshot.serviceVersion + "\n";
    out += "Система: " + snapshot.system + "\n";

    out += section("Состояние");
    out += snapshot.statusTitle + "\n";
    out += "Профиль добавлен: " + yesNo(state.isConfigured) + "\n";
    out += "Сервер: " + state.endpoint + "\n";
    out += "Код состояния: " + std::to_string(static_cast<int>(state.status)) + "\n";
    if (state.statistics) {
        out += "Получено байт: " + std::to_string(state.statistics->receivedBytes) + "\n";
        out += "Отправлено байт: " + std::to_string(state.statistics->sentBytes) + "\n";
        // Both times are in the same unit, shown as seconds: with `now` at 1000 and the last
        // handshake at 940, the line says 60.
        if (state.statistics->lastHandshake)
            out += "Последнее рукопожатие: " +
                   std::to_string(static_cast<long long>(p.now - *state.statistics->lastHandshake)) + " с назад\n";
    }

    out += section("Сохранённый выбор маршрутов");
    out += savedModeTitle(state) + ". " + state.routeDetail() + "\n";
    out += "Разделение по IP: " + std::string(rawValue(state.routeMode)) + "\n";
    for (const auto& route : state.selectedRoutes) out += "  " + route.description() + "\n";
    out += "Локальная сеть напрямую: " + yesNo(state.bypassLocalNetworks) + "\n";
    if (state.routing) out += state.routing->encodeJSON() + "\n";

    out += section("Проверка защиты");
    for (const auto& check : snapshot.checks)
        out += std::string(verdictTitle(check.verdict)) + ": " + check.title + " — " + check.detail + "\n";

    out += section("Служба");
    if (p.diagnosis) {
        const auto& d = *p.diagnosis;
        out += "Защита от утечек в ядре: " + yesNo(d.guardInPlace) + "\n";
        out += "Без VPN не выходить в интернет: " + yesNo(d.blocking) + "\n";
        out += "Туннель нужен (служба вернёт его сама): " + yesNo(d.tunnelWanted) + "\n";
        out += "Подключать при запуске: " + yesNo(d.preferences.autoconnect) + "\n";
        out += "Настройки задал другой пользователь: " + yesNo(d.preferencesOfAnotherUser) + "\n";
        out += section("Применённые настройки сети (запись службы)");
        out += d.settingsRecord ? formatRecord(*d.settingsRecord) : "служба их не сообщила\n";
        out += section("Таблица защиты от утечек (nftables)");
        // The rule text may lack a final newline; adding one keeps the next section's heading on
        // its own line.
        out += d.guardRules.empty() ? "нет\n" : d.guardRules + (d.guardRules.ends_with('\n') ? "" : "\n");
    } else {
        out += p.diagnosisError + "\n";
    }

    const auto& n = p.network;
    out += section("Интерфейсы и адреса");
    if (n.error) out += "ошибка чтения: " + *n.error + "\n";
    for (const auto& link : n.links) {
        out += std::to_string(link.index) + ": " + link.name + (link.kind.empty() ? "" : " (" + link.kind + ")") +
               (link.up ? " UP" : " DOWN") + " mtu " + std::to_string(link.mtu) + "\n";
        for (const auto& address : n.addresses)
            if (address.index == link.index) out += "    " + address.prefix + "\n";
    }
    out += section("Маршруты (все таблицы)");
    for (const auto& route : n.routes)
        if (route.type != "local" && route.type != "broadcast" && route.type != "multicast")
            out += describe(route, n) + "\n";
    out += section("Правила маршрутизации");
    for (const auto& rule : n.rules) out += describe(rule) + "\n";

    out += section("Резолвер");
    out += "/etc/resolv.conf:\n";
    out += p.resolver.resolvConf ? *p.resolver.resolvConf : "не читается\n";
    if (p.resolver.resolvedServers) {
        out += "systemd-resolved, серверы по интерфейсам:\n";
        // Index 0 stands for servers that belong to no link, so it gets a label instead of a
        // lookup by interface name.
        for (const auto& [index, address] : *p.resolver.resolvedServers)
            out += "  " + (index ? n.linkName(index) : std::string("общие")) + ": " + address + "\n";
    } else {
        out += "systemd-resolved не отвечает\n";
    }

    out += section("Журнал службы (последние 200 строк)");
    out += snapshot.journal.text.empty() ? "журнал службы прочитать не удалось\n" : snapshot.journal.text;
    if (!out.ends_with('\n')) out += '\n';
    return redactSupportText(out, serverAddressForms(p), includeServer);
}

// Returns nothing on success and a message for the user otherwise. The content must already be
// redacted, as it is written byte for byte.
std::optional<std::string> writeNewPrivateFile(const std::filesystem::path& path, const std::string& content) {
    // O_EXCL with O_CREAT refuses whatever exists at the path, a symlink
    // included (it is not followed); O_NOFOLLOW says so again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return "файл " + path.string() + " уже существует; укажите новое имя";
        return "не удалось создать " + path.string() + ": " + std::strerror(errno);
    }
    // The error number comes in by value, so it is read from errno before unlink and close can
    // change it. Removing the name keeps a half-written file from passing for a finished report
    // and lets the same path be used again.
    auto fail = [&](int error) -> std::optional<std::string> {
        ::unlink(path.c_str());
        ::close(fd);
        return "не удалось записать " + path.string() + ": " + std::strerror(error);
    };
    // The umask may only take bits away; the file ends 0600 whatever it is.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t written = 0;
    while (written < content.size()) {
        // A write may take only part of the data, so the next one starts at `written`. An
        // interrupted call is repeated, and a result of zero is reported as an I/O error instead
        // of looping forever.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // Storage errors can surface after write has accepted the data, so success is reported only
    // once the sync has gone through.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return "не удалось записать " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace zavo::app
