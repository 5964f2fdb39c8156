// The download's loader and packer: a packed folder starts as its program,
// unpacked once into the user's private cache and checked cheaply after
// that, and a damaged or crafted payload never writes outside its folder.
#include "package/PackageFormat.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

// The program every fixture folder starts: it shows what it was given and
// exits with the code it is told.
const char kEntryScript[] = "#!/bin/sh\n"
                            "printf 'setup=%s\\n' \"$OMBRA_SETUP_FILE\"\n"
                            "printf 'self=%s\\n' \"$0\"\n"
                            "for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
                            "exit \"${LOADER_TEST_EXIT:-0}\"\n";

using Outcome = ToolResult;

// A record stream as the packer writes it, for payloads the packer would
// never make.
class Stream {
public:
    // The header is value-initialised, so every field this constructor leaves unset is zero. The
    // magic is copied without a terminator. Index and count are taken as given, so a test can
    // build frames that are out of order or that claim a different total than the streams it
    // passes.
    Stream(uint32_t index, uint32_t count) {
        OmbraStreamHeader header{};
        std::memcpy(header.magic, OMBRA_STREAM_MAGIC, OMBRA_STREAM_MAGIC_SIZE);
        header.frame_index = index;
        header.frame_count = count;
        Put(header);
    }
    // Folder records are always mode 0755 with size zero, so no data follows their name in the
    // stream.
    Stream& Folder(const std::string& name) { return Record(OMBRA_RECORD_DIRECTORY, name, 0755); }
    // The record declares data.size() as its size and the bytes follow the name directly. This is
    // the only builder path where the declared size matches the data that follows.
    Stream& File(const std::string& name, const std::string& data, uint32_t mode = 0644) {
        Record(OMBRA_RECORD_FILE, name, mode, data.size());
        m_bytes += data;
        return *this;
    }
    // Writes the fixed record and then the name, with no terminator and no data. Because size is
    // taken separately, a test can declare a size that has no bytes behind it, as the "huge size"
    // case does with 2^62. The name length is narrowed to 16 bits.
    Stream& Record(uint8_t type, const std::string& name, uint32_t mode, uint64_t size = 0) {
        OmbraRecord record{};
        record.type = type;
        record.name_length = static_cast<uint16_t>(name.size());
        record.mode = mode;
        record.size = size;
        Put(record);
        m_bytes += name;
        return *this;
    }
    // The end record has an empty name and size zero. A frame without one is expected to be
    // refused as damaged.
    Stream& End() { return Record(OMBRA_RECORD_END, "", 0); }
    // Returns a copy, so a builder can still be extended after its bytes are taken.
    std::string Bytes() const { return m_bytes; }

private:
    // Appends the object's raw in-memory bytes, padding included, in host byte order. This matches
    // the layout of the packer's own structs only because the same header types are used.
    template <typename T>
    void Put(const T& value) {
        m_bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // Grows only by appending: header first, then records and their names and data, in call order.
    std::string m_bytes;
};

// Every path below root, except below the folders in skip.
std::set<std::string> Tree(const fs::path& root, const std::vector<fs::path>& skip = {}) {
    // Each entry is stored relative to root, so trees under two different roots can be compared
    // directly.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // A skip entry matches only if it equals the iterator's path exactly, which the iterator
        // builds by joining root with each name. Skipped folders are neither listed nor entered.
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
            // Stops the iterator from descending into the skipped folder. The continue then also
            // keeps the folder's own name out of the set.
            it.disable_recursion_pending();
            continue;
        }
        paths.insert(fs::relative(it->path(), root).string());
    }
    return paths;
}

// Sorted file names directly inside folder, not recursive.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    // ExpectRefused and the refusal tests depend on this when the setup folder was never created.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before vectors are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symbolic link is reported as a link and not followed. If the call fails, a test
// failure is recorded and a zeroed struct is returned.
struct stat Stat(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class LoaderTest : public SandboxTest {
protected:
    // Each test builds its own work folder and a fresh copy of the fixture folder under the
    // sandbox root.
    void SetUp() override {
        m_work = m_sandbox.Root() / "work";
        fs::create_directories(m_work);
        m_folder = m_work / "folder";
        MakeFolder(m_folder);
    }

    // The default cache location under the sandbox home. Setup() appends the loader's folder name,
    // which is where unpacks land unless XDG_CACHE_HOME points elsewhere.
    fs::path Cache() const { return m_sandbox.Home() / ".cache"; }
    fs::path Setup() const { return Cache() / "ombra-setup"; }

    // The program, a library, a folder of plugins with an empty file, and an
    // empty folder.
    static void MakeFolder(const fs::path& folder) {
        // create_directories also makes lib and share, so the fixture holds two nested folders and
        // one empty leaf folder.
        fs::create_directories(folder / "lib/plugins");
        fs::create_directories(folder / "share/empty");
        WriteFile(folder / "InstallOmbra", kEntryScript);
        // The program is 0755 and the other files are left at 0644.
        // UnpacksIntoThePrivateCacheFolder expects exactly these modes back.
        fs::permissions(folder / "InstallOmbra", fs::perms(0755));
        std::string library;
        // Line i is "library line " plus the digits plus a newline, 15 to 18 bytes. In total that
        // is 150 + 1440 + 15300 + 72000 = 88890 bytes, so truncating the file to 100 bytes is
        // always a visible change.
        for (int i = 0; i < 5000; ++i) {
            library += "library line " + std::to_string(i) + "\n";
        }
        WriteFile(folder / "lib/libthing.so.1", library);
        WriteFile(folder / "lib/plugins/empty.so", "");
    }

    // Every tool and every download run goes through RunTool, with the sandbox's Tmp folder as its
    // second argument.
    Outcome Tool(const std::vector<std::string>& args) { return RunTool(args, m_sandbox.Tmp()); }

    Outcome Pack(const fs::path& folder, const fs::path& out,
                 const std::vector<std::string>& extra = {}) {
        // Packs with the loader as stub, InstallOmbra as the program and level 1. Extra options
        // are inserted before the folder, which must stay the last argument.
        std::vector<std::string> args{PACK_EXE, "--stub",     LOADER_EXE, "--entry", "InstallOmbra",
                                      "--out",  out.string(), "--level",  "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(folder.string());
        return Tool(args);
    }

    // The folder packed once per test.
    fs::path Packed() {
        // The fixed name plus the existence check make repeated calls in one test reuse the first
        // pack. Tests that rewrite this file later are rewriting that shared copy.
        const fs::path run = m_work / "InstallOmbra-test.run";
        if (!fs::exists(run)) {
            const Outcome packed = Pack(m_folder, run);
            // EXPECT rather than ASSERT, so a failed pack is reported and the path is still
            // returned.
            EXPECT_EQ(packed.exitCode, 0) << packed.err;
        }
        return run;
    }

    // A download whose payload is exactly these record streams.
    fs::path PackStreams(const std::vector<std::string>& streams) {
        // Every call writes the same crafted.run and stream-N files, overwriting the previous
        // case's. They exist before the tests snapshot m_work, so they never count as new files.
        const fs::path run = m_work / "crafted.run";
        std::vector<std::string> args{PACK_EXE, "--stub",     LOADER_EXE, "--entry", "InstallOmbra",
                                      "--out",  run.string(), "--level",  "1"};
        for (size_t i = 0; i < streams.size(); ++i) {
            const fs::path file = m_work / ("stream-" + std::to_string(i));
            WriteFile(file, streams[i]);
            // Each --stream file becomes one frame, in the order given. No folder argument is
            // passed, so the payload is exactly these bytes.
            args.push_back("--stream");
            args.push_back(file.string());
        }
        const Outcome packed = Tool(args);
        EXPECT_EQ(packed.exitCode, 0) << packed.err;
        return run;
    }

    // The download is started as its own program: argv[0] is the .run path and args follow
    // unchanged.
    Outcome Start(const fs::path& run, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{run.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Tool(argv);
    }

    // The one unpack in the setup folder.
    fs::path Unpacked() const {
        // Expecting exactly one entry also catches leftovers beside the unpack, such as temporary
        // .unpack- folders or a second version.
        const auto names = Names(Setup());
        EXPECT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        // Returns an empty path rather than reading front() of an empty vector when nothing was
        // unpacked.
        return names.empty() ? fs::path() : Setup() / names.front();
    }

    // A failed start: one line, the exit code of a failed setup, and nothing
    // in the setup folder.
    void ExpectRefused(const Outcome& outcome, const std::string& why) {
        // A refused start exits with 67 and prints one line prefixed with the program name.
        EXPECT_EQ(outcome.exitCode, 67) << outcome.out << outcome.err;
        EXPECT_THAT(outcome.err, StartsWith("InstallOmbra: "));
        EXPECT_THAT(outcome.err, HasSubstr(why));
        // Exactly one newline in stderr means a single message line and no extra output.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        // Without a "setup=" line, the fixture program never ran.
        EXPECT_THAT(outcome.out, Not(HasSubstr("setup=")));
        // An empty setup folder, or a missing one, since Names tolerates that, shows no partial
        // unpack or temporary folder was left behind.
        EXPECT_THAT(Names(Setup()), ::testing::IsEmpty());
    }

    fs::path m_work;
    fs::path m_folder;
};

// The script prints each argument in brackets, so an empty argument, an embedded space and
// non-ASCII bytes all show their exact boundaries. LOADER_TEST_EXIT=42 checks that the program's
// exit code passes through the loader.
TEST_F(LoaderTest, StartsTheProgramWithItsArgumentsAndExitCode) {
    const fs::path run = Packed();
    m_sandbox.SetEnv("LOADER_TEST_EXIT", "42");
    const Outcome outcome = Start(run, {"two words", "", "--flag=1", "\xc3\xbc"});
    EXPECT_EQ(outcome.exitCode, 42) << outcome.err;
    const fs::path folder = Unpacked();
    // OMBRA_SETUP_FILE is expected to be the canonical path of the download, and $0 the program's
    // path inside the unpack folder.
    EXPECT_EQ(outcome.out, "setup=" + fs::canonical(run).string() + "\n" +
                               "self=" + (folder / "InstallOmbra").string() + "\n" +
                               "arg=[two words]\narg=[]\narg=[--flag=1]\narg=[\xc3\xbc]\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(LoaderTest, UnpacksIntoThePrivateCacheFolder) {
    const fs::path run = Packed();
    ASSERT_EQ(Start(run).exitCode, 0);
    // The setup folder must be private to the user: 0700, with no group or other bits and no
    // special bits.
    EXPECT_EQ(Stat(Setup()).st_mode & 07777, 0700u);
    const fs::path folder = Unpacked();
    const std::string id = folder.filename().string();
    // The unpack folder's name is exactly 64 lowercase hex digits.
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    std::set<std::string> expected = Tree(m_folder);
    // The unpack holds every path of the source folder plus the loader's completion marker, and
    // nothing else.
    expected.insert(OMBRA_COMPLETE_MARKER);
    EXPECT_EQ(Tree(folder), expected);
    for (const std::string& name : Tree(m_folder)) {
        SCOPED_TRACE(name);
        const struct stat st = Stat(folder / name);
        const bool isFolder = fs::is_directory(m_folder / name);
        EXPECT_EQ(S_ISDIR(st.st_mode), isFolder);
        // Folders and the program are expected at 0755, and every other file at 0644.
        EXPECT_EQ(st.st_mode & 07777, isFolder || name == "InstallOmbra" ? 0755u : 0644u);
        if (!isFolder) {
            EXPECT_EQ(ReadFile(folder / name), ReadFile(m_folder / name));
        }
    }
}

// Checks where the loader puts its setup folder, given different values of XDG_CACHE_HOME.
TEST_F(LoaderTest, CacheFolderFollowsTheEnvironment) {
    const fs::path run = Packed();
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const fs::path xdg = m_sandbox.Root() / "xdg-cache";
    // Only an absolute XDG_CACHE_HOME is used. A relative, empty or unset value falls back to the
    // home's .cache.
    const Case cases[] = {
        {"XDG_CACHE_HOME absolute", xdg.string(), xdg / "ombra-setup"},
        {"XDG_CACHE_HOME relative", std::string("relative/cache"), Setup()},
        {"XDG_CACHE_HOME empty", std::string(""), Setup()},
        {"XDG_CACHE_HOME unset", std::nullopt, Setup()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both candidate folders are cleared before each case, so the 0700 check sees a folder
        // made by this start.
        fs::remove_all(xdg);
        fs::remove_all(Cache());
        m_sandbox.SetEnv("XDG_CACHE_HOME", c.xdg);
        const Outcome outcome = Start(run);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        // The trailing slash proves the program ran from inside that setup folder, not merely
        // somewhere under it.
        EXPECT_THAT(outcome.out, HasSubstr("self=" + c.expected.string() + "/"));
        EXPECT_EQ(Stat(c.expected).st_mode & 07777, 0700u);
    }
}

// Root takes a cache folder from the environment only when no other user can
// change it or a folder above it; otherwise it unpacks into its own home
// (a RAM disk over /root, in a mount namespace of the test's own).
TEST_F(LoaderTest, RootIgnoresACacheFolderAnotherUserCanChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "what root does";
    }
    const fs::path run = Packed();
    struct Case {
        const char* name;
        uid_t owner;
        fs::perms mode;
    };
    // Two cases: a 0755 folder owned by uid 54321, and a root-owned folder open to everyone. Both
    // must be ignored.
    const Case cases[] = {
        {"another user's folder", 54321, fs::perms(0755)},
        {"root's folder that others may write to", 0, fs::perms(0777)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = m_sandbox.Root() / "their-home";
        fs::remove_all(home);
        fs::create_directories(home);
        // Changing a folder's owner needs root, which the skip above guarantees.
        ASSERT_EQ(::chown(home.c_str(), c.owner, c.owner), 0);
        fs::permissions(home, c.mode);
        // The script runs inside the private mount namespace from unshare -m, so the tmpfs covers
        // /root only for this start. It exits 99 if the mount fails, then starts the download ($2)
        // with XDG_CACHE_HOME under the offered home ($1). "sh" fills $0.
        const char kScript[] = "mount -t tmpfs ombra-test /root || exit 99\n"
                               "XDG_CACHE_HOME=\"$1/.cache\" \"$2\"\n";
        const Outcome outcome = Tool({"/usr/bin/unshare", "-m", "/bin/sh", "-c", kScript, "sh",
                                      home.string(), run.string()});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("self=/root/.cache/ombra-setup/"));
        // No .cache folder is created under the untrusted home.
        EXPECT_FALSE(fs::exists(home / ".cache"));
    }
}

TEST_F(LoaderTest, SecondStartReusesTheUnpack) {
    const fs::path run = Packed();
    ASSERT_EQ(Start(run).exitCode, 0);
    const fs::path folder = Unpacked();
    // Inode numbers taken after the first start. If they are unchanged later, the files were
    // neither rewritten nor replaced.
    const ino_t program = Stat(folder / "InstallOmbra").st_ino;
    const ino_t library = Stat(folder / "lib/libthing.so.1").st_ino;
    // A warm start does not even read the payload: one that went bad since
    // does not matter.
    std::string bytes = ReadFile(run);
    // Flips bit 0x20 of the byte 100 bytes before the end of the download. The second start must
    // still succeed, because a valid unpack is used without reading the payload.
    bytes[bytes.size() - 100] ^= 0x20;
    WriteFile(run, bytes);
    const Outcome again = Start(run, {"again"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("arg=[again]"));
    EXPECT_EQ(Unpacked(), folder);
    EXPECT_EQ(Stat(folder / "InstallOmbra").st_ino, program);
    EXPECT_EQ(Stat(folder / "lib/libthing.so.1").st_ino, library);
}

TEST_F(LoaderTest, ChangedUnpackIsUnpackedAgain) {
    const fs::path run = Packed();
    const std::string library = ReadFile(m_folder / "lib/libthing.so.1");
    struct Case {
        const char* name;
        // A plain function pointer, which each captureless lambda below converts to.
        void (*damage)(const fs::path& folder);
    };
    const Case cases[] = {
        {"truncated file",
         [](const fs::path& f) { fs::resize_file(f / "lib/libthing.so.1", 100); }},
        {"removed file", [](const fs::path& f) { fs::remove(f / "lib/plugins/empty.so"); }},
        {"removed folder", [](const fs::path& f) { fs::remove(f / "share/empty"); }},
        {"file changed mode",
         [](const fs::path& f) { fs::permissions(f / "InstallOmbra", fs::perms(0700)); }},
        {"file became a link",
         [](const fs::path& f) {
             fs::remove(f / "lib/libthing.so.1");
             // Replaces the file with a link to a file outside the unpack. The check must notice
             // the change of type rather than follow the link.
             fs::create_symlink("/etc/hostname", f / "lib/libthing.so.1");
         }},
        {"no marker", [](const fs::path& f) { fs::remove(f / OMBRA_COMPLETE_MARKER); }},
        {"marker garbled",
         [](const fs::path& f) { WriteFile(f / OMBRA_COMPLETE_MARKER, "x 1 2 3\n"); }},
        {"emptied", [](const fs::path& f) {
             // Removes everything, the marker included, but leaves the unpack folder itself in
             // place.
             for (const auto& name : Names(f)) {
                 fs::remove_all(f / name);
             }
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh, complete unpack, so only that case's damage is present.
        fs::remove_all(Setup());
        ASSERT_EQ(Start(run).exitCode, 0);
        const fs::path folder = Unpacked();
        c.damage(folder);
        const Outcome outcome = Start(run);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        // The repair happens in the same folder: the setup folder still holds exactly that one
        // name.
        EXPECT_EQ(Names(Setup()), std::vector<std::string>{folder.filename().string()});
        // The restored tree must match the source for all kinds of damage: content, presence,
        // folder and mode.
        EXPECT_EQ(ReadFile(folder / "lib/libthing.so.1"), library);
        EXPECT_TRUE(fs::exists(folder / "lib/plugins/empty.so"));
        EXPECT_TRUE(fs::is_directory(folder / "share/empty"));
        EXPECT_EQ(Stat(folder / "InstallOmbra").st_mode & 07777, 0755u);
    }
}

TEST_F(LoaderTest, DamagedDownloadIsRefused) {
    const fs::path run = Packed();
    const std::string good = ReadFile(run);
    // The payload starts at the first page boundary after the loader.
    const size_t payload = (fs::file_size(LOADER_EXE) + 4095) / 4096 * 4096;
    // Guarantees at least 64 payload bytes, so the offsets used below fall inside the payload.
    ASSERT_LT(payload + 64, good.size());
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    std::string flipped = good;
    // Flips one bit in the byte halfway through the payload.
    flipped[payload + (good.size() - payload) / 2] ^= 0x20;
    std::string header = good;
    // Changes a bit of the byte one past the payload's start, inside the first frame's magic
    // according to the case name.
    header[payload + 1] ^= 0x01;
    const Case cases[] = {
        {"a byte of the data changed", flipped, "is damaged"},
        {"the first frame's magic changed", header, "is damaged"},
        {"cut short", good.substr(0, good.size() - 10), "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(run, c.bytes);
        ExpectRefused(Start(run), c.why);
    }
}

TEST_F(LoaderTest, UnsafePayloadIsRefusedAndNothingLandsOutside) {
    const std::string program = kEntryScript;
    const fs::path absolute = m_work / "absolute";
    // A sound payload: folders first, the program in a frame of its own.
    auto folders = [] { return Stream(0, 3).Folder("lib").Folder("lib/sub"); };
    auto files = [&](uint32_t index) {
        return Stream(index, 3).File("InstallOmbra", program, 0755);
    };
    struct Case {
        const char* name;
        std::vector<std::string> streams;
        const char* why; // nullptr: starts
    };
    // The cases cover unsafe names, including a file named like the completion marker; collisions
    // with existing entries, reported with the system's error text; structural faults reported as
    // damage; and payloads without an executable program. Only "sound" is expected to start.
    const Case cases[] = {
        {"sound",
         {folders().End().Bytes(), files(1).End().Bytes(),
          Stream(2, 3).File("lib/sub/x", "x").End().Bytes()},
         nullptr},
        {"parent folder",
         {folders().End().Bytes(), files(1).File("../x", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"absolute name",
         {folders().End().Bytes(), files(1).File(absolute.string(), "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"parent folder inside",
         {folders().End().Bytes(), files(1).File("lib/../../x", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"empty component",
         {folders().End().Bytes(), files(1).File("lib//x", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"folder named ..",
         {folders().Folder("..").End().Bytes(), files(1).End().Bytes(), Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"the loader's marker",
         {folders().End().Bytes(),
          files(1).File(OMBRA_COMPLETE_MARKER, "f 0644 0 x\n").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "unsafe name"},
        {"file over a folder",
         {folders().End().Bytes(), files(1).File("lib/sub", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "File exists"},
        {"same file twice",
         {folders().End().Bytes(), files(1).End().Bytes(),
          Stream(2, 3).File("InstallOmbra", program, 0755).End().Bytes()},
         "File exists"},
        {"file in a missing folder",
         {folders().End().Bytes(), files(1).File("nowhere/x", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "No such file"},
        {"folder among the files",
         {folders().End().Bytes(), files(1).Folder("late").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "is damaged"},
        {"set-user-ID file",
         {folders().End().Bytes(), files(1).File("lib/x", "x", 04755).End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "is damaged"},
        {"huge size",
         {folders().End().Bytes(),
          files(1).Record(OMBRA_RECORD_FILE, "lib/x", 0644, uint64_t(1) << 62).End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "is damaged"},
        {"no end record",
         {folders().End().Bytes(), files(1).File("lib/x", "x").Bytes(), Stream(2, 3).End().Bytes()},
         "is damaged"},
        {"cut in a record",
         {folders().End().Bytes(), files(1).Bytes().substr(0, 40), Stream(2, 3).End().Bytes()},
         "is damaged"},
        {"frames out of order",
         {folders().End().Bytes(), Stream(2, 3).End().Bytes(), files(1).End().Bytes()},
         "is damaged"},
        {"no program",
         {folders().End().Bytes(), Stream(1, 3).File("lib/x", "x").End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "does not hold the program"},
        {"program not executable",
         {folders().End().Bytes(), Stream(1, 3).File("InstallOmbra", program).End().Bytes(),
          Stream(2, 3).End().Bytes()},
         "does not hold the program"},
    };
    // The run legitimately writes only to the sandbox's Tmp, the work folder and the setup folder.
    // Every other path under the sandbox root must be unchanged after a refused start.
    const std::vector<fs::path> skip{m_sandbox.Tmp(), m_work, Setup()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Setup());
        // Packed before the snapshots, so the crafted download and its stream files belong to
        // "before".
        const fs::path run = PackStreams(c.streams);
        const std::set<std::string> before = Tree(m_sandbox.Root(), skip);
        const auto workBefore = Names(m_work);
        const Outcome outcome = Start(run);
        // The sound case only checks that the third frame's file arrived in a nested folder.
        if (c.why == nullptr) {
            EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
            EXPECT_TRUE(fs::exists(Unpacked() / "lib/sub/x"));
            continue;
        }
        ExpectRefused(outcome, c.why);
        // Nothing appeared or vanished anywhere else under the sandbox root.
        EXPECT_EQ(Tree(m_sandbox.Root(), skip), before);
        EXPECT_EQ(Names(m_work), workBefore);
        // The absolute-name case aimed at this exact path, so it must still not exist.
        EXPECT_FALSE(fs::exists(absolute));
    }
}

// Checks that the loader uses the setup folder only if it is a real, private folder owned by the
// current user.
TEST_F(LoaderTest, SetupFolderMustBeThisUsersOwn) {
    const fs::path run = Packed();
    const fs::path elsewhere = m_sandbox.Root() / "elsewhere";
    fs::create_directories(Cache());

    // A link, even to a private folder of this user's.
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    // The setup folder itself is a link, even to a 0700 folder. The next check shows nothing was
    // written through the link.
    fs::create_symlink(elsewhere, Setup());
    ExpectRefused(Start(run), "symbolic link");
    EXPECT_THAT(Names(elsewhere), ::testing::IsEmpty());
    fs::remove(Setup());

    // Not a folder.
    WriteFile(Setup(), "");
    const Outcome file = Start(run);
    EXPECT_EQ(file.exitCode, 67);
    EXPECT_THAT(file.err, HasSubstr("is not a folder"));
    fs::remove(Setup());

    // Open to others: closed, then used.
    fs::create_directories(Setup());
    // A folder open to everyone is closed to 0700 and then used, not refused.
    fs::permissions(Setup(), fs::perms(0777));
    EXPECT_EQ(Start(run).exitCode, 0);
    EXPECT_EQ(Stat(Setup()).st_mode & 07777, 0700u);
    fs::remove_all(Setup());

    // Another user's.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    fs::create_directories(Setup());
    ASSERT_EQ(::chown(Setup().c_str(), 54321, 54321), 0);
    // The refusal names the owner's uid. The following check shows the loader did not take the
    // folder over.
    ExpectRefused(Start(run), "belongs to user 54321");
    EXPECT_EQ(Stat(Setup()).st_uid, 54321u);
}

TEST_F(LoaderTest, StartsAtOnceBothSucceed) {
    const fs::path run = Packed();
    std::vector<std::unique_ptr<ToolProcess>> starts;
    // All three starts are created before any is waited for, so their unpacks may race. Each must
    // still run with its own argument.
    for (int i = 0; i < 3; ++i) {
        starts.push_back(std::make_unique<ToolProcess>(
            std::vector<std::string>{run.string(), "start " + std::to_string(i)}, m_sandbox.Tmp()));
    }
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = starts[static_cast<size_t>(i)]->Wait();
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_THAT(outcome.out, HasSubstr("arg=[start " + std::to_string(i) + "]"));
    }
    // Concurrent starts still leave exactly one complete unpack and no leftover temporary folders.
    const fs::path folder = Unpacked();
    EXPECT_EQ(ReadFile(folder / "lib/libthing.so.1"), ReadFile(m_folder / "lib/libthing.so.1"));
}

TEST_F(LoaderTest, BytesAppendedAfterThePayloadDoNotMatter) {
    const fs::path run = Packed();
    ASSERT_EQ(Start(run).exitCode, 0);
    const fs::path folder = Unpacked();
    // What a signature adds: a blob, its length and a marker.
    std::string signedRun = ReadFile(run);
    // The appended data is 3000 bytes, then its 8-byte length in host byte order, then an
    // 8-character tag.
    const std::string blob(3000, '\x30');
    const uint64_t length = blob.size();
    signedRun += blob;
    signedRun.append(reinterpret_cast<const char*>(&length), sizeof length);
    signedRun += "OMBRASIG";
    const fs::path signedPath = m_work / "signed.run";
    WriteFile(signedPath, signedRun);
    fs::permissions(signedPath, fs::perms(0755));

    // Removing the setup folder forces this start to unpack from the extended file.
    fs::remove_all(Setup());
    const Outcome outcome = Start(signedPath, {"signed"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("setup=" + signedPath.string() + "\n"));
    // The unpack folder gets the same name as before, so the appended bytes do not change it.
    EXPECT_EQ(Unpacked(), folder);
}

TEST_F(LoaderTest, UnpackRemovesOtherVersionsAndStaleLeftovers) {
    const fs::path run = Packed();
    // A folder named like another version, with 64 hex digits. It must be removed when this
    // version unpacks.
    const fs::path other = Setup() / std::string(64, 'a');
    const fs::path stale = Setup() / ".unpack-stale1";
    const fs::path fresh = Setup() / ".unpack-fresh1";
    for (const fs::path& folder : {other, stale, fresh}) {
        fs::create_directories(folder / "lib");
        WriteFile(folder / "lib/file", "x");
    }
    const fs::path unrelated = Setup() / "notes";
    WriteFile(unrelated, "kept");
    // Only the stale leftover is backdated 48 hours. The fresh one keeps the current time and must
    // survive, since another start may still be using it. The unrelated file must also be kept.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));

    const Outcome outcome = Start(run);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(other));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh / "lib/file"));
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(LoaderTest, FullDiskIsReportedAndNothingIsLeft) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private mount needs root";
    }
    // More than the 1 MB file system holds, and not compressible.
    std::mt19937 random(7);
    std::string noise(2 << 20, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    WriteFile(m_folder / "lib/noise.bin", noise);
    const fs::path run = Packed();
    const fs::path mount = m_sandbox.Root() / "small";
    fs::create_directories(mount);
    // Mounts a 1 MB tmpfs at $1 (exit 99 on failure), starts the download with its cache there,
    // prints the exit code, then lists what is left in the setup folder.
    const char kScript[] = "mount -t tmpfs -o size=1m ombra-test \"$1\" || exit 99\n"
                           "XDG_CACHE_HOME=\"$1/cache\" \"$2\"\n"
                           "echo \"exit=$?\"\n"
                           "ls -A \"$1/cache/ombra-setup\"\n";
    const Outcome outcome = Tool(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kScript, "sh", mount.string(), run.string()});
    // Without "exit=", the script stopped before starting the download, meaning the mount failed,
    // so the test is skipped.
    if (outcome.out.find("exit=") == std::string::npos) {
        GTEST_SKIP() << "no private mount here: " << outcome.err;
    }
    // The output is exactly the exit line: the listing prints nothing, so the failed temporary
    // .unpack- folder was removed.
    EXPECT_EQ(outcome.out, "exit=67\n") << outcome.err;
    // The error names the temporary folder being written, followed by the system's out-of-space
    // text.
    EXPECT_THAT(outcome.err, StartsWith("InstallOmbra: cannot write " + mount.string() +
                                        "/cache/ombra-setup/.unpack-"));
    EXPECT_THAT(outcome.err, HasSubstr("No space left on device"));
}

// ---- the packer ----------------------------------------------------------

using PackerTest = LoaderTest;

TEST_F(PackerTest, RefusesWhatItCannotPack) {
    const fs::path out = m_work / "out.run";
    const fs::path twice = m_work / "twice";
    // The loader appended to itself gives two descriptors. The "plain" stub has an ELF-style first
    // byte but no descriptor. A packed download already carries a payload.
    WriteFile(twice, ReadFile(LOADER_EXE) + ReadFile(LOADER_EXE));
    const fs::path plain = m_work / "plain";
    WriteFile(plain, std::string("\x7f") + "ELF and nothing else");
    const fs::path packed = Packed();

    struct Case {
        const char* name;
        fs::path stub;
        // Null for the cases whose fault lies in the stub rather than the folder.
        void (*change)(const fs::path& folder);
        const char* why;
    };
    const Case cases[] = {
        {"stub without a descriptor", plain, nullptr, "no descriptor"},
        {"stub with two descriptors", twice, nullptr, "more than one descriptor"},
        {"stub that is packed already", packed, nullptr, "already carries a payload"},
        {"no program", LOADER_EXE, [](const fs::path& f) { fs::remove(f / "InstallOmbra"); },
         "no executable file InstallOmbra"},
        {"program not executable", LOADER_EXE,
         [](const fs::path& f) { fs::permissions(f / "InstallOmbra", fs::perms(0644)); },
         "no executable file InstallOmbra"},
        {"pipe", LOADER_EXE,
         [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0644), 0); },
         "neither a regular file nor a folder"},
        {"link to a folder", LOADER_EXE,
         [](const fs::path& f) { fs::create_directory_symlink(f / "lib", f / "link"); },
         "symbolic link"},
        {"dangling link", LOADER_EXE,
         [](const fs::path& f) { fs::create_symlink(f / "missing", f / "link"); }, "symbolic link"},
        {"set-user-ID file", LOADER_EXE,
         [](const fs::path& f) { fs::permissions(f / "lib/libthing.so.1", fs::perms(04755)); },
         "set-user-ID"},
        {"name with a line break", LOADER_EXE,
         [](const fs::path& f) { WriteFile(f / "lib/two\nlines", ""); }, "cannot be packed"},
        {"the loader's marker", LOADER_EXE,
         [](const fs::path& f) { WriteFile(f / OMBRA_COMPLETE_MARKER, ""); }, "cannot be packed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = m_work / "case";
        fs::remove_all(folder);
        MakeFolder(folder);
        if (c.change) {
            c.change(folder);
        }
        // Snapshot taken after the case folder is built, so the only acceptable difference is
        // none: no out.run and no temporary file.
        const auto before = Names(m_work);
        const Outcome outcome =
            Tool({PACK_EXE, "--stub", c.stub.string(), "--entry", "InstallOmbra", "--out",
                  out.string(), "--level", "1", folder.string()});
        // Every refusal exits with 1 and a message prefixed with the packer's name.
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_THAT(outcome.err, StartsWith("ombra-pack: "));
        EXPECT_THAT(outcome.err, HasSubstr(c.why));
        EXPECT_EQ(Names(m_work), before);
    }
}

TEST_F(PackerTest, MachineCodeAndLinkedFilesArriveUnchanged) {
    // x86-64 code goes through the packer's code filter and back.
    for (const char* code : {LOADER_EXE, PACK_EXE, "/bin/sh"}) {
        // Real x86-64 programs are copied in, so the code filter's transform must round-trip on
        // actual machine code.
        fs::copy_file(fs::canonical(code), m_folder / "lib" / fs::path(code).filename());
    }
    // A relative link to a file inside the folder. The packer is expected to store it as a copy of
    // its target.
    fs::create_symlink("libthing.so.1", m_folder / "lib/libthing.so");
    const fs::path run = Packed();
    const Outcome outcome = Start(run);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const fs::path folder = Unpacked();
    for (const char* code : {LOADER_EXE, PACK_EXE, "/bin/sh"}) {
        const fs::path name = fs::path("lib") / fs::path(code).filename();
        // EXPECT_TRUE on == keeps a failure from printing the whole binaries, which EXPECT_EQ
        // would do.
        EXPECT_TRUE(ReadFile(folder / name) == ReadFile(m_folder / name)) << name;
    }
    // A link to a file arrives as that file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "lib/libthing.so")));
    EXPECT_EQ(ReadFile(folder / "lib/libthing.so"), ReadFile(m_folder / "lib/libthing.so.1"));

    // The same folder packs to the same bytes, so its unpack stays valid.
    const fs::path again = m_work / "again.run";
    ASSERT_EQ(Pack(m_folder, again).exitCode, 0);
    // Packing is deterministic. Identical bytes give the same unpack folder, so an existing unpack
    // remains valid.
    EXPECT_TRUE(ReadFile(again) == ReadFile(run));
}

TEST(PackageFormatTest, CodeFilterReversesOnAnyBytes) {
    // Bytes rich in the opcodes the filter looks for, in every arrangement
    // the random walk finds, and lengths around its end rule.
    const uint8_t kBytes[] = {0xe8, 0xe9, 0x48, 0x4c, 0x8b, 0x8d, 0x05, 0x15,
                              0x25, 0xff, 0x00, 0x01, 0x3d, 0x03, 0x39, 0xfe};
    std::mt19937 random(1);
    // Sizes include empty input and lengths around 8 bytes, where the filter's end rule applies.
    // The larger sizes exercise many matches.
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 64u, 4096u, 100000u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> data(size);
            for (uint8_t& b : data) {
                // One byte in four is fully random. The rest come from the table, so opcode-like
                // sequences are dense.
                b = (random() % 4 == 0) ? static_cast<uint8_t>(random())
                                        : kBytes[random() % sizeof kBytes];
            }
            std::vector<uint8_t> filtered(data);
            // Running the filter with 1 and then with 0 must restore the original bytes exactly,
            // for any input.
            ombra_x86_filter(filtered.data(), filtered.size(), 1);
            std::vector<uint8_t> back(filtered);
            ombra_x86_filter(back.data(), back.size(), 0);
            ASSERT_TRUE(back == data) << "size " << size << " round " << round;
            // From 4096 bytes up, the opcode density makes at least one change certain, so an
            // unchanged result means the filter did nothing.
            if (size >= 4096) {
                EXPECT_FALSE(filtered == data) << "size " << size;
            }
        }
    }
}

// A name of this many bytes made of short components.
std::string LongName(size_t length) {
    std::string name;
    while (name.size() < length) {
        // Every hundredth byte is a slash, so components are 99 bytes. For example, LongName(250)
        // is 99 n, '/', 99 n, '/', 50 n.
        name += (name.size() % 100 == 99) ? '/' : 'n';
    }
    return name;
}

// A component may be 255 bytes but not 256. Empty, "." and ".." components, leading or trailing
// slashes, NUL and control bytes are refused. ".complete" is refused only at the top level.
TEST(PackageFormatTest, AcceptsOnlySafeRelativeNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"InstallOmbra", true},
        {"lib/libQt6Core.so.6", true},
        {".hidden/...", true},
        {"lib/.complete", true},
        {std::string(255, 'n') + "/x", true},
        {"", false},
        {"/abs", false},
        {"lib/", false},
        {"a//b", false},
        {".", false},
        {"..", false},
        {"a/../b", false},
        {"a/./b", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\x7f", false},
        {std::string(256, 'n'), false},
        {LongName(OMBRA_MAX_NAME), true},
        {LongName(OMBRA_MAX_NAME + 1), false},
        {".complete", false},
    };
    for (const Case& c : cases) {
        // The C function returns an int, so it is compared against zero before matching the
        // expected bool.
        EXPECT_EQ(ombra_name_is_valid(c.name.data(), c.name.size()) != 0, c.valid)
            << ::testing::PrintToString(c.name);
    }
}

} // namespace
} // namespace ombra::test
