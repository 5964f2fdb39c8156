// The conventions every document shares, shown on the service configuration.
#include "documents/KvXml.h"
#include "documents/ServiceConfig/ServiceConfig.h"

#include "tests/documents/DocumentTest.h"
#include "tests/support/Sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace doctest;
using KvXmlServiceConfig::CServiceConfig;
namespace fs = std::filesystem;

namespace {

// Counts the occurrences of part in text, overlapping ones included, because each search resumes
// one past the last hit. For example, Count("aaa", "aa") finds positions 0 and 1 and returns 2.
int Count(const std::string& text, const std::string& part) {
    int count = 0;
    // An empty part matches at every position, so it would give text.size() + 1.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Each null argument is refused with code 1000 and a message that names the parameter that was
// null.
TEST(KvXml, NullArgumentsGiveCode1000AndTheirText) {
    CServiceConfig config;
    long code = 0;
    std::string error;
    EXPECT_FALSE(KvXml::Unmarshal(config, static_cast<const char16_t*>(nullptr), &code, &error));
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(error, "Bad argument; pXmlBuf is NULL.");

    EXPECT_FALSE(KvXml::UnmarshalFromBytes(config, nullptr, 0, &code, &error));
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(error, "Bad argument; pXmlBuf is NULL.");

    // ReadFromFile, CreateDocFromBuffer and GetXml return the code itself. Unmarshal and
    // UnmarshalFromBytes instead return a bool and leave the code in their out parameter.
    EXPECT_EQ(KvXml::ReadFromFile(config, nullptr, &error), 1000);
    EXPECT_EQ(error, "Bad argument; pFilePath is NULL.");

    EXPECT_EQ(KvXml::CreateDocFromBuffer("<a/>", 4, nullptr, &error), 1000);
    EXPECT_EQ(error, "Bad argument; ppOutXmlDoc is NULL.");

    EXPECT_EQ(KvXml::GetXml(nullptr, false, nullptr, &error), 1000);
    EXPECT_EQ(error, "Bad argument; pDoc is NULL.");
}

TEST(KvXml, UnmarshalStartsFromDefaultsWhateverTheOutcome) {
    CServiceConfig config;
    config.m_nLogLevel = 7;
    config.m_strSiteID = "old";
    // The root tag is cut off before it closes, so the read fails. The two values set above must
    // still be gone afterwards.
    EXPECT_NE(Read(config, "<ServiceConfig"), KvXml::KVXML_OK);
    // Comparing against a freshly built object shows that the failed read reset every member to
    // its default, not just the two that were changed.
    EXPECT_TRUE(config == CServiceConfig());
}

TEST(KvXml, MarshalDeclaresUtf16AndLeavesValuesAlone) {
    CServiceConfig config;
    config.m_strSiteID = "UTF-8 everywhere";
    std::u16string xml;
    long code = -1;
    ASSERT_TRUE(KvXml::Marshal(config, xml, &code));
    EXPECT_EQ(code, KvXml::KVXML_OK);
    const std::string text = Utf8(xml);
    // An rfind starting at 0 can only match at the beginning, so a result of 0 means the text
    // begins with the UTF-16 declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 0), 0u) << text;
    // A value that merely contains the words UTF-8 is written as given; declaring UTF-16 does not
    // alter attribute text.
    EXPECT_NE(text.find("SiteID=\"UTF-8 everywhere\""), std::string::npos) << text;

    CServiceConfig reread;
    ASSERT_TRUE(KvXml::Unmarshal(reread, xml, &code));
    EXPECT_EQ(reread.m_strSiteID, "UTF-8 everywhere");
}

TEST(KvXml, Utf16TextIsReadWhateverItsDeclarationSays) {
    // Each prefix is tried in front of the same UTF-16 text: none, a UTF-8 declaration, a UTF-16
    // declaration and a three-byte prefix. The value, which includes a character outside the Basic
    // Multilingual Plane, must come out the same every time.
    for (const char* declaration :
         {"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
          "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "\xEF\xBB\xBF"}) {
        CServiceConfig config;
        std::string error;
        EXPECT_EQ(
            Read(config, std::string(declaration) + "<ServiceConfig SiteID=\"€ 𝄞\"/>", &error),
            KvXml::KVXML_OK)
            << declaration << ": " << error;
        EXPECT_EQ(config.m_strSiteID, "€ 𝄞");
    }
}

TEST(KvXml, LoneSurrogateMakesTheTextUnreadable) {
    std::u16string text = u"<ServiceConfig SiteID=\"ab\"/>";
    // Putting 0xD800 in place of 'a' leaves a high surrogate with no low surrogate after it. The
    // load must then fail with KVXML_LOAD_BUFFER_FAILED, and the message must mention the
    // surrogate.
    text[text.find(u'a')] = 0xD800;
    CServiceConfig config;
    long code = -1;
    std::string error;
    EXPECT_FALSE(KvXml::Unmarshal(config, text, &code, &error));
    EXPECT_EQ(code, KvXml::KVXML_LOAD_BUFFER_FAILED);
    EXPECT_NE(error.find("surrogate"), std::string::npos) << error;
}

TEST(KvXml, BytesAreReadInTheEncodingTheyDeclare) {
    // This Latin-1 text holds é as the single byte 0xE9. Read in its declared encoding, it must
    // give the same "café" as the UTF-16 copy.
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                               "<ServiceConfig SiteID=\"caf\xE9\"/>";
    // UTF-16 big-endian with its byte-order mark.
    std::string utf16be = "\xFE\xFF";
    // Iterating a u"" literal also visits its terminating zero; that zero is skipped so the bytes
    // end at the closing tag.
    for (char16_t c : u"<ServiceConfig SiteID=\"caf\u00E9\"/>") {
        if (c != 0) {
            // The high byte goes first: for example, '<' (0x003C) becomes 0x00 then 0x3C, the
            // big-endian order that the mark announces.
            utf16be += static_cast<char>(c >> 8);
            utf16be += static_cast<char>(c & 0xFF);
        }
    }
    for (const std::string& bytes : {latin1, utf16be}) {
        CServiceConfig config;
        long code = -1;
        std::string error;
        EXPECT_TRUE(KvXml::UnmarshalFromBytes(config, bytes.data(), bytes.size(), &code, &error))
            << error;
        EXPECT_EQ(config.m_strSiteID, "café");
    }
}

TEST(KvXml, ValuesWithWhiteSpaceAndMarkupComeBackUnchanged) {
    CServiceConfig config;
    // Outer blanks, a tab, LF, CRLF, the three markup characters and both kinds of quote must all
    // survive escaping and reading back exactly.
    config.m_strSiteID = "  tab\there\nline\r\nend <&> \"quoted\" 'single'  ";
    config.m_strLastLoggedInUser = "ümlaut 日本 𝄞";
    CServiceConfig reread;
    WriteAndReread(config, reread);
    EXPECT_EQ(reread.m_strSiteID, config.m_strSiteID);
    EXPECT_EQ(reread.m_strLastLoggedInUser, config.m_strLastLoggedInUser);
}

TEST(KvXml, WriterRefusesTextThatXmlCannotCarry) {
    // The writer refuses each of these strings with KVXML_ERR_INVALID_CHAR, and its message names
    // the Password attribute where the bad text sits.
    for (const char* bad : {"a\x01z", "\xFF\xFE", "a\xC3", "\xED\xA0\x80"}) {
        CServiceConfig config;
        config.m_ProxySettings.m_strPassword = bad;
        // Only proxy settings marked present are written, so without this flag the bad password
        // would never be reached.
        config.m_bProxySettingsPresent = true;
        std::u16string xml;
        long code = -1;
        std::string error;
        EXPECT_FALSE(KvXml::Marshal(config, xml, &code, &error));
        EXPECT_EQ(code, KvXml::KVXML_ERR_INVALID_CHAR);
        EXPECT_NE(error.find("Password"), std::string::npos) << error;
    }
}

TEST(KvXml, SealCoversTheContentButNotTheIndentation) {
    CServiceConfig config;
    config.m_strSiteID = "1500";
    config.m_bProxySettingsPresent = true;
    std::string text;
    ASSERT_TRUE(KvXml::MarshalToUtf8(config, text));

    KvXml::CDocument doc;
    ASSERT_EQ(KvXml::CreateDocFromBuffer(text.data(), text.size(), &doc, nullptr), 0);
    EXPECT_TRUE(KvXml::CheckSeal(doc));
    const std::string seal = KvXml::ComputeSeal(doc);
    // The seal is 40 lowercase hex digits, and it appears in the written text as the content of
    // the SSD element.
    ASSERT_EQ(seal.size(), 40u);
    EXPECT_EQ(seal.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(text.find("<SSD>" + seal + "</SSD>"), std::string::npos) << text;

    std::string flat;
    // Drops every newline, and every space that follows '>' or starts the text. This removes the
    // indentation while keeping the spaces between attributes, and the seal must still check.
    for (char c : text) {
        if (c != '\n' && c != ' ') {
            flat += c;
        } else if (c == ' ' && !flat.empty() && flat.back() != '>') {
            flat += c; // the blanks between attributes stay
        }
    }
    ASSERT_EQ(KvXml::CreateDocFromBuffer(flat.data(), flat.size(), &doc, nullptr), 0) << flat;
    EXPECT_TRUE(KvXml::CheckSeal(doc)) << flat;

    std::string changed = text;
    // 13 is the length of SiteID="1500" (6 + 1 + 1 + 4 + 1). Changing one digit of content must
    // break the seal.
    changed.replace(changed.find("SiteID=\"1500\""), 13, "SiteID=\"1501\"");
    ASSERT_EQ(KvXml::CreateDocFromBuffer(changed.data(), changed.size(), &doc, nullptr), 0);
    EXPECT_FALSE(KvXml::CheckSeal(doc));
}

TEST(KvXml, DocumentsWithoutASealDeclarationAreNotSealed) {
    // Sealing only applies to documents that carry an SSD child; GetXml is
    // told which.
    KvXml::CDocument doc;
    // 11 is the length of "<a><b/></a>" (3 + 4 + 4).
    ASSERT_EQ(KvXml::CreateDocFromBuffer("<a><b/></a>", 11, &doc, nullptr), 0);
    std::string text;
    // With the flag false, GetXml adds no seal; with the flag true, the same document gains an SSD
    // element.
    ASSERT_EQ(KvXml::GetXml(&doc, false, &text, nullptr), 0);
    EXPECT_EQ(text.find("SSD"), std::string::npos);
    ASSERT_EQ(KvXml::GetXml(&doc, true, &text, nullptr), 0);
    EXPECT_NE(text.find("<SSD>"), std::string::npos);
}

class KvXmlFiles : public ombra::test::SandboxTest {
protected:
    // Joins a name onto the fixture's sandbox root, so every file these tests create stays inside
    // it.
    fs::path Path(const std::string& name) const { return m_sandbox.Root() / name; }
};

TEST_F(KvXmlFiles, SavedDocumentReadsBackAndReplacesTheOldFile) {
    const fs::path file = Path("config.xml");
    ombra::test::WriteFile(file, "old contents");
    CServiceConfig config;
    config.m_nLogLevel = 3;
    std::string error;
    ASSERT_EQ(KvXml::SaveToFile(config, file.c_str(), &error), 0) << error;
    // No file whose name starts with "config.xml." may remain once the save returns.
    for (const auto& entry : fs::directory_iterator(m_sandbox.Root())) {
        EXPECT_EQ(entry.path().filename().string().find("config.xml."), std::string::npos)
            << "temporary file left behind: " << entry.path();
    }
    const std::string text = ombra::test::ReadFile(file);
    // A saved file starts with a UTF-8 declaration, whereas Marshal into a u16string declares
    // UTF-16.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;

    CServiceConfig reread;
    ASSERT_EQ(KvXml::ReadFromFile(reread, file.c_str(), &error), 0) << error;
    EXPECT_EQ(reread.m_nLogLevel, 3u);
    // The value read back is 3 and is also marked set, because the file gave it.
    EXPECT_TRUE(reread.m_nLogLevel.IsSet());
}

TEST_F(KvXmlFiles, SavingIntoAMissingFolderFailsWith1002) {
    const fs::path file = Path("missing/config.xml");
    std::string error;
    // Saving into a folder that does not exist fails with 1002, and the message begins with the
    // name of the failing step.
    EXPECT_EQ(KvXml::SaveToFile(CServiceConfig(), file.c_str(), &error), 1002);
    EXPECT_EQ(error.rfind("KvXmlImpl::SaveFile--SaveXmlDocToFile() failed", 0), 0u) << error;
}

TEST_F(KvXmlFiles, MissingFileIsTriedFiveTimes) {
    CServiceConfig config;
    std::string error;
    const fs::path file = Path("absent.xml");
    EXPECT_EQ(KvXml::ReadFromFile(config, file.c_str(), &error), KvXml::KVXML_FILE_NOT_FOUND);
    std::string expected = "KvXmlImpl::CreateDoc: the file does not exist.";
    // Five attempts give five identical messages joined by four separators; the first message is
    // added before the loop.
    for (int i = 0; i < 4; ++i) {
        expected += KvXml::kReadRetrySeparator;
        expected += "KvXmlImpl::CreateDoc: the file does not exist.";
    }
    EXPECT_EQ(error, expected);
}

// A name that does not appear by waiting (a telemetry file named afresh) is
// read once; a file that is there but unreadable is still tried five times.
using KvXmlReadSpeedTest = KvXmlFiles;
TEST_F(KvXmlReadSpeedTest, MissingFileCanEndTheReadAtOnce) {
    CServiceConfig config;
    std::string error;
    const fs::path file = Path("absent.xml");
    EXPECT_EQ(KvXml::ReadFromFile(config, file.c_str(), &error, KvXml::MissingFile::Final),
              KvXml::KVXML_FILE_NOT_FOUND);
    EXPECT_EQ(error, "KvXmlImpl::CreateDoc: the file does not exist.");

    const fs::path folder = Path("folder.xml");
    // A folder in the file's place exists but cannot be read, so even with MissingFile::Final it
    // is still tried five times.
    fs::create_directory(folder);
    EXPECT_EQ(KvXml::ReadFromFile(config, folder.c_str(), &error, KvXml::MissingFile::Final),
              KvXml::KVXML_LOAD_FILE_FAILED);
    EXPECT_EQ(Count(error, KvXml::kReadRetrySeparator), 4) << error;
}

// A file that exists but cannot be read stands in for one locked by another
// writer. Permissions do not stop root, so as root the path names a folder.
TEST_F(KvXmlFiles, UnreadableFileIsTriedFiveTimes) {
    const fs::path file = Path("locked.xml");
    if (::geteuid() == 0) {
        fs::create_directory(file);
    } else {
        ombra::test::WriteFile(file, "<ServiceConfig/>");
        fs::permissions(file, fs::perms::none);
    }
    CServiceConfig config;
    std::string error;
    EXPECT_EQ(KvXml::ReadFromFile(config, file.c_str(), &error), KvXml::KVXML_LOAD_FILE_FAILED);
    // Four separators and five step messages mean five failed attempts.
    EXPECT_EQ(Count(error, KvXml::kReadRetrySeparator), 4) << error;
    EXPECT_EQ(Count(error, "KvXmlImpl::CreateDoc--CreateXmlDocFromFile() failed"), 5) << error;
}

TEST_F(KvXmlFiles, InvalidDocumentInAFileIsReportedWithTheRuleItBreaks) {
    const fs::path file = Path("bad.xml");
    ombra::test::WriteFile(file, "<ServiceConfig LogLevel=\"-1\"/>");
    CServiceConfig config;
    std::string error;
    EXPECT_EQ(KvXml::ReadFromFile(config, file.c_str(), &error), KvXml::KVXML_ERR_VALUE);
    // A value-rule failure gives KVXML_ERR_VALUE. The attribute name appears five times, which
    // matches one message per attempt, as in the retry tests above.
    EXPECT_EQ(Count(error, "LogLevel"), 5) << error;
}

// Returns the peak resident set size, which getrusage reports in kilobytes on Linux. A peak never
// falls, so a difference between two calls shows only growth.
long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(KvXmlFiles, BillionLaughsIsRefusedWithinBoundedMemory) {
    const long before = PeakKiB();
    CServiceConfig config;
    std::string error;
    EXPECT_EQ(KvXml::ReadFromFile(config, Fixture("billion_laughs.xml").c_str(), &error),
              KvXml::KVXML_LOAD_FILE_FAILED);
    // The document is refused at its DOCTYPE, and the failed read leaves SiteID at its empty
    // default.
    EXPECT_NE(error.find("DOCTYPE"), std::string::npos) << error;
    EXPECT_EQ(config.m_strSiteID, "");

    const std::string bytes = ombra::test::ReadFile(Fixture("billion_laughs.xml"));
    long code = -1;
    EXPECT_FALSE(KvXml::UnmarshalFromBytes(config, bytes.data(), bytes.size(), &code, &error));
    EXPECT_EQ(code, KvXml::KVXML_LOAD_BUFFER_FAILED);
    // Across both reads the peak may grow by less than 64 * 1024 KiB, that is 64 MiB.
    EXPECT_LT(PeakKiB() - before, 64 * 1024);
}

// inotify tells whether anything opened the secret file while the document
// naming it was read.
TEST_F(KvXmlFiles, ExternalEntitiesAndDtdsAreNeverOpened) {
    const fs::path secret = Path("secret.txt");
    const fs::path dtd = Path("evil.dtd");
    ombra::test::WriteFile(secret, "TOPSECRET");
    ombra::test::WriteFile(dtd, "<!ENTITY x SYSTEM \"file://" + secret.string() + "\">");
    // The inotify handle is non-blocking, so the read below returns at once with EAGAIN when no
    // open or access was recorded, instead of waiting.
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    ASSERT_GE(inotify_add_watch(notify, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(notify, dtd.c_str(), IN_OPEN | IN_ACCESS), 0);

    // The three documents reach the secret in three ways: an entity in the internal subset, an
    // external DTD, and a parameter entity that pulls in that DTD.
    const std::string documents[] = {
        "<!DOCTYPE ServiceConfig [<!ENTITY x SYSTEM \"file://" + secret.string() +
            "\">]><ServiceConfig><SSD>&x;</SSD></ServiceConfig>",
        "<!DOCTYPE ServiceConfig SYSTEM \"file://" + dtd.string() +
            "\"><ServiceConfig><SSD>&x;</SSD></ServiceConfig>",
        "<!DOCTYPE ServiceConfig [<!ENTITY % p SYSTEM \"file://" + dtd.string() +
            "\"> %p;]><ServiceConfig><SSD>&x;</SSD></ServiceConfig>",
    };
    // Each document must be refused both from memory and from a file, and the secret's text must
    // never reach SSD.
    for (const std::string& text : documents) {
        CServiceConfig config;
        std::string error;
        EXPECT_EQ(Read(config, text, &error), KvXml::KVXML_LOAD_BUFFER_FAILED) << text;
        EXPECT_EQ(config.m_strSSD->find("TOPSECRET"), std::string::npos);
        // The same doc.xml is overwritten on every pass.
        const fs::path file = Path("doc.xml");
        ombra::test::WriteFile(file, text);
        EXPECT_EQ(KvXml::ReadFromFile(config, file.c_str(), &error), KvXml::KVXML_LOAD_FILE_FAILED);
    }
    char events[4096];
    const ssize_t got = read(notify, events, sizeof events);
    // A read that returns -1 with EAGAIN means no events were queued, so neither watched file was
    // opened or accessed.
    EXPECT_EQ(got, -1) << "the secret file or the DTD was opened";
    EXPECT_EQ(errno, EAGAIN);
    close(notify);
}

} // namespace
