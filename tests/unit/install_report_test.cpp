/*
 * Checks that the installer's digest comparison ignores hex case and one lower-case `sha256:`
 * prefix but nothing else. It also checks that an install report becomes compact JSON with its
 * members in declaration order.
 */
#include <gtest/gtest.h>

#include "updater/install/install.hpp"

using namespace orvalis;

TEST(InstallDigest, Comparison) {
    const std::string d = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = d;
    // An upper-case copy of the same digest, to check that hex case does not matter with or
    // without the prefix.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string expected;
        bool match;
    } cases[] = {
        {d, true},
        {"sha256:" + d, true},
        {"sha256:" + upper, true},
        {upper, true},
        {"SHA256:" + d, false},  // only the lower-case prefix is removed
        {"sha256:sha256:" + d, false},
        {"", false},
        {"sha256:", false},
        {" " + d, false},
        {d.substr(0, 63), false},
        {d.substr(0, 63) + "g", false},
    };
    for (const auto& c : cases) EXPECT_EQ(install::digest_matches(c.expected, d), c.match) << c.expected;
    // Two empty digests do not match, so an empty expected value never passes.
    EXPECT_FALSE(install::digest_matches("", ""));
    EXPECT_EQ(install::without_sha256_prefix("sha256:abc"), "abc");
    EXPECT_EQ(install::without_sha256_prefix("sha25"), "sha25");
}

TEST(InstallReportRecord, CompactJsonInOrder) {
    install::InstallReport r{
        "2.0", {"Configuration lue", "Backup MySQL OK (/tmp/b)"}, "/tmp/b", 1234, "Mise à jour appliquée avec succès."};
    EXPECT_EQ(to_compact(install::to_json(r)),
              R"j({"version":"2.0","etapes":["Configuration lue","Backup MySQL OK (/tmp/b)"],"backup_mysql":"/tmp/b",)j"
              R"j("duree_ms":1234,"message":"Mise à jour appliquée avec succès."})j");
    // An absent backup path is written as null rather than left out.
    r.backup_mysql.reset();
    EXPECT_NE(to_compact(install::to_json(r)).find(R"("backup_mysql":null)"), std::string::npos);
}
