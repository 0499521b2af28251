#include "zavo/routing/site_domain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "zavo/routing/routing_settings.hpp"

namespace zavo {
namespace {

using Case = RoutingValidationError::Case;
using Outcome = std::variant<std::string, Case>;

Outcome normalizeOutcome(std::string_view text) {
    try {
        return SiteDomain::normalize(text);
    } catch (const RoutingValidationError& error) {
        return error.kind();
    }
}

std::string repeat(std::string_view piece, std::size_t count, std::string_view separator = "") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += separator;
        out += piece;
    }
    return out;
}

struct NormalizeCase {
    std::string input;
    Outcome expected;
};

void PrintTo(const NormalizeCase& row, std::ostream* out) { *out << '"' << row.input << '"'; }

class SiteDomainNormalize : public testing::TestWithParam<NormalizeCase> {};

TEST_P(SiteDomainNormalize, GivesHostOrError) {
    const auto& param = GetParam();
    EXPECT_EQ(normalizeOutcome(param.input), param.expected) << "input: " << param.input;
}

const std::string label63 = std::string(63, 'a');
const std::string label64 = std::string(64, 'a');
// Four labels of 63 bytes joined with dots: 255 bytes; trim to 253 and 254.
const std::string host253 = repeat(label63, 3, ".") + "." + std::string(61, 'b');
const std::string host254 = repeat(label63, 3, ".") + "." + std::string(62, 'b');

INSTANTIATE_TEST_SUITE_P(
    Table, SiteDomainNormalize,
    testing::Values(
        // Plain names: trimming, case, outer dots.
        NormalizeCase{"  Example.COM.  ", "example.com"}, NormalizeCase{"\n\texample.com\r\n", "example.com"},
        NormalizeCase{"...example.com...", "example.com"}, NormalizeCase{"www.example.com", "www.example.com"},
        NormalizeCase{"a-b.example.com", "a-b.example.com"}, NormalizeCase{"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
        NormalizeCase{"", Case::invalidDomain}, NormalizeCase{"   ", Case::invalidDomain},
        NormalizeCase{"...", Case::invalidDomain},
        // URL forms: scheme in any case, path dropped, anything else refused.
        NormalizeCase{"https://Example.com/some/path", "example.com"}, NormalizeCase{"HtTpS://example.com", "example.com"},
        NormalizeCase{"HTTP://example.com/", "example.com"}, NormalizeCase{"https://example.com./x", "example.com"},
        NormalizeCase{"https://example.com/?q=1", Case::invalidDomain},
        NormalizeCase{"https://example.com?", Case::invalidDomain},
        NormalizeCase{"https://example.com#top", Case::invalidDomain},
        NormalizeCase{"https://example.com:443/", Case::invalidDomain},
        NormalizeCase{"https://example.com:/", Case::invalidDomain},
        NormalizeCase{"https://user@example.com", Case::invalidDomain},
        NormalizeCase{"https://user:secret@example.com", Case::invalidDomain},
        NormalizeCase{"ftp://example.com", Case::invalidDomain}, NormalizeCase{"://example.com", Case::invalidDomain},
        NormalizeCase{"https:///path", Case::invalidDomain}, NormalizeCase{"https://", Case::invalidDomain},
        NormalizeCase{"https://[2001:db8::1]/", Case::invalidDomain},
        // URL syntax in a bare name.
        NormalizeCase{"example.com/path", Case::invalidDomain}, NormalizeCase{"example.com:8080", Case::invalidDomain},
        NormalizeCase{"user@example.com", Case::invalidDomain}, NormalizeCase{"exa%6Dple.com", Case::invalidDomain},
        NormalizeCase{"*.example.com", Case::invalidDomain}, NormalizeCase{"example.com?", Case::invalidDomain},
        NormalizeCase{"example.com#", Case::invalidDomain}, NormalizeCase{"[example.com]", Case::invalidDomain},
        NormalizeCase{"example\\com.org", Case::invalidDomain},
        // White space inside.
        NormalizeCase{"exa mple.com", Case::invalidDomain}, NormalizeCase{"exa\u00A0mple.com", Case::invalidDomain},
        NormalizeCase{"example.com\u2028x", Case::invalidDomain},
        // IP literals.
        NormalizeCase{"192.0.2.1", Case::invalidDomain}, NormalizeCase{"192.0.2.1.", Case::invalidDomain},
        NormalizeCase{"1.2.3.999", "1.2.3.999"}, NormalizeCase{"999.1.2.3", Case::invalidDomain},
        NormalizeCase{"1.2.3.4.5", Case::invalidDomain},
        // Label rules.
        NormalizeCase{"localhost", Case::invalidDomain}, NormalizeCase{"example.c", Case::invalidDomain},
        NormalizeCase{"-example.com", Case::invalidDomain}, NormalizeCase{"example-.com", Case::invalidDomain},
        NormalizeCase{"example.-com", Case::invalidDomain}, NormalizeCase{"example..com", Case::invalidDomain},
        NormalizeCase{"under_score.com", Case::invalidDomain}, NormalizeCase{"ex!ample.com", Case::invalidDomain},
        NormalizeCase{label63 + ".com", label63 + ".com"}, NormalizeCase{label64 + ".com", Case::invalidDomain},
        NormalizeCase{host253, host253}, NormalizeCase{host254, Case::invalidDomain},
        // Reserved last labels.
        NormalizeCase{"printer.local", Case::privateDomain}, NormalizeCase{"my.localhost", Case::privateDomain},
        NormalizeCase{"router.LAN", Case::privateDomain}, NormalizeCase{"svc.internal", Case::privateDomain},
        NormalizeCase{"example.test", Case::privateDomain}, NormalizeCase{"a.invalid", Case::privateDomain},
        NormalizeCase{"hidden.onion", Case::privateDomain}, NormalizeCase{"local.example.com", "local.example.com"},
        // Internationalised names come back in their ASCII-compatible form.
        NormalizeCase{"пример.рф", "xn--e1afmkfd.xn--p1ai"}, NormalizeCase{"москва.рф", "xn--80adxhks.xn--p1ai"},
        NormalizeCase{"ПРИМЕР.РФ.", "xn--e1afmkfd.xn--p1ai"},
        NormalizeCase{"https://Пример.рф/путь", "xn--e1afmkfd.xn--p1ai"},
        NormalizeCase{"www.пример.com", "www.xn--e1afmkfd.com"}, NormalizeCase{"пример。рф", "xn--e1afmkfd.xn--p1ai"},
        NormalizeCase{"пример.test", Case::privateDomain},
        // Names that have no ASCII-compatible form, or whose form breaks the label rules.
        NormalizeCase{"пр--им.рф", Case::invalidDomain}, NormalizeCase{"-пример.рф", Case::invalidDomain},
        NormalizeCase{"a\u200Cb.рф", Case::invalidDomain}, NormalizeCase{"пример_тест.рф", Case::invalidDomain},
        NormalizeCase{"⑴пример.рф", Case::invalidDomain}, NormalizeCase{"١٢٣a.com", Case::invalidDomain},
        NormalizeCase{"\xD0\xBF\xFF.com", Case::invalidDomain}, NormalizeCase{"https://%FF%FE.com", Case::invalidDomain},
        NormalizeCase{std::string("exa\0mple.com", 12), Case::invalidDomain},
        // Lengths count the ASCII form: 306 bytes typed, 179 converted.
        NormalizeCase{repeat(repeat("я", 50), 3, ".") + ".рф",
                      repeat("xn--41a" + std::string(49, 'a'), 3, ".") + ".xn--p1ai"},
        // 50 two-letter labels: 249 bytes typed, 449 converted.
        NormalizeCase{repeat("рф", 50, "."), Case::invalidDomain}));

// Paths that end in "/" or hold empty segments are dropped like any other.
TEST(SiteDomainNormalize, DropsPathsWithEmptySegments) {
    for (const std::string input : {"https://example.com/a/", "https://example.com/docs//page", "http://example.com//",
                                    "https://example.com/a/b/"}) {
        EXPECT_EQ(normalizeOutcome(input), Outcome("example.com")) << input;
    }
}

TEST(SiteDomainNormalize, ResultIsAFixedPoint) {
    for (const std::string input : {"  Example.COM.  ", "https://Пример.рф/путь", "1.2.3.999", "www.пример.com"}) {
        const std::string once = SiteDomain::normalize(input);
        EXPECT_EQ(SiteDomain::normalize(once), once) << input;
    }
}

TEST(SiteDomainMatches, ComparesLabelsIgnoringCase) {
    struct Row {
        std::string_view host;
        std::string_view suffix;
        bool expected;
    };
    for (const Row& row : {Row{"example.com", "example.com", true}, Row{"Mail.Example.COM", "example.com", true},
                           Row{"a.b.example.com", "EXAMPLE.com", true}, Row{"notexample.com", "example.com", false},
                           Row{"example.com", "mail.example.com", false}, Row{"example.com.evil", "example.com", false},
                           Row{"xexample.com", "example.com", false}}) {
        EXPECT_EQ(SiteDomain::matches(row.host, row.suffix), row.expected) << row.host << " / " << row.suffix;
    }
}

}  // namespace
}  // namespace zavo
