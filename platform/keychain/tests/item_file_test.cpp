/*
 * Checks the item file format from both sides: what encode() writes decodes to an equal item, and
 * damaged or foreign bytes give nullopt. It also pins the shape of the derived file names. These
 * tests work on strings in memory and touch no files.
 */
#include "zavo/keychain/item_file.hpp"

#include <gtest/gtest.h>

namespace zavo::keychain {
namespace {

TEST(ItemFile, RoundTripsAndKeepsTheDataVerbatimAtTheEnd) {
    // The data mixes line feeds, a NUL and a byte that is not UTF-8. The explicit length is needed
    // because of the NUL; its 24 bytes are the 23 written ones and the literal's own terminator.
    const ItemFile item{"svc", "user/501/profile/x", std::nullopt,
                        Access{"Velkora VPN profile", {"/usr/libexec/zavo/zavo-packet-tunnel"}},
                        std::string("[Interface]\nключ\n\0\xff", 24)};
    const auto bytes = item.encode();
    EXPECT_TRUE(bytes.starts_with("ZKC1\n{"));
    EXPECT_TRUE(bytes.ends_with(item.data));
    EXPECT_EQ(ItemFile::decode(bytes), item);

    // The line feed in the service is escaped inside the JSON, so it cannot be taken for the end
    // of the attribute line. Empty data makes that line end the last byte of the file.
    const ItemFile legacy{"svc\n\"quoted\"", "acc", std::string("TEAM.group"), std::nullopt, ""};
    EXPECT_EQ(ItemFile::decode(legacy.encode()), legacy);
}

TEST(ItemFile, RefusesAnythingElse) {
    // The cases fail at different checks: "ZKC1" lacks the line feed of the magic, "ZKC1\n" passes
    // the magic but has no attribute line, and the numeric service fails the string test.
    const std::vector<std::string> bad = {
        "",
        "ZKC1",
        "ZKC1\n",
        "ZKC2\n{\"class\":\"genp\",\"service\":\"s\",\"account\":\"a\"}\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":\"s\",\"account\":\"a\"}",  // no line end
        "ZKC1\n{\"class\":\"inet\",\"service\":\"s\",\"account\":\"a\"}\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":1,\"account\":\"a\"}\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":\"s\"}\n",
        "ZKC1\n[\"genp\"]\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":\"s\",\"account\":\"a\",\"accessGroup\":5}\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":\"s\",\"account\":\"a\",\"access\":{\"description\":\"d\"}}\n",
        "ZKC1\n{\"class\":\"genp\",\"service\":\"s\",\"account\":\"a\",\"access\":{\"description\":\"d\",\"trustedApplications\":[1]}}\n",
        "ZKC1\n{not json}\n",
    };
    for (const auto& bytes : bad) {
        EXPECT_FALSE(ItemFile::decode(bytes)) << bytes;
    }
}

TEST(ItemFile, NamesAreDigestsThatKeepServiceAndAccountApart) {
    const auto name = itemFileName("com.zavovpn.ZavoMac.system-profile.v1", "user/501/profile/x");
    EXPECT_EQ(name.size(), 64u + 5u);
    // Position 64 is the dot, so the 64 characters before it are all lowercase hex.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_TRUE(name.ends_with(".item"));
    EXPECT_NE(itemFileName("a", "bc"), itemFileName("ab", "c"));
    EXPECT_EQ(itemFileName("../../etc", "passwd").find('/'), std::string::npos);
}

}  // namespace
}  // namespace zavo::keychain
