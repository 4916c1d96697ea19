// The rules that map virtual paths to real paths, containers and generated
// files, with the source directory at /src.
#include "render/mount_state.h"
#include "render/namespace.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Path rules are checked here mostly as tables: a virtual path or name goes into a function under
// test and the string that comes back is compared with the row's expected text. Tests that need a
// mount share a fixture whose source directory is set before each body runs. Results that arrive
// as raw allocated strings are either wrapped in an owner that frees them, or freed by hand after
// the comparison. The owner also turns a null result into an empty optional, so that a table can
// expect a refusal just as it expects a path.
struct heap {
    char* p;
    // Takes over the pointer, which must be null or come from malloc, as the destructor hands it
    // to free. Keep one owner for each pointer: a copied heap would free it a second time.
    explicit heap(char* text) : p(text) {}
    ~heap() { std::free(p); }
    // Copies the text, so the result may outlive the heap. Null has to be tested first, because
    // building a std::string from a null pointer is undefined.
    std::optional<std::string> value() const { return p ? std::optional<std::string>(p) : std::nullopt; }
};

class NamespaceTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so a body may change the settings of ms
    // without touching the next test.
    void SetUp() override { ms.settings.rvf_path = "/src"; }

    mount_state ms;
};

TEST(HasSuffix, IgnoresCaseAndNeedsRoom)
{
    EXPECT_TRUE(has_suffix("A.rvf", ".RVF"));
    EXPECT_TRUE(has_suffix("A.RVF", ".RVF"));
    EXPECT_TRUE(has_suffix(".RVF", ".rvf"));
    EXPECT_FALSE(has_suffix("", ".RVF"));
    // Two characters cannot hold a four-character suffix; the length has to be compared before any
    // step back from the end.
    EXPECT_FALSE(has_suffix("VF", ".RVF"));
    // The suffix must end the name: the last four characters here are "RVF2".
    EXPECT_FALSE(has_suffix("A.RVF2", ".RVF"));
}

struct join_case {
    const char* base;
    const char* name;
    const char* joined;
};

class JoinPath : public ::testing::TestWithParam<join_case> {};

TEST_P(JoinPath, PutsExactlyOneSeparator)
{
    heap joined(join_path(GetParam().base, GetParam().name));
    EXPECT_EQ(joined.value(), std::string(GetParam().joined));
}

// Only a forward slash counts as a separator. Slashes at the joint, on either side or both, become
// one, while the backslashes in "/src\" and "\a" stay and still get a slash between them.
INSTANTIATE_TEST_SUITE_P(Cases, JoinPath,
                         ::testing::Values(join_case{"/src", "a", "/src/a"},
                                           join_case{"/src/", "a", "/src/a"},
                                           join_case{"/src/", "/a", "/src/a"},
                                           join_case{"/src", "/a", "/src/a"},
                                           join_case{"/src\\", "\\a", "/src\\/\\a"},
                                           join_case{"/src", "", "/src/"}),
                         [](const testing::TestParamInfo<join_case>& row) {
                             return row_name(row.index, row.param.base, "with", row.param.name);
                         });

struct map_case {
    const char* virtual_path;
    // No value means that the path must be refused, with null from map_real_path.
    std::optional<std::string> real;
};

// NamespaceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MapRealPath : public NamespaceTest, public ::testing::WithParamInterface<map_case> {};

TEST_P(MapRealPath, MapsOrRefuses)
{
    heap real(map_real_path(ms, GetParam().virtual_path));
    EXPECT_EQ(real.value(), GetParam().real) << GetParam().virtual_path;
}

// The sidecar directory swaps only the last extension, always for upper-case .RVD, and keeps the
// stem's case: "a.rvf" gives "a.RVD" and "A.B.RVF" gives "A.B.RVD". Generated extensions matter
// only directly below the container, so "/A.RVF/x.DNG" has no real path but "/A.RVF/sub/x.dng" has
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapRealPath,
    ::testing::Values(
        map_case{"/", std::string("/src/")},
        map_case{"/notes.txt", std::string("/src/notes.txt")},
        // A backslash is an ordinary character of a name, as for the kernel.
        map_case{"\\sub\\notes.txt", std::string("/src/\\sub\\notes.txt")},
        map_case{"/sub\\notes.txt", std::string("/src/sub\\notes.txt")},
        map_case{"/A.RVF", std::string("/src/A.RVF")},
        map_case{"/a.rvf/", std::string("/src/a.rvf")},
        // Generated names at the top of a container directory have no real path.
        map_case{"/A.RVF/A_000001.dng", std::nullopt},
        map_case{"/A.RVF/x.DNG", std::nullopt},
        map_case{"/A.RVF/notes.LOG", std::nullopt},
        map_case{"/A.RVF/A.wav", std::nullopt},
        map_case{"/A.RVF/_PREVIEW.gif", std::nullopt},
        // Everything else in a container directory lives in the sidecar.
        map_case{"/A.RVF/notes.txt", std::string("/src/A.RVD/notes.txt")},
        map_case{"/A.RVF/sub/x.dng", std::string("/src/A.RVD/sub/x.dng")},
        map_case{"/a.rvf/notes.txt", std::string("/src/a.RVD/notes.txt")},
        map_case{"/A.B.RVF/n", std::string("/src/A.B.RVD/n")},
        map_case{"/sub/A.RVF/n", std::string("/src/sub/A.RVD/n")},
        // No "." or ".." component ever reaches a real path.
        map_case{"/..\\..\\etc\\passwd", std::string("/src/..\\..\\etc\\passwd")},
        map_case{"/A.RVF/..\\..\\x", std::string("/src/A.RVD/..\\..\\x")},
        map_case{"/sub/../..", std::nullopt},
        map_case{"/../etc/passwd", std::nullopt},
        map_case{"/./notes.txt", std::nullopt},
        map_case{"/A.RVF/./x", std::nullopt},
        // Names that merely contain dots are ordinary.
        map_case{"/...", std::string("/src/...")},
        map_case{"/..x", std::string("/src/..x")}),
    [](const testing::TestParamInfo<map_case>& row) { return row_name(row.index, row.param.virtual_path); });

// On success both strings belong to the caller, so each is freed before the pointers are used
// again.
TEST_F(NamespaceTest, SplitStopsAtTheFirstContainer)
{
    char *container, *rest;
    ASSERT_TRUE(split_container_path(ms, "/sub/A.RVF/A_000001.dng", &container, &rest));
    EXPECT_STREQ(container, "/src/sub/A.RVF");
    EXPECT_STREQ(rest, "A_000001.dng");
    std::free(container);
    std::free(rest);

    // Repeated slashes count as one, and a path that ends at the container still succeeds.
    ASSERT_TRUE(split_container_path(ms, "//sub//A.RVF", &container, &rest));
    EXPECT_STREQ(container, "/src/sub/A.RVF");
    EXPECT_STREQ(rest, "");
    std::free(container);
    std::free(rest);

    EXPECT_FALSE(split_container_path(ms, "/sub/notes.txt", &container, &rest));
    EXPECT_FALSE(split_container_path(ms, "/", &container, &rest));
}

TEST_F(NamespaceTest, SourceDirectoryNamedLikeAContainerIsNoContainer)
{
    // The source directory itself ends in .RVF here. Only components of the virtual path may be
    // taken for containers; otherwise every file of this mount would be sent to a sidecar
    // directory.
    ms.settings.rvf_path = "/media/CARD.RVF";
    char *container, *rest;
    EXPECT_FALSE(split_container_path(ms, "/notes.txt", &container, &rest));
    heap real(map_real_path(ms, "/notes.txt"));
    EXPECT_EQ(real.value(), std::string("/media/CARD.RVF/notes.txt"));
}

struct find_case {
    const char* virtual_path;
    std::optional<std::string> container;
};

// As with MapRealPath, the fixture supplies the mount and the interface adds only the row.
class FindContainer : public NamespaceTest, public ::testing::WithParamInterface<find_case> {};

TEST_P(FindContainer, LooksAtTheParent)
{
    heap found(find_container(ms, GetParam().virtual_path));
    EXPECT_EQ(found.value(), GetParam().container) << GetParam().virtual_path;
}

// A container asked for directly is its own answer, with no parent needed. A name starting with
// "._" finds none even inside a container, and a ".." component refuses the path although "B.RVF"
// follows it. With backslashes the whole text is one name at the top, so it has no container as
// parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindContainer,
    ::testing::Values(find_case{"/A.RVF/A_000001.dng", std::string("/src/A.RVF")},
                      find_case{"/sub/b.rvf/_PREVIEW.gif", std::string("/src/sub/b.rvf")},
                      find_case{"\\A.RVF\\A.wav", std::nullopt},
                      find_case{"/A.RVF", std::string("/src/A.RVF")},
                      find_case{"/A.RVF/._A_000001.dng", std::nullopt},
                      find_case{"/sub/A_000001.dng", std::nullopt},
                      find_case{"/A_000001.dng", std::nullopt},
                      find_case{"/A.RVF/../B.RVF/x.dng", std::nullopt}),
    [](const testing::TestParamInfo<find_case>& row) { return row_name(row.index, row.param.virtual_path); });

TEST_F(NamespaceTest, DisplayNameIsTheBaseName)
{
    char* name;
    // The display name stops at the first dot, unlike the sidecar directory, which drops only the
    // last extension: "A.B.RVF" shows as "A".
    ASSERT_TRUE(container_display_name(ms, "/src/A.B.RVF", &name));
    EXPECT_STREQ(name, "A");
    std::free(name);
    ASSERT_TRUE(container_display_name(ms, "/src/clips/M27-1234.rvf", &name));
    EXPECT_STREQ(name, "M27-1234");
    std::free(name);
    EXPECT_FALSE(container_display_name(ms, "/src/notes.txt", &name));
}

TEST(FrameNumberOf, ReadsTheSixDigitsBeforeTheLastDot)
{
    EXPECT_EQ(frame_number_of("A_000123.dng"), 123);
    // Seven digits stand before the dot; only the last six count, so the leading 1 is lost.
    EXPECT_EQ(frame_number_of("A_1234567.dng"), 234567);
    // Fewer than six characters before the dot give 0 and not a read before the start of the name.
    EXPECT_EQ(frame_number_of("B.dng"), 0);
    EXPECT_EQ(frame_number_of("ABCDEF.dng"), 0);
    // The six characters are "00012x"; the number ends at the first non-digit, which leaves 12.
    EXPECT_EQ(frame_number_of("A_00012x.dng"), 12);
    EXPECT_EQ(frame_number_of("M27-1234_1_2016-02-27_0001_C0000_000042.dng"), 42);
}

TEST_F(NamespaceTest, SidecarOfAContainerIsUpperCase)
{
    heap sidecar(sidecar_dir_of("/src/clips/a.rvf"));
    EXPECT_EQ(sidecar.value(), std::string("/src/clips/a.RVD"));
}

struct rename_case {
    const char* name;
    const char* renamed;
};

class RenameAfterDisplay : public ::testing::TestWithParam<rename_case> {};

// Sidecars named after a generated file of A are renamed to B.
TEST_P(RenameAfterDisplay, RenamesOnlyNamesOfGeneratedFiles)
{
    EXPECT_EQ(rename_after_display(GetParam().name, "A", "B_1_2016-02-27_0001_C0000"), GetParam().renamed)
        << GetParam().name;
}

// A name is renamed when the old display is followed by a dot and an extension, or by an
// underscore, exactly six digits, a dot and an extension. Five or seven digits, a letter among
// them, or nothing after the dot keep the name, and so does a display in another case, such as "a"
// for "A". Only the display part is replaced; number and extensions are carried over.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameAfterDisplay,
    ::testing::Values(rename_case{"A_000001.dng.xmp", "B_1_2016-02-27_0001_C0000_000001.dng.xmp"},
                      rename_case{"A_000001.dng.pp3", "B_1_2016-02-27_0001_C0000_000001.dng.pp3"},
                      rename_case{"A_123456.xmp", "B_1_2016-02-27_0001_C0000_123456.xmp"},
                      rename_case{"A.wav.xmp", "B_1_2016-02-27_0001_C0000.wav.xmp"},
                      rename_case{"A.xmp", "B_1_2016-02-27_0001_C0000.xmp"},
                      // Not named after a generated file: kept as it is.
                      rename_case{"A", "A"},
                      rename_case{"A.", "A."},
                      rename_case{"A_000001.", "A_000001."},
                      rename_case{"A_00001.dng.xmp", "A_00001.dng.xmp"},
                      rename_case{"A_0000012.dng.xmp", "A_0000012.dng.xmp"},
                      rename_case{"A_00000x.dng.xmp", "A_00000x.dng.xmp"},
                      rename_case{"AB_000001.dng.xmp", "AB_000001.dng.xmp"},
                      rename_case{"a_000001.dng.xmp", "a_000001.dng.xmp"},
                      rename_case{"notes.txt", "notes.txt"},
                      rename_case{"_PREVIEW.gif.xmp", "_PREVIEW.gif.xmp"}),
    [](const testing::TestParamInfo<rename_case>& row) { return row_name(row.index, row.param.name); });

TEST(RenameAfterDisplay, ANameOfTheLongerDisplayIsNotTakenForAFrameOfTheShorter)
{
    // Kept under the resolve name by an earlier version: the base name is a
    // prefix of it, but what follows is no frame number.
    EXPECT_EQ(rename_after_display("B_1_2016-02-27_0001_C0000_000001.dng.xmp", "B", "X"),
              "B_1_2016-02-27_0001_C0000_000001.dng.xmp");
    // Equal old and new displays give back the same name.
    EXPECT_EQ(rename_after_display("B_000001.dng.xmp", "B", "B"), "B_000001.dng.xmp");
    EXPECT_EQ(rename_after_display("B_000001.dng.xmp", "", "X"), "B_000001.dng.xmp");
}

TEST(ContainerBaseName, CutsAtTheFirstDot)
{
    // Directories are dropped before the cut at the first dot.
    EXPECT_EQ(container_base_name("/src/clips/A.B.RVF"), "A");
    EXPECT_EQ(container_base_name("/src/M27-1234.rvf"), "M27-1234");
    // With neither slash nor dot the whole text is the base name.
    EXPECT_EQ(container_base_name("NODOT"), "NODOT");
}

TEST_F(NamespaceTest, SidecarsKeepTheirNameUnderTheDefaultScheme)
{
    // Without the resolve names the display name is the base name: nothing
    // is renamed, and no recording is read to find out.
    auto none = [](const std::string&) { return false; };
    EXPECT_EQ(sidecar_stored_name(ms, "/src/A.RVF", "A_000001.dng.xmp", none), "A_000001.dng.xmp");
    // With this scheme set and the callback answering false, the name still comes back unchanged.
    ms.settings.name_scheme = 2;
    EXPECT_EQ(sidecar_stored_name(ms, "/src/A.B.RVF", "A_000001.dng.xmp", none), "A_000001.dng.xmp");
}

}  // namespace
