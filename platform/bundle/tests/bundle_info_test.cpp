/*
 * Tests the description reader at three levels: parsing text, locating files in temporary
 * directories, and loading the descriptions written by the build. The last test goes through the
 * process-wide cache and the real search path, so it depends on running from the build tree, while
 * the others need only what they set up themselves.
 */
#include "zavo/bundle/bundle_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace zavo {
namespace {

namespace fs = std::filesystem;

TEST(BundleInfo, KeepsValueKindsApart) {
    // One key for each kind of value that parse accepts, with a relative path between two absolute
    // ones to show that filtering keeps the order.
    auto parsed = BundleInfo::parse(R"({"CFBundleVersion":"7","Count":3,"Ratio":1.5,"On":true,
        "ZavoExecutables":["/usr/bin/a","relative/b","/usr/bin/c"]})");
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(parsed.info) << parsed.error;
    const auto& info = *parsed.info;
    EXPECT_EQ(info.string("CFBundleVersion"), "7");
    EXPECT_EQ(info.string("Count"), std::nullopt);  // a number is not text
    EXPECT_EQ(info.string("On"), std::nullopt);
    EXPECT_EQ(info.string("Missing"), std::nullopt);
    ASSERT_NE(info.value("Count"), nullptr);
    // std::get throws if another alternative is held, so this also checks the stored type.
    EXPECT_EQ(std::get<std::int64_t>(*info.value("Count")), 3);
    EXPECT_EQ(std::get<double>(*info.value("Ratio")), 1.5);
    // Only absolute paths name registered programs.
    EXPECT_EQ(info.executables(), (std::vector<fs::path>{"/usr/bin/a", "/usr/bin/c"}));
}

TEST(BundleInfo, RejectsMalformedDocuments) {
    // In order: empty text, three wrong forms at the top level, null, a nested object, a mixed
    // list, and the largest unsigned 64-bit number, which is above the signed range.
    const char* cases[] = {
        "", "[]", "\"text\"", "{", R"({"a":null})", R"({"a":{"b":1}})", R"({"a":["x",1]})",
        R"({"a":18446744073709551615})",
    };
    for (const char* text : cases) {
        auto parsed = BundleInfo::parse(text);
        EXPECT_FALSE(parsed.info) << text;
        EXPECT_FALSE(parsed.error.empty()) << text;
    }
    // Leading spaces are valid JSON, so only the size check can refuse this: 70002 bytes against a
    // limit of 65536.
    EXPECT_FALSE(BundleInfo::parse(std::string(70000, ' ') + "{}").info);
}

TEST(BundleInfo, LocatesByIdentifierFirstMatchWins) {
    std::string pattern = (fs::temp_directory_path() / "zavo-bundle-info-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path first = fs::path(pattern) / "first";
    fs::path second = fs::path(pattern) / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    // The temporary stream closes at the end of the statement, so the file exists before locate
    // runs.
    std::ofstream(second / "com.example.App.json") << "{}";
    // The first directory exists but holds only another identifier's file, so the search has to
    // move on to the second.
    std::ofstream(first / "com.example.Other.json") << "{}";
    std::vector<fs::path> path{first, second};
    EXPECT_EQ(BundleInfo::locate("com.example.App", path), second / "com.example.App.json");
    EXPECT_EQ(BundleInfo::locate("com.example.Missing", path), std::nullopt);
    // Identifiers that could leave the directory are never looked up.
    std::ofstream(fs::path(pattern) / "x.json") << "{}";
    // The file x.json was created just above, so it is the identifier check and not a missing file
    // that gives nothing.
    EXPECT_EQ(BundleInfo::locate("../x", path), std::nullopt);
    EXPECT_EQ(BundleInfo::locate("", path), std::nullopt);
    fs::remove_all(pattern);
}

TEST(BundleInfo, BuildTreeDescriptionsNameTheBuiltPrograms) {
    // The build writes both deliverables' descriptions; this test runs from the
    // build tree, so they are found without installing.
    const auto& extension = BundleInfo::forIdentifier(extensionBundleIdentifier);
    // An empty description would mean that no file was found or that it did not parse, and the
    // checks below would have nothing to read.
    ASSERT_FALSE(extension.empty());
    EXPECT_EQ(extension.string("CFBundleIdentifier"), std::string(extensionBundleIdentifier));
    auto team = extension.string("ZavoTeamIdentifier");
    ASSERT_TRUE(team);
    EXPECT_EQ(team->size(), 10u);
    // The service name and the access group below must both start with the team identifier, so
    // they are built from the value read rather than a fixed one.
    EXPECT_EQ(extension.string("ZavoMachService"), *team + ".com.zavovpn.ZavoMac.vault");
    EXPECT_TRUE(extension.string("CFBundleVersion"));
    const auto& app = BundleInfo::forIdentifier(appBundleIdentifier);
    EXPECT_EQ(app.string("ZavoKeychainAccessGroup"), *team + ".com.zavovpn.ZavoMac");
    // An unknown identifier gives an empty description instead of stopping the process.
    EXPECT_TRUE(BundleInfo::forIdentifier("com.example.NotThere").empty());
}

}  // namespace
}  // namespace zavo
