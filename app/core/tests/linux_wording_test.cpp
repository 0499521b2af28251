// No text a user can meet names the Mac, macOS, Apple, Keychain or the
// Applications folder: the replacement table's Linux column, and every string
// literal of the app (core, command line, desktop controllers and QML), the
// shared code, the kits and the service's vault replies. The table itself
// is the one place where the original wordings are written down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/linux_wording.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

bool wordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The first Mac wording in `text`, or "" when there is none. Latin words
// count only as whole words, so identifiers such as "com.zavovpn.ZavoMac" or
// "ProfileKeychainStoreError" do not.
std::string macWording(std::string_view text) {
    for (const std::string_view word : {"Mac", "macOS", "Apple", "Keychain"}) {
        for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            const bool before = at > 0 && wordChar(text[at - 1]);
            const bool after = at + word.size() < text.size() && wordChar(text[at + word.size()]);
            if (!before && !after) return std::string(word);
        }
    }
    // The Applications folder ("«Программы»", "из «Программ»"), the Apple
    // logo (private-use U+F8FF, an empty box here; raw or escaped) and the
    // Command key sign.
    for (const std::string_view sign : {"Программ", "\uF8FF", "\\uF8FF", "\\uf8ff", "⌘"})
        if (text.find(sign) != std::string_view::npos) return std::string(sign);
    return "";
}

struct Literal {
    std::string text;
    int line;
};

// The string literals of a C++ or QML/JavaScript source, comments skipped.
std::vector<Literal> literalsOf(const std::string& source, bool script) {
    std::vector<Literal> out;
    int line = 1;
    const std::size_t n = source.size();
    auto advanceTo = [&](std::size_t& i, std::size_t to) {
        for (; i < to && i < n; ++i)
            if (source[i] == '\n') ++line;
    };
    for (std::size_t i = 0; i < n;) {
        const char c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            const auto end = source.find('\n', i);
            i = end == std::string::npos ? n : end;
        } else if (source.compare(i, 2, "/*") == 0) {
            const auto end = source.find("*/", i + 2);
            advanceTo(i, end == std::string::npos ? n : end + 2);
        } else if (!script && c == 'R' && i + 1 < n && source[i + 1] == '"' &&
                   (i == 0 || !wordChar(source[i - 1]) ||
                    std::string_view("LuU8").find(source[i - 1]) != std::string_view::npos)) {
            // Raw string: R"delim( ... )delim"
            const auto open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const auto end = source.find(close, open + 1);
            const auto stop = end == std::string::npos ? n : end;
            out.push_back({source.substr(open + 1, stop - open - 1), line});
            advanceTo(i, stop + close.size());
        } else if (c == '"' || (script && (c == '\'' || c == '`'))) {
            const int startLine = line;
            std::string text;
            std::size_t j = i + 1;
            while (j < n && source[j] != c) {
                if (source[j] == '\\' && j + 1 < n) text += source[j++];
                if (source[j] == '\n') ++line;
                text += source[j++];
            }
            out.push_back({text, startLine});
            i = j + 1;
        } else if (c == '\'' && !script) {
            // A digit separator (10'000) or a character literal.
            if (i > 0 && wordChar(source[i - 1]) && !(source[i - 1] == 'L' || source[i - 1] == 'u' ||
                                                       source[i - 1] == 'U' || source[i - 1] == '8')) {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < n && source[j] != '\'') j += source[j] == '\\' ? 2 : 1;
            i = j + 1;
        } else {
            if (c == '\n') ++line;
            ++i;
        }
    }
    return out;
}

// Literals that keep a Mac wording because no user ever sees them.
const std::set<std::string, std::less<>> notUserVisible = {
    // The earlier edition's per-user store: its error description is the
    // error's own text; the manager shows its own message for such errors.
    "Keychain operation failed (OSStatus ",
    // The service's start failure: it is logged and kept as the session's
    // last-disconnect record; no screen or command shows it.
    "Адрес VPN-сервера не удалось преобразовать в IP-адрес для macOS.",
};

fs::path sourceRoot() {
    const char* root = std::getenv("ZAVO_SOURCE_DIR");
    return root ? fs::path(root) : fs::path(ZAVO_SOURCE_DIR_FALLBACK);
}

TEST(LinuxWording, TableRowsSayItInLinuxTerms) {
    std::set<std::string_view> keys;
    for (const auto& row : wording::table) {
        EXPECT_TRUE(keys.insert(row.key).second) << "duplicate key " << row.key;
        EXPECT_EQ(macWording(row.text), "") << row.key << ": " << row.text;
        EXPECT_NE(row.mac, row.text) << row.key << " changes nothing";
        EXPECT_FALSE(row.where.empty()) << row.key;
    }
    EXPECT_EQ(macWording(wording::versionSuffixText()), "");
    EXPECT_EQ(wording::versionSuffixText().find("{arch}"), std::string::npos);
}

TEST(LinuxWording, TheDetectorFindsMacWordingAndSparesIdentifiers) {
    struct Case {
        std::string_view text;
        std::string_view found;
    };
    const Case cases[] = {
        {"Разрешите VPN на этом Mac", "Mac"},
        {"Подтвердите запрос macOS.", "macOS"},
        {"через меню Apple \uF8FF и", "Apple"},
        {"Откройте «Системные настройки» \\uF8FF", "\\uF8FF"},
        {"Ключи хранятся в Keychain.", "Keychain"},
        {"закройте копию и откройте приложение из «Программ».", "Программ"},
        {"QR-код (⌘O)", "⌘"},
        {"com.zavovpn.ZavoMac.PacketTunnelSystem", ""},
        {"ProfileKeychainStoreError", ""},
        {"ZavoMacCore_RoutingKit.bundle", ""},
        {"Разрешите VPN на этом компьютере", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(macWording(c.text), c.found) << c.text;
}

TEST(LinuxWording, LiteralsAreReadAsTheCompilerReadsThem) {
    const std::string cpp = "// \"Mac in a comment\"\n"
                            "auto a = \"one \\\"Mac\\\" two\"; /* \"Apple\" */ int b = 10'000; char q = '\"';\n"
                            "auto c = R\"x(raw \"macOS\")x\";\n";
    std::vector<std::string> texts;
    for (const auto& l : literalsOf(cpp, false)) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one \\\"Mac\\\" two", "raw \"macOS\""}));
    std::vector<std::string> script;
    for (const auto& l : literalsOf("text: 'на этом Mac' // \"Apple\"\nvalue: \"x\"", true)) script.push_back(l.text);
    EXPECT_EQ(script, (std::vector<std::string>{"на этом Mac", "x"}));
}

TEST(LinuxWording, NoUserVisibleLiteralNamesTheMac) {
    const fs::path root = sourceRoot();
    ASSERT_TRUE(fs::exists(root / "app/core")) << root;
    std::size_t files = 0;
    std::size_t literals = 0;
    for (const char* folder : {"app/core", "app/cli", "app/ui/src", "app/ui/qml", "app/ui/main.cpp", "common", "kits",
                               "extension/vault"}) {
        const fs::path start = root / folder;
        std::vector<fs::path> paths;
        if (fs::is_regular_file(start)) {
            paths.push_back(start);
        } else {
            for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
                const auto name = it->path().filename().string();
                if (it->is_directory() && (name == "tests" || name == "testing")) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (it->is_regular_file()) paths.push_back(it->path());
            }
        }
        for (const auto& path : paths) {
            const auto ext = path.extension().string();
            const bool script = ext == ".qml" || ext == ".js";
            if (!(script || ext == ".cpp" || ext == ".hpp" || ext == ".h")) continue;
            if (path.filename() == "linux_wording.hpp") continue;  // the table: checked row by row above
            std::ifstream in(path, std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            ++files;
            for (const auto& literal : literalsOf(buffer.str(), script)) {
                ++literals;
                if (notUserVisible.count(literal.text) != 0) continue;
                const auto found = macWording(literal.text);
                EXPECT_EQ(found, "") << fs::relative(path, root).string() << ":" << literal.line << ": \""
                                     << literal.text << "\"";
            }
        }
    }
    // The walk really read the sources (a wrong root would pass vacuously).
    EXPECT_GT(files, 50u);
    EXPECT_GT(literals, 1000u);
}

// The QML reads rows by key from the Wording singleton; a misspelt key would
// show an empty text, so every key it names must be a row of the table.
TEST(LinuxWording, QmlReadsOnlyRowsOfTheTable) {
    std::set<std::string, std::less<>> keys;
    for (const auto& row : wording::table) keys.emplace(row.key);
    const std::regex use(R"(\bWording\.([A-Za-z_][A-Za-z0-9_]*))");
    std::size_t uses = 0;
    for (const auto& entry : fs::directory_iterator(sourceRoot() / "app/ui/qml")) {
        if (entry.path().extension() != ".qml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it) {
            ++uses;
            EXPECT_EQ(keys.count((*it)[1].str()), 1u)
                << entry.path().filename().string() << ": Wording." << (*it)[1].str() << " is not a row";
        }
    }
    EXPECT_GT(uses, 10u);
}

}  // namespace
}  // namespace zavo
