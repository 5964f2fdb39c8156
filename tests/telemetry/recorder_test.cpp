// The telemetry recorder: data points, the document on disk, roll-over and
// the telemetry folder.

#include "telemetry/KVMetric.h"
#include "telemetry/TelemetryWriter.h"
#include "tests/telemetry/TelemetryFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <regex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

namespace ombra::test {
namespace {

class RecorderTest : public TelemetryTest {
protected:
    void Start() {
        m_metric.SetDocumentAttributes("InstallOmbra", "", "InstallOmbra");
        m_metric.StartRecording([this](const std::string& path) { m_finished.push_back(path); },
                                CKVMetric::kSizeLimit, "Brightwell", "Ombra");
    }

    platform::CFolders m_folders;
    CKVMetric m_metric{m_folders};
    std::vector<std::string> m_finished;
};

TEST_F(RecorderTest, RefusesDataPointsBeforeStartAndAfterStop) {
    EXPECT_FALSE(m_metric.RecordDataPoint("early", "value"));
    Start();
    EXPECT_TRUE(m_metric.RecordDataPoint("during", "value"));
    m_metric.StopRecording();
    EXPECT_FALSE(m_metric.RecordDataPoint("late", "value"));

    // Only the point recorded while recording is in the file.
    EXPECT_THAT(Points(ReadDocument(m_metric.FilePath())), ElementsAre(Pair("during", "value")));
    // Stopping hands the finished file on.
    EXPECT_THAT(m_finished, ElementsAre(m_metric.FilePath().string()));
    const std::string log = LogText();
    const std::string line = "KVMetric\tCKVMetric::RecordDataPoint:\tTried to record data point "
                             "when not recording";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << "both refusals are logged";
}

TEST_F(RecorderTest, ConvertsNamesAndValuesByType) {
    enum class Page : int { Welcome = 113 };
    Start();
    EXPECT_TRUE(m_metric.RecordDataPoint("text", std::string("plain")));
    EXPECT_TRUE(m_metric.RecordDataPoint("wide", std::u16string(u"Gr\u00fc\u00dfe \U0001F600")));
    EXPECT_TRUE(m_metric.RecordDataPoint("negative", -42));
    EXPECT_TRUE(m_metric.RecordDataPoint("word", static_cast<uint16_t>(1033)));
    EXPECT_TRUE(m_metric.RecordDataPoint("wide int", std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(m_metric.RecordDataPoint("double", 0.1));
    EXPECT_TRUE(m_metric.RecordDataPoint("float", 2.5f));
    EXPECT_TRUE(m_metric.RecordDataPoint("yes", true));
    EXPECT_TRUE(m_metric.RecordDataPoint("no", false));
    EXPECT_TRUE(m_metric.RecordDataPoint("page", Page::Welcome));
    EXPECT_TRUE(m_metric.RecordDataPoint(1, "Clicked"));

    m_metric.Flush();
    EXPECT_THAT(Points(ReadDocument(m_metric.FilePath())),
                ElementsAre(Pair("text", "plain"), Pair("wide", "Gr\u00fc\u00dfe \U0001F600"),
                            Pair("negative", "-42"), Pair("word", "1033"),
                            Pair("wide int", "18446744073709551615"),
                            Pair("double", "0.10000000000000001"),
                            Pair("float", "2.50000000000000000"), Pair("yes", "TRUE"),
                            Pair("no", "FALSE"), Pair("page", "113"), Pair("1", "Clicked")));
}

TEST_F(RecorderTest, ANameOrValueWithoutTextIsRefused) {
    Start();
    const char* missing = nullptr;
    EXPECT_FALSE(m_metric.RecordDataPoint(missing, "value"));
    EXPECT_FALSE(m_metric.RecordDataPoint("name", missing));
    m_metric.Flush();
    EXPECT_TRUE(Points(ReadDocument(m_metric.FilePath())).empty());
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Could not convert name parameter to CString"));
    EXPECT_THAT(log, HasSubstr("Could not convert value parameter to CString"));
}

TEST_F(RecorderTest, TheFileIsACompleteDocumentAfterEveryDataPoint) {
    Start();
    const fs::path file = m_metric.FilePath();
    ASSERT_EQ(file.parent_path(), TelemetryFolder());
    // A new file holds the root attributes and no points yet.
    m_metric.Flush();
    const auto empty = ReadDocument(file);
    EXPECT_EQ(empty.m_strProcessName, "InstallOmbra");
    EXPECT_TRUE(empty.m_strSiteID.IsSet());
    EXPECT_EQ(empty.m_strSiteID, "");
    EXPECT_FALSE(empty.m_strSessionID.IsSet());
    EXPECT_EQ(empty.m_strComponent, "InstallOmbra");

    const std::pair<std::string, std::string> points[] = {
        {"a<b & \"c\" 'd'>", "<Item Name=\"x\"/>"},
        {"]]>", "&amp;"},
        {"plain", ""},
    };
    for (size_t i = 0; i < std::size(points); ++i) {
        ASSERT_TRUE(m_metric.RecordDataPoint(points[i].first, points[i].second));
        m_metric.Flush();
        const auto document = ReadDocument(file);
        ASSERT_EQ(document.m_Items.m_Item.size(), i + 1);
        EXPECT_EQ(document, m_metric.Document());
        const auto& item = document.m_Items.m_Item.back();
        EXPECT_EQ(item.m_strName, points[i].first);
        EXPECT_EQ(item.m_strValue, points[i].second);
        EXPECT_FALSE(item.m_nSequence.IsSet());
        EXPECT_TRUE(std::regex_match(item.m_strTimeStamp.Get(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
            << item.m_strTimeStamp;
    }
    // The special characters went through the writer's escaping.
    const std::string text = ReadFile(file);
    EXPECT_THAT(text, HasSubstr("a&lt;b &amp; &quot;c&quot;"));
    EXPECT_THAT(text, Not(HasSubstr("<Item Name=\"x\"/>")));
}

// The documents are written by a thread of the recorder's own, so that a
// data point recorded does not wait for the disk.
class RecorderSpeedTest : public RecorderTest {};

// A reader of the file meanwhile finds a whole document every time, never
// fewer points than before, and at last every point.
TEST_F(RecorderSpeedTest, AReaderFindsAWholeDocumentWhilePointsAreRecorded) {
    Start();
    const fs::path file = m_metric.FilePath();
    // The new file is there once its first document is written.
    m_metric.Flush();
    std::atomic<bool> recording{true};
    std::vector<std::string> faults;
    std::size_t reads = 0;
    std::thread reader([&] {
        std::size_t seen = 0;
        // One more read once the recording has ended, so that there is one.
        for (bool last = false; !last;) {
            last = !recording.load();
            KvXmlTelemetry::CTelemetry document;
            std::string errorText;
            if (!KvXml::Succeeded(KvXml::ReadFromFile(document, file.c_str(), &errorText,
                                                      KvXml::MissingFile::Final))) {
                faults.push_back("not a whole document: " + errorText);
                continue;
            }
            const std::size_t points = document.m_Items.m_Item.size();
            if (points < seen) {
                faults.push_back(std::to_string(points) + " points after " + std::to_string(seen));
            }
            seen = points;
            ++reads;
        }
    });
    constexpr int kPoints = 300;
    for (int i = 0; i < kPoints; ++i) {
        ASSERT_TRUE(m_metric.RecordDataPoint("point", i));
        ASSERT_EQ(m_metric.FilePath(), file) << "rolled over";
    }
    m_metric.Flush();
    recording = false;
    reader.join();
    EXPECT_THAT(faults, testing::IsEmpty());
    EXPECT_GT(reads, 0u);
    const auto document = ReadDocument(file);
    ASSERT_EQ(document.m_Items.m_Item.size(), static_cast<size_t>(kPoints));
    EXPECT_EQ(document, m_metric.Document());
}

// A write that fails on the writing thread is logged as a save of the
// recorder is, and the points are not lost: the next write that succeeds
// carries them.
TEST_F(RecorderSpeedTest, AWriteThatFailsIsLoggedAndTheNextWriteCarriesItsPoint) {
    Start();
    const fs::path file = m_metric.FilePath();
    m_metric.Flush();
    // A folder in the file's place: the new document cannot replace it.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_TRUE(m_metric.RecordDataPoint("lost", "for now"));
    m_metric.Flush();
    EXPECT_THAT(LogText(), HasSubstr("KVMetric\tCKVMetric::RecordDataPoint:\tKvXml::"
                                     "SaveToFileSimply returned false"));
    EXPECT_THAT(FilesIn(TelemetryFolder()), ElementsAre(file)) << "no temporary file is left";

    fs::remove(file);
    EXPECT_TRUE(m_metric.RecordDataPoint("next", "point"));
    m_metric.StopRecording();
    EXPECT_THAT(Points(ReadDocument(file)),
                ElementsAre(Pair("lost", "for now"), Pair("next", "point")));
}

// The documents for one file that wait behind a write are written once, the
// newest; a document for another file between them keeps them apart, so the
// files are still written in the order given.
TEST_F(RecorderSpeedTest, DocumentsThatWaitedAreWrittenOnceTheNewestInTheirOrder) {
    const fs::path folder = m_sandbox.Root() / "documents";
    fs::create_directories(folder);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);

    // The first write fails, and its failure is reported on the writer's
    // thread: the writer is held there while the others are queued.
    std::promise<void> queued;
    std::shared_future<void> allQueued = queued.get_future().share();
    std::vector<std::string> failures;
    {
        CTelemetryWriter writer([&](const char* context) {
            failures.emplace_back(context);
            allQueued.wait();
        });
        const fs::path x = folder / "x.xml";
        const fs::path y = folder / "y.xml";
        writer.Write(folder / "missing" / "z.xml", "<z/>", "held");
        for (const auto& [file, text] :
             std::vector<std::pair<fs::path, std::string>>{{x, "<x>1</x>"},
                                                           {x, "<x>2</x>"},
                                                           {y, "<y>1</y>"},
                                                           {x, "<x>3</x>"},
                                                           {x, "<x>4</x>"}}) {
            writer.Write(file, text, "queued");
        }
        queued.set_value();
        writer.Flush();
        EXPECT_EQ(ReadFile(x), "<x>4</x>");
        EXPECT_EQ(ReadFile(y), "<y>1</y>");
    }
    EXPECT_THAT(failures, ElementsAre("held"));

    std::vector<std::string> written;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each write creates a file of its own, named after the document's.
            const std::string name = event->name;
            written.push_back(name.substr(0, name.find(".xml") + 4));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_THAT(written, ElementsAre("x.xml", "y.xml", "x.xml"));
}

TEST_F(RecorderTest, RollsOverIntoANewFileAfterCrossingTheLimit) {
    Start();
    const fs::path first = m_metric.FilePath();
    const std::string value(1000, 'v');
    int recorded = 0;
    while (m_metric.FilePath() == first) {
        ASSERT_LT(recorded, 200) << "no roll-over";
        ASSERT_TRUE(m_metric.RecordDataPoint("point " + std::to_string(recorded), value));
        ++recorded;
    }
    const fs::path second = m_metric.FilePath();
    EXPECT_EQ(second.parent_path(), first.parent_path());
    ASSERT_TRUE(m_metric.RecordDataPoint("after", "roll-over"));
    m_metric.Flush();

    // The old file holds every point up to and including the one that
    // crossed the limit, and only it crossed.
    EXPECT_GT(fs::file_size(first), CKVMetric::kSizeLimit);
    const auto old = ReadDocument(first);
    ASSERT_EQ(old.m_Items.m_Item.size(), static_cast<size_t>(recorded));
    EXPECT_EQ(old.m_Items.m_Item.back().m_strName, "point " + std::to_string(recorded - 1));
    EXPECT_EQ(old.m_strProcessName, "InstallOmbra");
    // The new file starts with the root attributes and the next point.
    const auto next = ReadDocument(second);
    EXPECT_EQ(next.m_strComponent, "InstallOmbra");
    EXPECT_THAT(Points(next), ElementsAre(Pair("after", "roll-over")));
    EXPECT_THAT(m_finished, ElementsAre(first.string()));
}

TEST_F(RecorderTest, TheFolderIsPrivate) {
    Start();
    struct stat st {};
    ASSERT_EQ(::lstat(TelemetryFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(TelemetryFolder().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecorderTest, RefusesAFolderThatIsASymlink) {
    // Someone else prepared the folder as a link to a place of their choice.
    const fs::path elsewhere = m_sandbox.Root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(TelemetryFolder().parent_path());
    fs::create_directory_symlink(elsewhere, TelemetryFolder());

    Start();
    EXPECT_TRUE(m_metric.FilePath().empty());
    EXPECT_FALSE(m_metric.RecordDataPoint("name", "value"));
    m_metric.StopRecording();
    EXPECT_TRUE(FilesIn(elsewhere).empty());
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Telemetry cannot be used."));
    EXPECT_THAT(log, HasSubstr("CKVMetric::RecordDataPoint:\tKvXml::SaveToFileSimply returned "
                               "false"));
}

TEST_F(RecorderTest, ANewRecordingLogsThatItsFileDidNotExistYet) {
    Start();
    const std::string log = LogText();
    EXPECT_THAT(log,
                HasSubstr("Error reading Telemetry file <" + m_metric.FilePath().string() + ">--"));
    EXPECT_THAT(log, Not(HasSubstr("StartRecording:\tKvXml::SaveToFileSimply")));
}

} // namespace
} // namespace ombra::test
