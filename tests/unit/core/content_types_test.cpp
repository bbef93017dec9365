/*
 * Builds content type tables from settings and looks names up in them, comparing the answers with
 * the expected types. An empty answer means that the name is not listed. One test supplies its own
 * extensions, the other takes the built-in list.
 */
#include "core/content_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumbra {
namespace {

// A failed build is recorded as a test failure and an empty table is returned, so the caller's
// lookups still run.
ContentTypeTable table(ContentTypeSetting s) {
    auto t = ContentTypeTable::build(s);
    EXPECT_TRUE(t) << t.error().message;
    return t ? std::move(*t) : ContentTypeTable{};
}

TEST(ContentTypes, ByTheLastElementsExtension) {
    ContentTypeSetting s;
    // Keys may come with or without the leading dot and in mixed case. "x.tar.gz" ends in two
    // listed extensions and gets the longer one's type, while "x.old.gz" falls back to ".gz".
    s.byExtension = {{".txt", "text/plain; charset=utf-8"},
                     {"PNG", "image/png"},
                     {".Tar.GZ", "application/x-tar+gzip"},
                     {".gz", "application/gzip"}};
    const ContentTypeTable t = table(s);
    struct Case {
        const char* name; // lower-cased, as the handler has it
        const char* want; // empty: not listed
    };
    const Case kCases[] = {
        {"readme.txt", "text/plain; charset=utf-8"},
        {"docs/readme.txt", "text/plain; charset=utf-8"},
        {"maps/e1m1.png", "image/png"},
        {"a.b.png", "image/png"},
        {".txt", "text/plain; charset=utf-8"},
        {"x.tar.gz", "application/x-tar+gzip"},
        {"x.gz", "application/gzip"},
        {"x.old.gz", "application/gzip"},
        {"txt", ""},
        {"readme.txt/", ""},
        {"dir.txt/readme", ""},
        {"readme.txt.bak", ""},
        {"readme.", ""},
        {"readme.tx", ""},
        {"readme.txtx", ""},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.find(c.name), c.want);
    }
    EXPECT_EQ(ContentTypeTable{}.find("a.txt"), "") << "an empty table lists nothing";
}

TEST(ContentTypes, DefaultIsTheBuiltInTable) {
    ContentTypeSetting s;
    s.table = "default";
    const ContentTypeTable t = table(s);
    // Keeps the loop below from passing on an empty list.
    ASSERT_GT(builtinContentTypes().size(), 20u);
    for (const auto& e : builtinContentTypes()) {
        SCOPED_TRACE(std::string(e.extension));
        // Built-in extensions are stored without the dot, so it is added here.
        EXPECT_EQ(t.find("dir/name." + std::string(e.extension)), e.type);
    }
    EXPECT_EQ(t.find("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.find("notes.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(t.find("maps/e1m1.bsp"), "") << "unknown extensions keep ContentType";
}

} // namespace
} // namespace lumbra
