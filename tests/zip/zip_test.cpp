/*
 * Tests UnzipToFolder on archives the tests build with libarchive, and on one made by the zip tool
 * when it is installed. WriteZip turns a list of ZipEntry values into a zip file, UnzipToFolder
 * extracts it, and Snapshot maps the resulting tree to path-to-content strings, so whole trees
 * compare with one equality. Each test runs in the ZipTest sandbox, where SetUp makes a work
 * folder and a sibling outside folder holding keep.txt. Tests of hostile entries snapshot the
 * whole sandbox, minus the extraction folder, before and after extracting, so any write outside
 * that folder shows up as a difference.
 */
#include "app/Zip.h"

#include "tests/support/Sandbox.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ombra::test::ReadFile;
using ombra::test::WriteFile;

namespace {

// Written as the modification time of every entry; the first test reads it back from an extracted
// file to check that times are restored.
constexpr time_t kEntryTime = 1600000000;

// One archive entry: type is AE_IFREG, AE_IFDIR or AE_IFLNK, data is used only for files and
// target only for symlinks.
struct ZipEntry {
    std::string path;
    mode_t type = AE_IFREG;
    std::string data;   // contents of a file
    std::string target; // target of a symlink
    mode_t perm = 0644;
};

ZipEntry File(std::string path, std::string data, mode_t perm = 0644) {
    return {std::move(path), AE_IFREG, std::move(data), "", perm};
}
ZipEntry Dir(std::string path, mode_t perm = 0755) {
    return {std::move(path), AE_IFDIR, "", "", perm};
}
ZipEntry Link(std::string path, std::string target) {
    // Symlinks always get 0777, the usual mode of a link.
    return {std::move(path), AE_IFLNK, "", std::move(target), 0777};
}

// Writes the entries as they are, names included: the writer does not clean
// up "..", absolute paths or symlink targets, which is what lets the tests
// build hostile archives.
void WriteZip(const fs::path& file, const std::vector<ZipEntry>& entries, bool stored = false) {
    // ASSERT_EQ in this void helper returns from the helper only, so a setup failure ends the
    // write and the calling test then fails on the missing or short archive.
    archive* zip = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(zip), ARCHIVE_OK);
    if (stored) {
        // Stored entries keep their bytes unchanged in the archive, which lets the damaged-data
        // case find and alter a file's content in place.
        ASSERT_EQ(archive_write_set_options(zip, "zip:compression=store"), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(zip, file.c_str()), ARCHIVE_OK);
    for (const ZipEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        archive_entry_set_mtime(entry, kEntryTime, 0);
        // Only regular files carry a size; folders and links have no data.
        if (e.type == AE_IFREG) {
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.target.c_str());
        }
        // EXPECT rather than ASSERT, so one refused header is reported with its path and the
        // remaining entries are still written.
        EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << e.path;
        // An empty file such as zero.txt gets a header and no data call.
        if (!e.data.empty()) {
            EXPECT_EQ(archive_write_data(zip, e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    EXPECT_EQ(archive_write_close(zip), ARCHIVE_OK);
    archive_write_free(zip);
}

// Every file, folder and symlink under root (symlinks not followed), by path
// relative to root, described with its contents or target. The subtree at
// skip is left out.
std::map<std::string, std::string> Snapshot(const fs::path& root, const fs::path& skip = {}) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        // The iterator yields root joined with each relative path, so skip matches only when it is
        // spelled the same way, as root / "out" is in the tests. The skipped entry itself is not
        // recorded either.
        if (!skip.empty() && path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // For example root/docs/deep becomes the key "docs/deep".
        const std::string key = path.lexically_relative(root).string();
        // The symlink test comes first because is_directory follows links, so a link to a folder
        // would otherwise be recorded as "dir".
        if (it->is_symlink()) {
            tree[key] = "link:" + fs::read_symlink(path).string();
        } else if (it->is_directory()) {
            tree[key] = "dir";
        } else if (it->is_regular_file()) {
            tree[key] = "file:" + ReadFile(path);
        } else {
            tree[key] = "other";
        }
    }
    return tree;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    // lstat, so a symlink reports its own mode and not its target's.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

class ZipTest : public ombra::test::SandboxTest {
protected:
    void SetUp() override {
        m_work = m_sandbox.Root() / "work";
        m_outside = m_sandbox.Root() / "outside";
        fs::create_directories(m_work);
        fs::create_directories(m_outside);
        // Gives the outside folder content, so an escaped write or a replaced folder changes the
        // sandbox snapshot.
        WriteFile(m_outside / "keep.txt", "keep");
        m_zip = m_work / "in.zip";
    }

    fs::path m_work;
    fs::path m_outside;
    fs::path m_zip;
};

TEST_F(ZipTest, ExtractsFilesFoldersAndSymlinksExactly) {
    std::string binary;
    // All 256 byte values, so any text conversion or truncation at a zero byte changes the
    // extracted file.
    for (int i = 0; i < 256; ++i) {
        binary += static_cast<char>(i);
    }
    // Only docs/ is listed as a folder: docs/deep and docs/deep/er appear in the expected tree
    // solely because the extractor must create missing parents.
    WriteZip(m_zip, {
                        File("readme.txt", "hello\n"),
                        Dir("docs/"),
                        File("docs/deep/er/data.bin", binary),
                        Dir("empty/"),
                        File("zero.txt", ""),
                        File("bin/tool", "#!tool", 0755),
                        File("bin/privileged", "x", 04755),
                        Dir("locked/", 0),
                        Link("docs/readme", "../readme.txt"),
                        Link("shortcut", "docs/deep"),
                    });
    // Neither the folder nor its parent exists yet.
    const fs::path folder = m_work / "new/target";

    std::string error;
    ASSERT_EQ(UnzipToFolder(m_zip, folder, &error), UNZIP_OK) << error;

    const std::map<std::string, std::string> expected = {
        {"readme.txt", "file:hello\n"},
        {"docs", "dir"},
        {"docs/deep", "dir"},
        {"docs/deep/er", "dir"},
        {"docs/deep/er/data.bin", "file:" + binary},
        {"empty", "dir"},
        {"zero.txt", "file:"},
        {"bin", "dir"},
        {"bin/tool", "file:#!tool"},
        {"bin/privileged", "file:x"},
        {"locked", "dir"},
        {"docs/readme", "link:../readme.txt"},
        {"shortcut", "link:docs/deep"},
    };
    // Exact map equality also rejects any extra file the extractor might leave behind.
    EXPECT_EQ(Snapshot(folder), expected);

    EXPECT_NE(ModeOf(folder / "bin/tool") & S_IXUSR, 0u);
    // A download never makes a set-user-id program.
    EXPECT_EQ(ModeOf(folder / "bin/privileged") & (S_ISUID | S_ISGID | S_ISVTX), 0u);
    // We must still be able to fill and remove a folder the archive locks.
    EXPECT_EQ(ModeOf(folder / "locked") & S_IRWXU, static_cast<mode_t>(S_IRWXU));

    struct stat st {};
    // stat follows symlinks, but readme.txt is a regular file, so its own time is read.
    ASSERT_EQ(stat((folder / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kEntryTime);
}

TEST_F(ZipTest, MissingOrDamagedArchiveFails) {
    const std::string payload(4096, 'P');
    const fs::path good = m_work / "good.zip";
    // Stored, so each 4096-byte payload appears verbatim in the archive bytes.
    WriteZip(good, {File("a.txt", payload), File("b.txt", payload)}, /*stored=*/true);
    const std::string goodBytes = ReadFile(good);
    ASSERT_FALSE(goodBytes.empty());
    std::string badCrc = goodBytes;
    // Changes a byte 100 bytes into the first payload run, which is a.txt's data, so the archive's
    // structure stays intact while its CRC no longer matches.
    badCrc[badCrc.find(payload) + 100] = 'Q';

    const struct {
        const char* name;
        std::optional<std::string> bytes; // nullopt: no file at all
        int code;                         // 0: any failure will do
    } cases[] = {
        {"missing", std::nullopt, UNZIP_CANNOT_OPEN},
        {"empty", "", 0},
        {"not a zip", std::string(1000, 'x'), 0},
        {"truncated", goodBytes.substr(0, goodBytes.size() / 2), 0},
        {"damaged data", badCrc, UNZIP_BAD_ARCHIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own archive name and output folder, so the cases do not see one
        // another's files.
        const fs::path zip = m_work / (std::string(c.name) + ".zip");
        if (c.bytes) {
            WriteFile(zip, *c.bytes);
        }
        std::string error;
        const int result = UnzipToFolder(zip, m_work / (std::string(c.name) + ".out"), &error);
        EXPECT_NE(result, UNZIP_OK);
        // A code of 0 accepts any failure, as the empty, garbage and truncated inputs may be
        // refused at different stages.
        if (c.code != 0) {
            EXPECT_EQ(result, c.code);
        }
        EXPECT_FALSE(error.empty());
    }

    // And a folder that cannot be made: a file is in the way.
    WriteFile(m_work / "file", "x");
    // The parent of the target is a regular file, so the folder cannot be made.
    EXPECT_EQ(UnzipToFolder(good, m_work / "file/out"), UNZIP_CANNOT_CREATE_FOLDER);
    // The target itself is a regular file.
    EXPECT_EQ(UnzipToFolder(good, m_work / "file"), UNZIP_CANNOT_CREATE_FOLDER);
}

// Each hostile archive starts with a harmless entry, then tries to reach out
// of the folder. Nothing outside the folder may change.
TEST_F(ZipTest, RefusesEntriesThatReachOutsideTheFolder) {
    const std::string outside = m_outside.string();
    const struct {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"dot-dot path", {File("../escaped.txt", "x")}},
        {"dot-dot inside a path", {File("sub/../../escaped.txt", "x")}},
        {"absolute path", {File((m_sandbox.Root() / "escaped.txt").string(), "x")}},
        {"absolute symlink, then a file through it",
         {Link("link", outside), File("link/escaped.txt", "x")}},
        {"symlink to a parent's file", {Link("up", "../escaped.txt")}},
        {"symlink climbing from a subfolder, then a file through it",
         {Link("sub/up", "../../outside"), File("sub/up/escaped.txt", "x")}},
        {"symlink stepping up after a name", {Link("loop", "sub/../../outside")}},
        // "here" is the folder itself, so "here/.." is its parent.
        {"symlink stepping up through another symlink",
         {Link("here", "."), Link("there", "here/../outside")}},
        {"symlink replacing the folder", {Link(".", outside)}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered folder per case keeps one case's extraction from affecting the next.
        const fs::path caseDir = m_work / std::to_string(index++);
        const fs::path folder = caseDir / "out";
        const fs::path zip = caseDir / "in.zip";
        fs::create_directories(caseDir);
        // The harmless entry comes first, so the checks below can see that extraction stopped only
        // at the hostile entry.
        std::vector<ZipEntry> entries = {File("first.txt", "1")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        WriteZip(zip, entries);
        // Taken before the folder exists, and with the folder left out afterwards, so only changes
        // elsewhere in the sandbox count.
        const auto before = Snapshot(m_sandbox.Root(), folder);

        std::string error;
        EXPECT_EQ(UnzipToFolder(zip, folder, &error), UNZIP_UNSAFE_ENTRY) << error;

        EXPECT_EQ(Snapshot(m_sandbox.Root(), folder), before);
        // Extraction stopped at the hostile entry; earlier ones stay.
        EXPECT_EQ(ReadFile(folder / "first.txt"), "1");
    }
}

// A symlink that was in the folder before (from an earlier run, or planted)
// must not be written through either.
TEST_F(ZipTest, DoesNotWriteThroughASymlinkAlreadyInTheFolder) {
    const fs::path folder = m_work / "out";
    fs::create_directories(folder);
    // The symlink is placed before extraction, so the extractor meets an existing link, not one
    // from the archive.
    fs::create_directory_symlink(m_outside, folder / "plant");
    WriteZip(m_zip, {File("plant/escaped.txt", "x")});
    const auto before = Snapshot(m_sandbox.Root(), folder);

    std::string error;
    EXPECT_NE(UnzipToFolder(m_zip, folder, &error), UNZIP_OK);
    EXPECT_EQ(Snapshot(m_sandbox.Root(), folder), before);
    // The text for the log names the entry as the archive has it.
    EXPECT_NE(error.find("plant/escaped.txt"), std::string::npos) << error;
}

// Only the archive's part of a path is checked for symlinks; the folder the
// caller chose may well be reached through one.
TEST_F(ZipTest, ExtractsIntoAFolderReachedThroughASymlink) {
    fs::create_directories(m_work / "real");
    fs::create_directory_symlink(m_work / "real", m_work / "alias");
    WriteZip(m_zip, {File("a/b.txt", "b")});

    std::string error;
    ASSERT_EQ(UnzipToFolder(m_zip, m_work / "alias/out", &error), UNZIP_OK) << error;
    // The file must be found through the real path, showing it was written through the alias.
    EXPECT_EQ(ReadFile(m_work / "real/out/a/b.txt"), "b");
}

bool ZipToolInstalled() {
    const char* path = std::getenv("PATH");
    // With PATH unset, the search falls back to /usr/bin and /bin.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        // substr with npos takes the rest of the list, so the last entry needs no trailing colon.
        // For "/a:/b" the loop tries "/a", then "/b", then stops on the empty remainder.
        const fs::path dir(dirs.substr(0, colon));
        // Empty entries, as in "a::b", are skipped.
        if (!dir.empty() && access((dir / "zip").c_str(), X_OK) == 0) {
            return true;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return false;
}

TEST_F(ZipTest, ExtractsAnArchiveMadeByTheZipTool) {
    if (!ZipToolInstalled()) {
        GTEST_SKIP() << "the zip tool is not installed";
    }
    const fs::path source = m_work / "source";
    fs::create_directories(source / "nested/deeper");
    fs::create_directories(source / "empty");
    WriteFile(source / "top.txt", "top");
    WriteFile(source / "nested/deeper/big.txt", std::string(100000, 'z') + "end");
    // The path resolves to source/link, so the relative target top.txt points at source/top.txt.
    fs::create_symlink("top.txt", source / "nested/../link");
    const fs::path made = m_work / "made.zip";
    // -r recurses, -y stores symlinks as links instead of their targets, and running from inside
    // source with "." makes every entry name relative.
    const std::string command =
        "cd '" + source.string() + "' && zip -q -r -y '" + made.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const fs::path folder = m_work / "out";
    std::string error;
    ASSERT_EQ(UnzipToFolder(made, folder, &error), UNZIP_OK) << error;
    // made.zip is written to the work folder rather than into source, so it does not appear in the
    // source snapshot.
    EXPECT_EQ(Snapshot(folder), Snapshot(source));
}

} // namespace
