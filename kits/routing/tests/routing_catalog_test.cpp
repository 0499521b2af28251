/*
 * Exercises the routing catalog against small JSON files written into a throwaway folder, and its
 * decoders directly against strings. A valid service and a valid snapshot serve as base texts;
 * table rows damage them one detail at a time, write them to disk and compare the resulting error
 * description with the expected one. Further tests pin what loading leaves alone (order,
 * duplicates, unparsed strings), that nothing is cached between calls, and that encoding followed
 * by decoding gives back an equal value. The folder object must outlive each load, because its
 * destructor deletes the files.
 */
#include "zavo/routing/routing_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <unistd.h>

namespace zavo {
namespace {

namespace fs = std::filesystem;

class ResourceFolder {
public:
    // mkdtemp replaces the six X characters in place, so it needs the mutable buffer of a
    // std::string; path_ is assigned afterwards to pick up the final name. If creation fails the
    // constructor throws, the destructor does not run, and there is no folder to remove.
    ResourceFolder() {
        std::string pattern = (fs::temp_directory_path() / "zavo-catalog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // The error_code overload reports failure without throwing. A destructor that threw here would
    // end the whole test program, so a folder that can't be removed is left behind quietly.
    ~ResourceFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would hold the same path, and whichever object died first would delete the folder
    // under the other. Deleting the copy operations also stops implicit moves.
    ResourceFolder(const ResourceFolder&) = delete;
    ResourceFolder& operator=(const ResourceFolder&) = delete;

    // Opening truncates, so a second write to the same name replaces the old content, which the
    // re-reading test depends on. Binary mode keeps bytes such as \xff and \n as given. The
    // temporary stream closes at the end of the statement, so the content is flushed before a
    // loader opens the file.
    void write(const std::string& file, std::string_view content) const {
        std::ofstream(path_ / file, std::ios::binary) << content;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Base text for the broken variants. The rows below search for exact fragments such as
// "patterns":[], with the comma, so a change of spacing or key order here must be matched there.
constexpr std::string_view kService =
    R"({"id":"youtube","title":"YouTube","domains":["youtube.com"],"exactDomains":[],"patterns":[],"cidrs":[]})";
constexpr std::string_view kSnapshot =
    R"({"source":"pkg@1","retrieved":"2026-01-02","data_time":"2026-01-01T00:00:00Z","source_sha256":"ab","cidrs":["5.8.0.0/16"]})";

// Puts one element into an otherwise valid document. The argument goes in unchecked, which lets a
// row pass an array where a service object belongs.
std::string servicesWith(std::string_view service) {
    return R"({"directDomains":["ru"],"services":[)" + std::string(service) + "]}";
}

// Changes the first occurrence and throws when there is none. Without the throw, an edit to a base
// text could turn a damaged row into an undamaged one. Replacing "data_time" with "dataTime", for
// example, renames that one key and leaves the rest valid.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string result(text);
    auto at = result.find(from);
    if (at == std::string::npos) {
        throw std::logic_error("fixture text not found");
    }
    return result.replace(at, from.size(), to);
}

TEST(RoutingCatalogError, DescriptionsNameTheResource) {
    struct Case {
        RoutingCatalogError error;
        RoutingCatalogError::Case kind;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {RoutingCatalogError::missingResource("services"), RoutingCatalogError::Case::missingResource, "services",
         "Не найден routing resource: services."},
        {RoutingCatalogError::missingResource("ru-networks"), RoutingCatalogError::Case::missingResource,
         "ru-networks", "Не найден routing resource: ru-networks."},
        {RoutingCatalogError::invalidResource("services"), RoutingCatalogError::Case::invalidResource, "services",
         "Повреждён routing resource: services."},
        {RoutingCatalogError::invalidResource("generated-policy"), RoutingCatalogError::Case::invalidResource,
         "generated-policy", "Повреждён routing resource: generated-policy."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() is compared by content with STREQ; comparing C strings with EXPECT_EQ would
        // compare addresses.
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // Equality needs both parts to agree: the second check varies the kind under one name, the
    // third varies the name under one kind.
    EXPECT_EQ(RoutingCatalogError::missingResource("services"), RoutingCatalogError::missingResource("services"));
    EXPECT_FALSE(RoutingCatalogError::missingResource("services") == RoutingCatalogError::invalidResource("services"));
    EXPECT_FALSE(RoutingCatalogError::missingResource("services") ==
                 RoutingCatalogError::missingResource("ru-networks"));
}

// Each case writes the given files into an empty folder, then loads one resource.
struct LoadCase {
    // Also becomes the end of the test's name, so it must be unique in the table and made of
    // characters GoogleTest accepts there, which excludes spaces and dashes.
    const char* label;
    std::optional<std::string> services;     // nothing: file absent
    std::optional<std::string> ruNetworks;   // nothing: file absent
    bool loadNetworks;                       // which resource to load
    const char* expected;                    // error description, or nullptr for success
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.label;
}

class RoutingCatalogLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(RoutingCatalogLoad, ReportsTheExpectedOutcome) {
    const LoadCase& c = GetParam();
    ResourceFolder folder;
    // An absent optional leaves the file uncreated, while an empty string creates a file of zero
    // length. The table expects "missing" for the first and "invalid" for the second.
    if (c.services) {
        folder.write("services.json", *c.services);
    }
    if (c.ruNetworks) {
        folder.write("ru-networks.json", *c.ruNetworks);
    }
    try {
        if (c.loadNetworks) {
            RoutingCatalog::russianNetworks(folder.path());
        } else {
            RoutingCatalog::load(folder.path());
        }
        // Reached when the load succeeded. The message is built just when the check fails, so
        // expected is not null when it is streamed.
        EXPECT_EQ(c.expected, nullptr) << "loaded, expected: " << c.expected;
    } catch (const RoutingCatalogError& error) {
        // ASSERT leaves the test here if success was expected, before the next line would compare
        // the text with a null pointer. An exception of another type is not caught and fails the
        // test through GoogleTest.
        ASSERT_NE(c.expected, nullptr) << "failed with: " << error.errorDescription();
        EXPECT_EQ(error.errorDescription(), c.expected);
    }
}

constexpr const char* kMissingServices = "Не найден routing resource: services.";
constexpr const char* kInvalidServices = "Повреждён routing resource: services.";
constexpr const char* kMissingNetworks = "Не найден routing resource: ru-networks.";
constexpr const char* kInvalidNetworks = "Повреждён routing resource: ru-networks.";

// Each failing row breaks one rule, so its failure points to that rule. Two pairs mark boundaries:
// a trailing "x" is refused but a trailing space is accepted, and a missing key is refused but an
// extra "weight" is ignored. ServicesFileAbsent writes the networks file to show that its presence
// does not help. The closing lambda turns the label into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingCatalogLoad,
    testing::Values(
        LoadCase{"ServicesFileAbsent", std::nullopt, std::string(kSnapshot), false, kMissingServices},
        LoadCase{"ServicesNotJSON", std::string("directDomains: [ru]"), std::nullopt, false, kInvalidServices},
        LoadCase{"ServicesEmptyFile", std::string(""), std::nullopt, false, kInvalidServices},
        LoadCase{"ServicesTopLevelArray", std::string("[]"), std::nullopt, false, kInvalidServices},
        LoadCase{"ServicesTrailingBytes", servicesWith(kService) + "x", std::nullopt, false, kInvalidServices},
        LoadCase{"ServicesInvalidUTF8", servicesWith(replaced(kService, "YouTube", "You\xff")), std::nullopt, false,
                 kInvalidServices},
        LoadCase{"ServiceWithoutPatterns", servicesWith(replaced(kService, R"("patterns":[],)", "")), std::nullopt,
                 false, kInvalidServices},
        LoadCase{"ServiceIdNotString", servicesWith(replaced(kService, R"("youtube")", "7")), std::nullopt, false,
                 kInvalidServices},
        LoadCase{"ServiceDomainsNotArray", servicesWith(replaced(kService, R"(["youtube.com"])", R"("youtube.com")")),
                 std::nullopt, false, kInvalidServices},
        LoadCase{"ServiceCidrNotString", servicesWith(replaced(kService, R"("cidrs":[])", R"("cidrs":[null])")),
                 std::nullopt, false, kInvalidServices},
        LoadCase{"ServiceNotObject", servicesWith(R"(["youtube"])"), std::nullopt, false, kInvalidServices},
        LoadCase{"ServicesWithoutDirectDomains", std::string(R"({"services":[]})"), std::nullopt, false,
                 kInvalidServices},
        LoadCase{"ServicesNotArray", std::string(R"({"directDomains":[],"services":{}})"), std::nullopt, false,
                 kInvalidServices},
        LoadCase{"ServicesArrayEmpty", std::string(R"({"directDomains":[],"services":[]})"), std::nullopt, false,
                 nullptr},
        LoadCase{"ServicesUnknownKeysIgnored",
                 servicesWith(replaced(kService, R"("id")", R"("weight":1.5,"id")")) + " ", std::nullopt, false,
                 nullptr},
        LoadCase{"NetworksFileAbsent", servicesWith(kService), std::nullopt, true, kMissingNetworks},
        LoadCase{"NetworksWithDataTimeCamelCase", std::nullopt, replaced(kSnapshot, "data_time", "dataTime"), true,
                 kInvalidNetworks},
        LoadCase{"NetworksWithoutSha", std::nullopt,
                 replaced(kSnapshot, R"("source_sha256":"ab",)", ""), true, kInvalidNetworks},
        LoadCase{"NetworksCidrsNotArray", std::nullopt, replaced(kSnapshot, R"(["5.8.0.0/16"])", R"("5.8.0.0/16")"),
                 true, kInvalidNetworks},
        LoadCase{"NetworksRetrievedNumber", std::nullopt, replaced(kSnapshot, R"("2026-01-02")", "20260102"), true,
                 kInvalidNetworks},
        LoadCase{"NetworksNotJSON", std::nullopt, std::string("5.8.0.0/16\n"), true, kInvalidNetworks},
        LoadCase{"NetworksValid", std::nullopt, std::string(kSnapshot), true, nullptr}),
    [](const testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.label); });

TEST(RoutingCatalogLoad, DirectoryInPlaceOfTheFileIsInvalid) {
    ResourceFolder folder;
    // The path exists but can't be read as a file, so the error must say invalid, not missing.
    fs::create_directory(folder.path() / "services.json");
    EXPECT_THROW(
        {
            try {
                RoutingCatalog::load(folder.path());
            } catch (const RoutingCatalogError& error) {
                EXPECT_EQ(error, RoutingCatalogError::invalidResource("services"));
                // Rethrowing lets both checks work: the inner one compares the error's kind and
                // name, and the outer EXPECT_THROW fails if nothing was thrown.
                throw;
            }
        },
        RoutingCatalogError);
}

// Loading checks JSON shape and not meaning. An unclosed pattern, an impossible network and a name
// with spaces come back unchanged, repeated entries stay repeated, and "b" stays ahead of "a".
// Code that uses a loaded catalog can't assume its strings are well formed.
TEST(RoutingCatalogLoad, KeepsOrderDuplicatesAndUncheckedStrings) {
    ResourceFolder folder;
    folder.write("services.json", R"({
      "services": [
        {"id":"b","title":"Второй","domains":["b.example","a.example","b.example"],
         "exactDomains":["Not A Domain"],"patterns":["(unclosed"],"cidrs":["300.1.2.3/99"],"extra":{}},
        {"id":"a","title":"First","domains":[],"exactDomains":[],"patterns":[],"cidrs":[]}
      ],
      "directDomains": ["su", "ru", "su"],
      "comment": "keys in any order"
    })");
    // Aggregate initialisation follows the order of the struct members, with the direct domains
    // first although the file lists them after the services.
    const RoutingCatalogDocument expected{
        {"su", "ru", "su"},
        {
            {"b", "Второй", {"b.example", "a.example", "b.example"}, {"Not A Domain"}, {"(unclosed"}, {"300.1.2.3/99"}},
            {"a", "First", {}, {}, {}, {}},
        },
    };
    EXPECT_EQ(RoutingCatalog::load(folder.path()), expected);
    EXPECT_EQ(RoutingCatalog::serviceInfos(folder.path()), expected.services);
}

TEST(RoutingCatalogLoad, NetworkSnapshotKeepsProvenanceAndEveryNetwork) {
    ResourceFolder folder;
    folder.write("ru-networks.json",
                 R"({"cidrs":["5.8.0.0/16","2a00:1fa0::/29","5.8.0.0/16"],"source":"pkg@2","retrieved":"r",)"
                 R"("data_time":"t","source_sha256":"a.csv:01 b.csv:02","count":3})");
    // The date fields are plain text, so "r" and "t" load as they are. The repeated network is
    // kept and the unknown "count" key is dropped.
    const RoutingNetworkSnapshot expected{"pkg@2", "r", "t", "a.csv:01 b.csv:02",
                                          {"5.8.0.0/16", "2a00:1fa0::/29", "5.8.0.0/16"}};
    EXPECT_EQ(RoutingCatalog::russianNetworks(folder.path()), expected);
}

// One folder goes through three states: one service, none, then no file. A cached result would
// show up as a stale size at the second step or a missing exception at the third.
TEST(RoutingCatalogLoad, FilesAreReadAgainOnEveryCall) {
    ResourceFolder folder;
    folder.write("services.json", servicesWith(kService));
    ASSERT_EQ(RoutingCatalog::serviceInfos(folder.path()).size(), 1u);
    folder.write("services.json", R"({"directDomains":[],"services":[]})");
    EXPECT_TRUE(RoutingCatalog::serviceInfos(folder.path()).empty());
    fs::remove(folder.path() / "services.json");
    EXPECT_THROW(RoutingCatalog::serviceInfos(folder.path()), RoutingCatalogError);
}

TEST(RoutingCatalogCoding, EncodedDocumentsDecodeToTheSameValue) {
    // The pattern contains a backslash, which JSON must escape, and the second service has an
    // empty title and empty lists. Both have to survive the round trip.
    const RoutingCatalogDocument document{
        {"ru", "xn--p1ai"},
        {{"telegram", "Telegram", {"t.me"}, {"exact.example"}, {R"(^cdn[0-9]+\.example$)"}, {"91.108.4.0/22"}},
         {"empty", "", {}, {}, {}, {}}},
    };
    EXPECT_EQ(RoutingCatalog::decodeCatalogDocument(document.encodeJSON()), document);
    const RoutingNetworkSnapshot snapshot{"s", "r", "d", "h", {"5.8.0.0/16", "2a00::/16"}};
    auto encoded = snapshot.encodeJSON();
    // Searches the raw text because a round trip alone would pass with any key names the two sides
    // agreed on. It also fixes the compact form, with no space after the colon.
    EXPECT_NE(encoded.find(R"("data_time":"d")"), std::string::npos);
    EXPECT_NE(encoded.find(R"("source_sha256":"h")"), std::string::npos);
    EXPECT_EQ(RoutingCatalog::decodeNetworkSnapshot(encoded), snapshot);
}

TEST(RoutingCatalogCoding, DecodersNameTheirResource) {
    // The lambda turns the thrown error into a value for EXPECT_EQ. Its final throw sits outside
    // the try block, so a decode that wrongly succeeds ends the test with an exception instead of
    // returning nothing.
    EXPECT_EQ(
        [] {
            try {
                RoutingCatalog::decodeNetworkSnapshot("{}");
            } catch (const RoutingCatalogError& error) {
                return error;
            }
            throw std::logic_error("decoded");
        }(),
        RoutingCatalogError::invalidResource("ru-networks"));
    EXPECT_EQ(
        [] {
            try {
                RoutingCatalog::decodeCatalogDocument(R"({"directDomains":[],"services":[1]})");
            } catch (const RoutingCatalogError& error) {
                return error;
            }
            throw std::logic_error("decoded");
        }(),
        RoutingCatalogError::invalidResource("services"));
}

}  // namespace
}  // namespace zavo
