// The page template's own substitution.
#include "web/page_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Supplies six arguments, with some values repeated, to whatever template text a test gives.
std::string fill(const std::string& text)
{
    const std::string_view args[] = {"/clips/", "/src", "/clips/", "<table></table>", "UNKNOWN", "UNKNOWN"};
    return fill_template(text, args, std::size(args));
}

TEST(FillTemplate, ReplacesPlaceholdersInOrder)
{
    EXPECT_EQ(fill("<title>%s</title>%s|%s<main>%s</main>%s %s"),
              "<title>/clips/</title>/src|/clips/<main><table></table></main>UNKNOWN UNKNOWN");
}

TEST(FillTemplate, CopiesEverythingElse)
{
    // Only %s and %% are special. Other letters after a percent sign, and a percent sign at the
    // very end, stay as they are.
    EXPECT_EQ(fill("width: 100%%; %d %n %x %"), "width: 100%; %d %n %x %");
    EXPECT_EQ(fill("%%s"), "%s");
    EXPECT_EQ(fill(""), "");
}

TEST(FillTemplate, ArgumentsAreNeverReadAsFormats)
{
    const std::string_view args[] = {"%s%n%%", "x"};
    EXPECT_EQ(fill_template("[%s][%s]", args, 2), "[%s%n%%][x]");
}

TEST(FillTemplate, PlaceholdersPastTheArgumentsStayEmpty)
{
    // Eight placeholders meet six arguments, so the last two vanish and the text after them is
    // kept.
    EXPECT_EQ(fill("%s%s%s%s%s%s%s%s!"), "/clips//src/clips/<table></table>UNKNOWNUNKNOWN!");
}

}  // namespace
